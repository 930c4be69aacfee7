// The Claude configuration file read, classified and replaced as the test
// user in a real home folder: every unsafe shape of the file is refused, the
// entry rule is exact, and a second process that changes the file, its
// folder or the lock while a replacement runs leaves the user's file either
// as it was read or as the complete new content, never a mixture.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "install/claude_configuration.hpp"
#include "paused_racer.hpp"
#include "root_builder.hpp"
#include "session/build_settings.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra::testing {
namespace {

namespace cc = ClaudeConnector;

constexpr const char* kUnsafe =
    "HARNESS_CONFIG_UNAVAILABLE|The local setup file is unsafe or too large. Nothing was configured.|final|known";
constexpr const char* kNotRecognized =
    "HARNESS_CONFIG_UNAVAILABLE|Claude configuration was not recognized. Nothing was configured.|final|known";
constexpr const char* kLinkRefused =
    "UNSAFE_PATH|Refusing a symlink in the install path. Nothing was changed.|final|known";
constexpr const char* kBusy =
    "HARNESS_CONFIG_BUSY|Claude configuration is busy or unsafe. This attempt was not repeated.|final|known";
constexpr const char* kDuringDerivation =
    "HARNESS_PREVIEW_CHANGED|Claude configuration changed during derivation. Nothing was replaced.|final|known";
constexpr const char* kPathsChanged =
    "HARNESS_PREVIEW_CHANGED|Configuration paths changed. Nothing was replaced.|final|known";
constexpr const char* kUnconfirmed =
    "HARNESS_SETUP_UNKNOWN|Configuration replacement could not be confirmed. It was not repeated.|final|unknown";
constexpr const char* kCheckpointFailed = "UNKNOWN_STAGE|the checkpoint failed|final|known";

std::string mcpURL() {
  return std::string(build::cloudBaseURL()) + "/mcp";
}
std::string earlierMcpURL() {
  return std::string(build::earlierCloudBaseURL()) + "/mcp";
}
std::string withEntry(const nlohmann::json& entry) {
  return nlohmann::json{{"mcpServers", {{"zorvik-lumbra", entry}}}}.dump();
}
nlohmann::json httpEntry(const std::string& url) {
  return {{"type", "http"}, {"url", url}};
}

std::uint32_t testUid() {
  return ::getpwnam("zorvik-test")->pw_uid;
}

class ClaudeConfiguration : public LumbraRoot {
 protected:
  fs::path file() const { return home_ / ".claude.json"; }
  fs::path lockFolder() const { return home_ / ".claude.json.lock"; }

  // The file as the test user's own: written, then given `mode`.
  void configure(const std::string& data, fs::perms mode = fs::perms(0600)) const { put(file(), data, mode); }

  // `configuration` of ~/.claude.json as the test user: the state, whether
  // bytes came back and their digest; or the failure.
  std::string reading() const {
    return asTestUser([&] {
      const auto c = cc::configuration(file(), static_cast<std::uint32_t>(::getuid()));
      return c.state + (c.bytes ? " bytes " : " none ") + c.digest();
    });
  }

  // insertOriginal as the test user; "ok" or the failure.
  // insertOriginal as the test user, after `first` in the same process;
  // "ok" or the failure.
  std::string insert(
      const std::string& expected, bool existed, const std::string& bytes,
      const std::function<void()>& checkpoint = [] {}, const std::function<void()>& first = [] {}) const {
    return asTestUser([&] {
      first();
      cc::insertOriginal(environment(), expected, existed, bytes, checkpoint);
      return std::string("ok");
    });
  }

  // A second process of the test user, run to its end: `script` with the
  // home folder as $1.
  void racer(const std::string& script) const {
    const auto out = runProcess("/bin/sh", {"-c", script, "sh", home_.string()}, {{"PATH", "/usr/bin:/bin"}}, 10.0);
    if (out.status != 0) throw std::runtime_error("racer failed: " + out.stderr);
  }

