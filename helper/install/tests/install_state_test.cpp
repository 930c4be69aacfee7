// The install state and the journals in config/: defaults, strict decoding
// that leaves a bad file on disk, owner-only single-link files only, the
// reset journal's doubts, and a writer killed mid-way leaving a whole file.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "install_fixture.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

constexpr const char* kUnrecognizedState =
    "UNRECOGNIZED_LAYOUT|Install state was not recognized. Nothing was changed.|final|known";
constexpr const char* kSecretCheck =
    "UNSAFE_PERMISSIONS|A secret file failed its permission check. It was not replaced with weaker "
    "permissions.|final|known";
constexpr const char* kResetUnknown =
    "DISCONNECT_UNKNOWN|A local reset is incomplete. Enrollment was not started and the agent was not "
    "restarted.|final|unknown";

const std::string kValidState =
    R"({"approvedRoots":["/Users/me/Documents"],"automaticUpdates":true,"startAtLogin":false,)"
    R"("intentionallyStopped":false,"enrolled":true,"updateState":"idle","installedSequence":42})";

class InstallState_ : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    if (IsSkipped()) return;
    install();
  }
  fs::path config(const std::string& name) const { return root_ / "config" / name; }
};

TEST_F(InstallState_, MissingFileGivesDefaultsAndAbsentValuesStayOutOfTheFile) {
  auto out = withLayout(false, [](InstallLayout& l) {
    const InstallState defaults = l.readState();
    std::string text = encodeState(defaults) + "\n";
    InstallState s = defaults;
    s.enrolled = true;
    s.installedSequence = 9007199254740993;  // beyond a double's exact integers
    s.bindingId = "bind-1";
    l.writeState(s);
    text += l.readState() == s ? "read back" : "differs";
    return text;
  });
  EXPECT_EQ(out, R"({"approvedRoots":[],"automaticUpdates":false,"enrolled":false,"intentionallyStopped":true,)"
                 R"("startAtLogin":false,"updateState":"idle"})"
                 "\nread back");
  const auto file = json::parse(zorvik::testing::read_all(config("state.json")));
  EXPECT_FALSE(file.contains("deviceName"));
  EXPECT_EQ(file["installedSequence"].get<std::int64_t>(), 9007199254740993);
}

TEST_F(InstallState_, StateOfTheWrongShapeIsNotRecognizedAndStays) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  auto with = [](const std::string& key, json value) {
    auto j = json::parse(kValidState);
    if (value.is_discarded())
      j.erase(key);
    else
      j[key] = value;
    return j.dump();
  };
  const std::vector<Case> cases{
      {"enrolled as text", with("enrolled", "true"), false},
      {"updateState missing", with("updateState", json(json::value_t::discarded)), false},
      {"sequence as a fraction", with("installedSequence", 1.5), false},
      {"sequence past 64 bits",
       R"({"approvedRoots":[],"automaticUpdates":true,"startAtLogin":false,)"
       R"("intentionallyStopped":false,"enrolled":true,"updateState":"idle",)"
       R"("installedSequence":18446744073709551615})",
       false},
      {"root that is not text", with("approvedRoots", json::array({1})), false},
      {"optional flag as number", with("screen", 1), false},
      {"an array", "[]", false},
      {"not JSON", "{\"enrolled\":", false},
      {"empty", "", false},
      {"unknown key", with("laterKey", "x"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(config("state.json"), c.text);
    auto out = withLayout(false, [](InstallLayout& l) {
      auto s = l.readState();
      return "read " + std::to_string(s.approvedRoots.size());
    });
    EXPECT_EQ(out, c.valid ? std::string("read 1") : std::string(kUnrecognizedState));
    EXPECT_EQ(zorvik::testing::read_all(config("state.json")), c.text);
  }
}

// A file that is not owner-only, or has a second name, is refused before it
// is decoded: its garbage never yields a decoding failure.
TEST_F(InstallState_, OpenOrDoublyLinkedFilesAreRefusedUnread) {
  struct Case {
    const char* file;
    const char* how;
  };
  for (auto c : {Case{"state.json", "0644"}, Case{"state.json", "two links"}, Case{"state.json", "link"},
                 Case{"enrollment-journal.json", "0644"}, Case{"app-update-journal.json", "two links"},
                 Case{"reset-journal.json", "0644"}, Case{"reset-journal.json", "two links"}}) {
    SCOPED_TRACE(std::string(c.file) + " " + c.how);
    fs::remove_all(root_ / "config");
    fs::create_directory(root_ / "config");
    fs::permissions(root_ / "config", fs::perms(0700));
    chownTo(root_ / "config", "zorvik-test");
    const std::string how = c.how;
    if (how == "link") {
      put(root_ / "scratch" / "target", "garbage");
      fs::create_symlink(root_ / "scratch" / "target", config(c.file));
      chownTo(config(c.file), "zorvik-test");
    } else {
      put(config(c.file), "garbage", how == "0644" ? fs::perms(0644) : fs::perms(0600));
      if (how == "two links") fs::create_hard_link(config(c.file), root_ / "scratch" / "second");
    }
    const auto before = snapshot(root_);
    auto out = withLayout(false, [&](InstallLayout& l) {
      const std::string f = c.file;
      if (f == "state.json") l.readState();
      if (f == "enrollment-journal.json") l.readEnrollmentJournal();
      if (f == "app-update-journal.json") l.readAppJournal();
      if (f == "reset-journal.json") l.readResetJournal();
      return std::string("read");
    });
    EXPECT_EQ(out, kSecretCheck);
    auto after = snapshot(root_);
    after.erase("ZorvikLumbra/.zorvik-lumbra-product");  // rewritten on every open, same bytes
    auto expected = before;
    expected.erase("ZorvikLumbra/.zorvik-lumbra-product");
    EXPECT_EQ(after, expected);
    fs::remove(root_ / "scratch" / "target");
    fs::remove(root_ / "scratch" / "second");
  }
}

TEST_F(InstallState_, ResetJournalDoubtIsDisconnectUnknown) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"missing", std::nullopt, "none"},
      {"clearing", R"({"state":"clearing"})", "clearing"},
      {"stop-uncertain with more", R"({"state":"stop-uncertain","at":1})", "stop-uncertain"},
      {"done", R"({"state":"done"})", kResetUnknown},
      {"empty file", "", kResetUnknown},
      {"state as number", R"({"state":1})", kResetUnknown},
      {"not an object", R"("clearing")", kResetUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config("reset-journal.json"));
    if (c.text) put(config("reset-journal.json"), *c.text);
    auto out = withLayout(false, [](InstallLayout& l) { return l.readResetJournal().value_or("none"); });
    EXPECT_EQ(out, c.outcome);
    EXPECT_EQ(fs::exists(config("reset-journal.json")), c.text.has_value());
  }

  // A dangling link is present, refused, and not removed by clearing.
  fs::remove(config("reset-journal.json"));
  fs::create_symlink(root_ / "nowhere", config("reset-journal.json"));
  chownTo(config("reset-journal.json"), "zorvik-test");
  EXPECT_EQ(withLayout(false, [](InstallLayout& l) { return l.readResetJournal().value_or("none"); }), kSecretCheck);
  EXPECT_EQ(withLayout(false,
                       [](InstallLayout& l) {
                         l.clearResetJournal();
                         return std::string("cleared");
                       }),
            "DISCONNECT_UNKNOWN|Local cleanup is incomplete. The reset marker is a symlink.|final|unknown");
  EXPECT_TRUE(fs::is_symlink(config("reset-journal.json")));
  fs::remove(config("reset-journal.json"));
  put(config("reset-journal.json"), R"({"state":"clearing"})");
  EXPECT_EQ(withLayout(false,
                       [](InstallLayout& l) {
                         l.clearResetJournal();
                         l.clearResetJournal();
                         return l.readResetJournal().value_or("gone");
                       }),
            "gone");
}