  // insertOriginal as the test user in a child that stops itself right
  // before its rename; `script` runs then as a second process of the user,
  // and the child goes on. "ok" or the failure.
  std::string insertPausedBeforeRename(const std::string& expected, bool existed, const std::string& bytes,
                                       const std::string& script) const {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const uid_t uid = testUid();
    const gid_t gid = ::getpwnam("zorvik-test")->pw_gid;
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(3);
      std::string out = "ok";
      try {
        auto env = environment();
        env.inheritedEnvironment = {{"ZORVIK_LUMBRA_PAUSE_AT", "claude-rename"}};
        cc::insertOriginal(env, expected, existed, bytes, [] {});
      } catch (const LumbraFailure& f) {
        out = failureText(f);
      }
      if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(4);
      _exit(0);
    }
    ::close(fds[1]);
    const bool stopped = raceWhilePaused(pid, script, home_);
    const std::string out = drainAndClose(fds[0]);
    return stopped ? out : "never paused: " + out;
  }

  // Names in the home folder that are staging files.
  std::vector<std::string> stagingLeft() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_))
      if (e.path().filename().string().ends_with(".lumbra.tmp")) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(ClaudeConfiguration, EachShapeOfTheFileReadsAsItsStateOrItsRefusal) {
  const std::string empty = sha256Hex("");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string expected;  // the state, or the whole failure
  };
  auto written = [&](const std::string& data, fs::perms mode = fs::perms(0600)) {
    return [this, data, mode] { configure(data, mode); };
  };
  const std::string current = withEntry(httpEntry(mcpURL()));
  const std::vector<Case> cases = {
      {"no file", [] {}, "not_configured none " + empty},
      {"empty", written(""), kUnsafe},
      {"two links",
       [this] {
         configure("{}");
         fs::create_hard_link(this->file(), home_ / "other.json");
       },
       kUnsafe},
      {"another owner",
       [this] {
         configure("{}", fs::perms(0644));
         ASSERT_EQ(::lchown(this->file().c_str(), 0, 0), 0);
       },
       kUnsafe},
      {"group-writable", written("{}", fs::perms(0620)), kUnsafe},
      {"others-writable", written("{}", fs::perms(0602)), kUnsafe},
      {"over 1 MiB", written("{\"k\":\"" + std::string(cc::kConfigurationLimit - 7, 'x') + "\"}"), kUnsafe},
      {"a named pipe",
       [this] {
         ASSERT_EQ(::mkfifo(this->file().c_str(), 0600), 0);
         chownTo(this->file(), "zorvik-test");
       },
       kUnsafe},
      {"a link",
       [this] {
         configure("{}");
         fs::rename(this->file(), home_ / "real.json");
         fs::create_symlink(home_ / "real.json", this->file());
         chownTo(this->file(), "zorvik-test");
       },
       kLinkRefused},
      {"not JSON", written("{\"mcpServers\":"), kNotRecognized},
      {"an array", written("[]"), kNotRecognized},
      {"mcpServers as an array", written(R"({"mcpServers":[]})"), kNotRecognized},
      {"mcpServers as null", written(R"({"mcpServers":null})"), kNotRecognized},
      {"an empty object", written("{}"), "not_configured"},
      {"other servers only", written(R"({"mcpServers":{"other":{"type":"stdio"}}})"), "not_configured"},
      {"the current entry", written(current), "configured"},
      {"the earlier base URL", written(withEntry(httpEntry(earlierMcpURL()))), "configured"},
      {"exactly 1 MiB",
       written(current.substr(0, current.size() - 1) + std::string(cc::kConfigurationLimit - current.size(), ' ') +
               "}"),
       "configured"},
      {"an extra key", written(withEntry({{"type", "http"}, {"url", mcpURL()}, {"headers", nlohmann::json::object()}})),
       "conflict"},
      {"another type", written(withEntry(nlohmann::json{{"type", "sse"}, {"url", mcpURL()}})), "conflict"},
      {"a trailing slash", written(withEntry(httpEntry(mcpURL() + "/"))), "conflict"},
      {"another letter case", written(withEntry(nlohmann::json{{"type", "HTTP"}, {"url", mcpURL()}})), "conflict"},
      {"a number as url", written(withEntry({{"type", "http"}, {"url", 1}})), "conflict"},
      {"null", written(withEntry(nullptr)), "conflict"},
      {"only in a project", written(R"({"projects":{"/p":{"mcpServers":{"zorvik-lumbra":{}}}}})"), "conflict"},
      {"in a project beside a recognised entry",
       written(nlohmann::json{
           {"mcpServers", {{"zorvik-lumbra", httpEntry(mcpURL())}}},
           {"projects",
            {{"/a", {{"mcpServers", {{"other", 1}}}}}, {"/b", {{"mcpServers", {{"zorvik-lumbra", nullptr}}}}}}}}
                   .dump()),
       "conflict"},
      {"projects of other shapes are skipped",
       written(nlohmann::json{{"mcpServers", {{"zorvik-lumbra", httpEntry(mcpURL())}}},
                              {"projects", {{"/a", 1}, {"/b", {{"mcpServers", {"zorvik-lumbra"}}}}}}}
                   .dump()),
       "configured"},
      {"projects not an object", written(nlohmann::json{{"projects", {"zorvik-lumbra"}}}.dump()), "not_configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(file(), ec);
    fs::remove(home_ / "other.json", ec);
    fs::remove(home_ / "real.json", ec);
    c.make();
    const std::string got = reading();
    if (c.expected.find('|') != std::string::npos || c.expected.find(' ') != std::string::npos) {
      EXPECT_EQ(got, c.expected);
    } else {
      // A readable file: its state, with its own bytes and their digest.
      EXPECT_EQ(got, c.expected + " bytes " + sha256File(file()));
    }
  }
}