TEST_F(InstallState_, JournalsDecodeStrictlyAndClear) {
  put(config("enrollment-journal.json"), R"({"state":"post-unknown","accessToken":"at-1","extra":true})");
  put(config("update-journal.json"),
      R"({"phase":"swapped","candidate":"/c","wasRunning":true,"sequence":7,"sha256":"ab","previousSequence":6})");
  put(config("slot-migration.json"), R"({"sourceDigest":5})");
  auto out = withLayout(false, [](InstallLayout& l) {
    std::string text;
    auto enrolment = l.readEnrollmentJournal();
    text += enrolment ? enrolment->state + "/" + enrolment->accessToken.value_or("-") + "\n" : "none\n";
    auto update = l.readUpdateJournal();
    text += update ? update->phase + "/" + std::to_string(update->sequence) + "/" +
                         std::to_string(update->previousSequence.value_or(0)) + "\n"
                   : "none\n";
    text += l.readAppJournal() ? "app\n" : "no app journal\n";
    try {
      l.readMigrationJournal();
      text += "migration read\n";
    } catch (const JournalDecodeError&) {
      text += "migration undecodable\n";
    }
    AppJournal app{"replacing", 12, "cd", "2.0.0", "/Applications/Z.app", "/tmp/prev", std::nullopt, 11, "ef"};
    l.writeAppJournal(app);
    text += l.readAppJournal() == app ? "app round trip\n" : "app differs\n";
    l.clearEnrollmentJournal();
    l.clearUpdateJournal();
    l.clearAppJournal();
    l.clearAppJournal();  // a missing journal clears too
    text += l.readEnrollmentJournal() || l.readUpdateJournal() || l.readAppJournal() ? "left" : "cleared";
    return text;
  });
  EXPECT_EQ(out, "post-unknown/at-1\nswapped/7/6\nno app journal\nmigration undecodable\napp round trip\ncleared");
  EXPECT_EQ(zorvik::testing::read_all(config("slot-migration.json")), R"({"sourceDigest":5})");
}

TEST_F(InstallState_, CredentialsNeedAllFourFiles) {
  for (const char* f : {"certs/device.key", "certs/device.crt", "certs/ca.pem"}) put(root_ / f, "x");
  auto present = [&] {
    return withLayout(false, [](InstallLayout& l) { return std::string(l.credentialsPresent() ? "yes" : "no"); });
  };
  EXPECT_EQ(present(), "no");
  put(config("profile.yaml"), "name: x\n");
  EXPECT_EQ(present(), "yes");
}

// A writer killed at any point leaves the old state or the new one, whole,
// and the next reader gets it.
TEST_F(InstallState_, WriterKilledMidWayLeavesAWholeState) {
  InstallState a, b;
  a.deviceName = std::string(300000, 'a');
  b.deviceName = std::string(300000, 'b');
  b.enrolled = true;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    struct passwd* pw = ::getpwnam("zorvik-test");
    if (!pw || ::setgroups(0, nullptr) != 0 || ::setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
        ::setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
      ::_exit(3);
    try {
      auto layout = InstallLayout::open(root_, environment(), false);
      for (unsigned i = 0;; ++i) {
        layout->writeState(i % 2 ? b : a);
        if (::write(ready[1], "w", 1) != 1) ::_exit(4);
      }
    } catch (...) {
      ::_exit(5);
    }
  }
  ::close(ready[1]);
  char buf[64];
  std::size_t writes = 0;
  while (writes < 40) {
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "the writer ended";
    writes += static_cast<std::size_t>(n);
  }
  ::kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ::close(ready[0]);
  EXPECT_TRUE(WIFSIGNALED(status));

  auto out = withLayout(false, [&](InstallLayout& l) {
    const auto s = l.readState();
    return std::string(s == a ? "old" : s == b ? "new" : "mixed");
  });
  EXPECT_THAT(out, ::testing::AnyOf("old", "new"));
}

}  // namespace
}  // namespace zorvik::lumbra::testing