TEST_F(ClaudeConfiguration, OnlyTheDefaultLocationWithoutALegacyFileIsHandled) {
  constexpr const char* kCustom =
      "HARNESS_CONFIG_UNAVAILABLE|Custom Claude configuration requires manual setup. Nothing was "
      "configured.|final|known";
  constexpr const char* kUnsafeFolder =
      "HARNESS_CONFIG_UNAVAILABLE|The Claude configuration directory is unsafe. Nothing was configured.|final|known";
  constexpr const char* kLegacy =
      "HARNESS_CONFIG_UNAVAILABLE|Legacy Claude configuration requires manual setup. Nothing was "
      "configured.|final|known";
  const fs::path tool = home_ / ".claude";
  struct Case {
    const char* name;
    std::map<std::string, std::string> inherited;
    std::function<void()> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no tool folder", {{"PATH", "/usr/bin"}}, [] {}, "ok"},
      {"CLAUDE_CONFIG_DIR set empty", {{"CLAUDE_CONFIG_DIR", ""}}, [] {}, kCustom},
      {"CLAUDE_CONFIG_DIR set to the default",
       {{"CLAUDE_CONFIG_DIR", tool.string()}},
       [this, tool] { folder(tool); },
       kCustom},
      {"an owned folder", {}, [this, tool] { folder(tool / "projects"); }, "ok"},
      {"a group-writable folder", {}, [this, tool] { folder(tool, fs::perms(0770)); }, kUnsafeFolder},
      {"a folder of another owner",
       {},
       [tool] {
         fs::create_directory(tool);
         fs::permissions(tool, fs::perms(0755));
       },
       kUnsafeFolder},
      {"a file", {}, [this, tool] { put(tool, "x"); }, kUnsafeFolder},
      {"a link to a folder",
       {},
       [this, tool] {
         folder(home_ / "elsewhere");
         fs::create_directory_symlink(home_ / "elsewhere", tool);
         chownTo(tool, "zorvik-test");
       },
       kLinkRefused},
      {"a legacy file",
       {},
       [this, tool] {
         folder(tool);
         put(tool / ".config.json", "{}");
       },
       kLegacy},
      {"a legacy folder", {}, [this, tool] { folder(tool / ".config.json"); }, kLegacy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(tool, ec);
    fs::remove_all(home_ / "elsewhere", ec);
    c.make();
    EXPECT_EQ(asTestUser([&] {
                auto env = environment();
                env.inheritedEnvironment = c.inherited;
                cc::requireDefaultConfiguration(env);
                return std::string("ok");
              }),
              c.expected);
  }
}

TEST_F(ClaudeConfiguration, PreservedOnlyWhenTheEarlierFileGainedJustTheEntry) {
  const fs::path checkpoint = home_ / "before.json";
  const std::string entry = httpEntry(mcpURL()).dump();
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the checkpoint; none: no earlier file
    std::string current;
    std::string expected;  // "true", "false" or the failure
    fs::perms mode = fs::perms(0600);
  };
  const std::vector<Case> cases = {
      {"no earlier file: whatever the current file holds", std::nullopt, R"({"other":1})", "true"},
      {"no mcpServers before, only the entry now", R"({"theme":"dark"})",
       R"({"mcpServers":{"zorvik-lumbra":)" + entry + R"(},"theme":"dark"})", "true"},
      {"an empty mcpServers before stays", R"({"mcpServers":{},"theme":"dark"})",
       R"({"theme":"dark","mcpServers":{"zorvik-lumbra":)" + entry + "}}", "true"},
      {"other servers kept, another order and layout, numbers by value",
       "{\n  \"n\": 1,\n  \"mcpServers\": {\"a\": {\"type\": \"stdio\"}}\n}",
       R"({"mcpServers":{"zorvik-lumbra":)" + entry + R"(,"a":{"type":"stdio"}},"n":1.0})", "true"},
      {"a setting lost", R"({"theme":"dark","n":1})", R"({"mcpServers":{"zorvik-lumbra":)" + entry + R"(},"n":1})",
       "false"},
      {"another server changed", R"({"mcpServers":{"a":1}})", R"({"mcpServers":{"a":2,"zorvik-lumbra":)" + entry + "}}",
       "false"},
      {"a server added besides", R"({})", R"({"mcpServers":{"b":1,"zorvik-lumbra":)" + entry + "}}", "false"},
      {"a checkpoint others may read", R"({})", R"({"mcpServers":{"zorvik-lumbra":)" + entry + "}}",
       "UNSAFE_PERMISSIONS|A secret file failed its permission check. It was not replaced with weaker "
       "permissions.|final|known",
       fs::perms(0644)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(checkpoint, ec);
    if (c.before) put(checkpoint, *c.before, c.mode);
    configure(c.current);
    EXPECT_EQ(asTestUser([&] {
                const auto uid = static_cast<std::uint32_t>(::getuid());
                cc::Receipt receipt;
                receipt.configurationExisted = c.before.has_value();
                receipt.configurationSHA256 = sha256Hex(c.before.value_or(""));
                return std::string(cc::preserved(cc::configuration(file(), uid), receipt, checkpoint, uid) ? "true"
                                                                                                           : "false");
              }),
              c.expected);
  }
  // The receipt names another earlier file than the checkpoint holds.
  put(checkpoint, "{}");
  configure(R"({"mcpServers":{"zorvik-lumbra":)" + entry + "}}");
  EXPECT_EQ(
      asTestUser([&] {
        const auto uid = static_cast<std::uint32_t>(::getuid());
        cc::Receipt receipt;
        receipt.configurationExisted = true;
        receipt.configurationSHA256 = sha256Hex("{ }");
        return std::string(cc::preserved(cc::configuration(file(), uid), receipt, checkpoint, uid) ? "true" : "false");
      }),
      "false");
}

TEST_F(ClaudeConfiguration, ReplacementWritesTheWholeFileAndLeavesNothingBehind) {
  const std::string before = R"({"theme":"dark"})";
  const std::string after = R"({"mcpServers":{"zorvik-lumbra":)" + httpEntry(mcpURL()).dump() + R"(},"theme":"dark"})";
  configure(before);
  struct stat old {};
  ASSERT_EQ(::stat(file().c_str(), &old), 0);
  // The checkpoint runs once, with the staging file complete and the lock held.
  EXPECT_EQ(insert(sha256Hex(before), true, after,
                   [&] {
                     if (!fs::is_directory(lockFolder())) throw LumbraFailure("TEST", "lock not held");
                     const auto staged = stagingLeft();
                     if (staged.size() != 1 || zorvik::testing::read_all(home_ / staged[0]) != after)
                       throw LumbraFailure("TEST", "staging incomplete");
                     if ((fs::status(home_ / staged[0]).permissions() & fs::perms::all) != fs::perms(0600))
                       throw LumbraFailure("TEST", "staging mode");
                   }),
            "ok");
  EXPECT_EQ(zorvik::testing::read_all(file()), after);
  struct stat now {};
  ASSERT_EQ(::stat(file().c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino) << "replaced by a rename, not written in place";
  EXPECT_EQ(now.st_mode & 07777, 0600u);
  EXPECT_EQ(now.st_uid, testUid());
  EXPECT_FALSE(fs::exists(fs::symlink_status(lockFolder())));
  EXPECT_THAT(stagingLeft(), ::testing::IsEmpty());

  // As the connector does it: its own reading of the file first, in the
  // same process. A reading of other bytes is never taken for the file's:
  // the second time the file gains the entry after that reading.
  configure(before);
  EXPECT_EQ(insert(
                sha256Hex(before), true, after, [] {}, [&] { cc::configuration(file(), testUid()); }),
            "ok");
  EXPECT_EQ(zorvik::testing::read_all(file()), after);
  configure(before);
  EXPECT_EQ(insert(
                sha256Hex(after), true, before, [] {},
                [&] {
                  cc::configuration(file(), testUid());
                  std::ofstream(file(), std::ios::binary | std::ios::trunc) << after;
                }),
            kDuringDerivation);
  EXPECT_EQ(zorvik::testing::read_all(file()), after);

  // Without a file: created, from the empty digest.
  fs::remove(file());
  EXPECT_EQ(insert(sha256Hex(""), false, after), "ok");
  EXPECT_EQ(zorvik::testing::read_all(file()), after);
  EXPECT_EQ(cc::configuration(file(), testUid()).state, "configured");
  EXPECT_FALSE(fs::exists(fs::symlink_status(lockFolder())));
  EXPECT_THAT(stagingLeft(), ::testing::IsEmpty());
}

TEST_F(ClaudeConfiguration, RefusedReplacementsLeaveTheFileAsItWas) {
  const std::string before = R"({"theme":"dark"})";
  const std::string after = withEntry(httpEntry(mcpURL()));
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string expected;
    bool existed = true;
    std::string digest = sha256Hex(R"({"theme":"dark"})");
    bool lockStays = false;
    std::function<void()> checkpoint = [] {};
  };
  const std::vector<Case> cases = {
      {"a lock folder left behind", [this] { folder(lockFolder()); }, kBusy, true, sha256Hex(R"({"theme":"dark"})"),
       true},
      {"a lock of another owner left behind", [this] { fs::create_directory(lockFolder()); }, kBusy, true,
       sha256Hex(R"({"theme":"dark"})"), true},
      {"another digest", [] {}, kDuringDerivation, true, sha256Hex("{}")},
      {"a file where none was previewed", [] {}, kDuringDerivation, false, sha256Hex("")},
      {"no file where one was previewed", [this] { fs::remove(file()); }, kDuringDerivation, true, sha256Hex("")},
      {"the entry already there", [this, after] { configure(after); }, kDuringDerivation, true, sha256Hex(after)},
      {"an unsafe file", [this, before] { configure(before, fs::perms(0660)); }, kUnsafe},
      {"a group-writable home", [this] { fs::permissions(home_, fs::perms(0770)); },
       "HARNESS_CONFIG_UNAVAILABLE|Claude's home directory is unsafe. Nothing was replaced.|final|known"},
      {"a failing checkpoint", [] {}, kCheckpointFailed, true, sha256Hex(R"({"theme":"dark"})"), false,
       [] { throw LumbraFailure("UNKNOWN_STAGE", "the checkpoint failed"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(lockFolder(), ec);
    fs::permissions(home_, fs::perms(0700));
    configure(before);
    c.make();
    const bool present = fs::exists(fs::symlink_status(file()));
    const std::string held = present ? zorvik::testing::read_all(file()) : "";
    EXPECT_EQ(insert(c.digest, c.existed, after, c.checkpoint), c.expected);
    EXPECT_EQ(fs::exists(fs::symlink_status(file())), present);
    EXPECT_EQ(present ? zorvik::testing::read_all(file()) : "", held);
    EXPECT_EQ(fs::exists(fs::symlink_status(lockFolder())), c.lockStays);
    EXPECT_THAT(stagingLeft(), ::testing::IsEmpty());
  }
}

TEST_F(ClaudeConfiguration, AWriterDuringTheCheckpointStopsTheReplacement) {
  const std::string before = R"({"theme":"dark"})";
  const std::string after = withEntry(httpEntry(mcpURL()));
  const std::string edited = R"({"theme":"light"})";
  // The racer may move the home folder: its parent is the user's for this test.
  chownTo(base_, "zorvik-test");
  struct Case {
    const char* name;
    bool existed;
    std::string script;               // run by a second process of the user from the checkpoint
    std::optional<std::string> left;  // the file's content afterwards; none: no file
    std::string expected = kPathsChanged;
    bool lockStays = false;
  };
  const std::vector<Case> cases = {
      {"edits the file in place", true, "printf '%s' '" + edited + "' > \"$1/.claude.json\"", edited},
      {"replaces it with the same content", true,
       "printf '%s' '" + before + "' > \"$1/x\" && mv \"$1/x\" \"$1/.claude.json\"", before},
      {"creates it", false, "printf '%s' '" + edited + "' > \"$1/.claude.json\"", edited},
      {"removes it", true, "rm \"$1/.claude.json\"", std::nullopt,
       "UNSAFE_PATH|An install path could not be inspected.|final|known"},
      // The new lock is made before the old one goes, so it cannot reuse its inode.
      {"takes over the lock", true,
       "mkdir -m 700 \"$1/l2\" && rmdir \"$1/.claude.json.lock\" && mv \"$1/l2\" \"$1/.claude.json.lock\"", before,
       kPathsChanged, true},
      {"moves the home folder away", true,
       "mv \"$1\" \"$1.moved\" && mkdir -m 700 \"$1\" && printf '%s' '" + before + "' > \"$1/.claude.json\"", before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(lockFolder(), ec);
    fs::remove(file(), ec);
    if (fs::exists(home_.string() + ".moved")) {
      fs::remove_all(home_, ec);
      fs::rename(home_.string() + ".moved", home_);
    }
    if (c.existed) configure(before);
    const std::string digest = sha256Hex(c.existed ? before : "");
    const std::string got = insert(digest, c.existed, after, [&] { racer(c.script); });
    const bool moved = fs::exists(home_.string() + ".moved");
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(fs::exists(fs::symlink_status(file())), c.left.has_value());
    EXPECT_EQ(zorvik::testing::read_all(file()), c.left.value_or(""));
    EXPECT_EQ(fs::exists(fs::symlink_status(lockFolder())), c.lockStays);
    EXPECT_THAT(stagingLeft(), ::testing::IsEmpty());
    if (moved) {
      // The original folder kept the lock name free and no staging file.
      EXPECT_FALSE(fs::exists(home_.string() + ".moved/.claude.json.lock"));
      for (const auto& e : fs::directory_iterator(home_.string() + ".moved"))
        EXPECT_FALSE(e.path().filename().string().ends_with(".lumbra.tmp")) << e.path();
      EXPECT_EQ(zorvik::testing::read_all(home_.string() + ".moved/.claude.json"), before);
    }
  }
}

TEST_F(ClaudeConfiguration, AWriterRightBeforeTheRenameNeverMixesTheFile) {
  const std::string before = R"({"theme":"dark"})";
  const std::string after = withEntry(httpEntry(mcpURL()));
  const std::string theirs = R"({"theirs":true})";
  struct Case {
    const char* name;
    bool existed;
    std::string script;
    std::string expected;
    std::string left;
  };
  const std::vector<Case> cases = {
      // The name must still be free: the other program's file is kept.
      {"creates the missing file", false, "printf '%s' '" + theirs + "' > \"$1/.claude.json\"", kUnconfirmed, theirs},
      // The rename replaces whole files: the other program's whole file goes.
      {"replaces the file", true, "printf '%s' '" + theirs + "' > \"$1/x\" && mv \"$1/x\" \"$1/.claude.json\"", "ok",
       after},
      {"edits the file in place", true, "printf '%s' '" + theirs + "' > \"$1/.claude.json\"", "ok", after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(file(), ec);
    if (c.existed) configure(before);
    EXPECT_EQ(insertPausedBeforeRename(sha256Hex(c.existed ? before : ""), c.existed, after, c.script), c.expected);
    EXPECT_EQ(zorvik::testing::read_all(file()), c.left);
    EXPECT_FALSE(fs::exists(fs::symlink_status(lockFolder())));
    EXPECT_THAT(stagingLeft(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace zorvik::lumbra::testing
