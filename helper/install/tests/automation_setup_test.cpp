// The automation setup commands run as whole helper processes as the test
// user on an enrolled install: the intents they write, the states the
// receipts give, and the refusals that leave the intents and the receipts
// byte for byte as they were. The expiry is checked on the command's body
// with a fixed clock, since the helper process reads the real one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "install/automation_setup.hpp"
#include "protocol/line_output.hpp"
#include "root_builder.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

constexpr const char* kIntentInvalid =
    "AUTOMATION_SETUP_INVALID|The saved setup intent could not be validated. No prompt was started.|final";
constexpr const char* kReceiptInvalid =
    "AUTOMATION_SETUP_INVALID|The saved setup receipt could not be validated.|final";
constexpr const char* kLinkRefused = "UNSAFE_PATH|Refusing a symlink in the install path. Nothing was changed.|final";
constexpr const char* kNonce = "0b3c6f2e-9d41-4c7a-8f15-2a6e9c0d7b13";

class AutomationSetup : public LumbraRoot {
 protected:
  void SetUp() override {
    LumbraRoot::SetUp();
    if (IsSkipped()) return;
    // A helper that refuses before reading its request closes its input.
    ::signal(SIGPIPE, SIG_IGN);
    enrol();
  }

  // An enrolled install of "bind-1": the state, the enrolment files, a
  // selected agent in slots/a and a launcher (neither is run here).
  void enrol() const {
    install();
    folder(root_ / "slots" / "a");
    put(root_ / "slots" / "a" / "zorvik-agent", "#!/bin/sh\n", fs::perms(0755));
    fs::create_directory_symlink("a", root_ / "slots" / "current");
    chownTo(root_ / "slots" / "current", "zorvik-test");
    put(root_ / "slots" / "zorvik-launcher", "#!/bin/sh\n", fs::perms(0755));
  }

  HelperRun helper(const std::string& command, const std::string& request) const {
    return runHelper(zorvik::testing::bin_path("zorvik-lumbra-helper"), command, request, home_);
  }
  static std::string pathRequest(const std::string& path) { return json{{"path", path}}.dump(); }

  json event(const HelperRun& run) const {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const json line = run.last();
    EXPECT_EQ(line.value("event", ""), "automation-setup") << run.out;
    return line;
  }
  json prepare(const std::string& path) const { return event(helper("automation-setup-prepare", pathRequest(path))); }
  json status(const std::string& path) const { return event(helper("automation-setup-status", pathRequest(path))); }

  std::string error(const HelperRun& run) const { return run.failure(); }

  fs::path intentFile(const std::string& path) const {
    return root_ / "config" / ("lumbra-automation-approval-" + path + ".json");
  }
  fs::path executions() const { return root_ / "nodes" / "lumbra-shell" / "executions"; }
  fs::path receiptFile(const std::string& nonce) const { return executions() / ("automation-" + nonce + ".json"); }

  static json intent(const std::string& path, std::int64_t expiresAt, const std::string& nonce = kNonce) {
    return {{"schema", 1},
            {"binding_id", "bind-1"},
            {"nonce", nonce},
            {"path", path},
            {"target", "com.apple.systemevents"},
            {"expires_at", expiresAt}};
  }
  static json receipt(const std::string& path, const std::string& state, const std::string& nonce = kNonce) {
    return {{"schema", 1}, {"binding_id", "bind-1"}, {"nonce", nonce}, {"path", path}, {"state", state}};
  }
  void putReceipt(const std::string& text, const std::string& nonce = kNonce) const {
    folder(executions());
    put(receiptFile(nonce), text);
  }

  // The intents, the receipts and everything else the commands could touch.
  std::map<std::string, std::string> files() const {
    auto all = snapshot(root_ / "config");
    all.merge(snapshot(root_ / "nodes"));
    return all;
  }

  static std::uint32_t testUid() { return ::getpwnam("zorvik-test")->pw_uid; }
  static std::uint32_t testGid() { return ::getpwnam("zorvik-test")->pw_gid; }

  static std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

bool lowerUUID(const std::string& text) {
  return isUUIDText(text) && std::ranges::none_of(text, [](char c) { return c >= 'A' && c <= 'Z'; });
}

TEST_F(AutomationSetup, PrepareWritesAFreshIntentPerPathAndStatusReadsItBack) {
  for (const std::string path : {"exec_host", "managed_worker"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(status(path), (json{{"event", "automation-setup"},
                                  {"state", "not_checked"},
                                  {"bindingId", "bind-1"},
                                  {"nonce", ""},
                                  {"path", path},
                                  {"expiresAt", 0}}));

    const std::int64_t before = unixNow();
    const json first = prepare(path);
    const std::int64_t after = unixNow();
    EXPECT_EQ(first["state"], "prepared");
    EXPECT_EQ(first["bindingId"], "bind-1");
    EXPECT_EQ(first["path"], path);
    const std::string nonce = first["nonce"];
    EXPECT_TRUE(lowerUUID(nonce)) << nonce;
    const std::int64_t expires = first["expiresAt"];
    EXPECT_GE(expires, before + 600);
    EXPECT_LE(expires, after + 600);
    // The intent as the shell node reads it: compact, keys sorted, owner-only.
    EXPECT_EQ(zorvik::testing::read_all(intentFile(path)),
              R"({"binding_id":"bind-1","expires_at":)" + std::to_string(expires) + R"(,"nonce":")" + nonce +
                  R"(","path":")" + path + R"(","schema":1,"target":"com.apple.systemevents"})");
    struct stat st {};
    ASSERT_EQ(::lstat(intentFile(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, testUid());
    EXPECT_EQ(status(path), first);

    // Each prepare starts over with a nonce of its own.
    const json second = prepare(path);
    EXPECT_EQ(second["state"], "prepared");
    EXPECT_NE(second["nonce"], nonce);
    EXPECT_TRUE(lowerUUID(second["nonce"]));
    EXPECT_GE(second["expiresAt"].get<std::int64_t>(), expires);
    EXPECT_EQ(status(path), second);
  }
  // One intent per path: the second path's prepare left the first one's alone.
  EXPECT_NE(status("exec_host")["nonce"], status("managed_worker")["nonce"]);
}

TEST_F(AutomationSetup, AReceiptForTheNonceGivesItsStateAndOnlyUnknownBlocksPrepare) {
  put(intentFile("exec_host"), intent("exec_host", unixNow() + 600).dump());
  for (const std::string state : {"allowed_for_fixed_probe", "denied", "unsupported", "not_started", "unknown"}) {
    SCOPED_TRACE(state);
    putReceipt(receipt("exec_host", state).dump());
    const json seen = status("exec_host");
    EXPECT_EQ(seen["state"], state);
    EXPECT_EQ(seen["nonce"], kNonce);
    if (state != "unknown") continue;
    const auto before = files();
    EXPECT_EQ(
        error(helper("automation-setup-prepare", pathRequest("exec_host"))),
        "AUTOMATION_SETUP_UNKNOWN|The earlier prompt is unresolved. Finish or review it in macOS Automation, then "
        "check its saved receipt. It was not repeated.|final");
    EXPECT_EQ(files(), before);
  }

  // A receipt's schema is a number (1.0 is 1) and members beyond the used
  // ones are its own business; prepare then starts over and the earlier
  // nonce's receipt is no longer consulted.
  json settled = receipt("exec_host", "allowed_for_fixed_probe");
  settled["schema"] = 1.0;
  settled["probedAt"] = "yesterday";
  putReceipt(settled.dump());
  EXPECT_EQ(status("exec_host")["state"], "allowed_for_fixed_probe");
  const json fresh = prepare("exec_host");
  EXPECT_EQ(fresh["state"], "prepared");
  EXPECT_NE(fresh["nonce"], kNonce);
  EXPECT_EQ(status("exec_host"), fresh);
  EXPECT_EQ(zorvik::testing::read_all(receiptFile(kNonce)), settled.dump());
}

TEST_F(AutomationSetup, ADefectiveIntentIsAFailureOfBothCommands) {
  const std::int64_t later = unixNow() + 600;
  auto with = [&](const char* key, json value) {
    json i = intent("exec_host", later);
    if (value.is_discarded())
      i.erase(key);
    else
      i[key] = std::move(value);
    return i.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    fs::perms mode = fs::perms(0600);
  };
  const std::vector<Case> cases = {
      {"mode 0644", intent("exec_host", later).dump(), fs::perms(0644)},
      {"another binding", with("binding_id", "bind-2")},
      {"naming the other path", with("path", "managed_worker")},
      {"schema true", with("schema", true)},
      {"schema 1.0", with("schema", 1.0)},
      {"schema 2", with("schema", 2)},
      {"a nonce that is no UUID", with("nonce", "0b3c6f2e-9d41-4c7a-8f15-2a6e9c0d7b1")},
      {"another target", with("target", "com.apple.finder")},
      {"a fractional expiry", with("expires_at", 1.5)},
      {"an expiry as text", with("expires_at", std::to_string(later))},
      {"an extra key", with("note", "x")},
      {"no target", with("target", json(json::value_t::discarded))},
      {"not JSON", "{\"schema\":1"},
      {"an array", "[1]"},
      {"empty", ""},
      {"over 8,192 bytes", with("note", std::string(8200, 'x'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(intentFile("exec_host"), c.text, c.mode);
    putReceipt(receipt("exec_host", "denied").dump());
    const auto before = files();
    for (const char* command : {"automation-setup-status", "automation-setup-prepare"})
      EXPECT_EQ(error(helper(command, pathRequest("exec_host"))), kIntentInvalid) << command;
    EXPECT_EQ(files(), before);
  }

  // A hard-linked intent and one reached through a link are refused alike.
  fs::remove(intentFile("exec_host"));
  put(root_ / "config" / "kept.json", intent("exec_host", later).dump());
  for (const bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    if (hard) {
      fs::create_hard_link(root_ / "config" / "kept.json", intentFile("exec_host"));
    } else {
      fs::create_symlink("kept.json", intentFile("exec_host"));
      chownTo(intentFile("exec_host"), "zorvik-test");
    }
    const auto before = files();
    for (const char* command : {"automation-setup-status", "automation-setup-prepare"})
      EXPECT_EQ(error(helper(command, pathRequest("exec_host"))), kIntentInvalid) << command;
    EXPECT_EQ(files(), before);
    fs::remove(intentFile("exec_host"));
  }
}

TEST_F(AutomationSetup, ADefectiveReceiptIsAFailureOfItsOwn) {
  put(intentFile("managed_worker"), intent("managed_worker", unixNow() + 600).dump());
  auto with = [](const char* key, json value) {
    json r = receipt("managed_worker", "denied");
    if (value.is_discarded())
      r.erase(key);
    else
      r[key] = std::move(value);
    return r.dump();
  };
  const std::string good = receipt("managed_worker", "denied").dump();
  constexpr const char* kUnbounded = "AUTOMATION_SETUP_INVALID|The saved setup file must be private and bounded.|final";
  enum class Kind { File, Pipe };
  struct Case {
    const char* name;
    std::string text;
    std::string failure;
    fs::perms mode = fs::perms(0600);
    Kind kind = Kind::File;
  };
  const std::vector<Case> cases = {
      {"schema 2", with("schema", 2), kReceiptInvalid},
      {"schema as text", with("schema", "1"), kReceiptInvalid},
      {"schema true", with("schema", true), kReceiptInvalid},
      {"another nonce", with("nonce", "6f1d2c3b-4a5e-4f60-9a7b-8c9d0e1f2a3b"), kReceiptInvalid},
      {"another binding", with("binding_id", "bind-2"), kReceiptInvalid},
      {"another path", with("path", "exec_host"), kReceiptInvalid},
      {"a state of its own", with("state", "granted"), kReceiptInvalid},
      {"no state", with("state", json(json::value_t::discarded)), kReceiptInvalid},
      {"mode 0644", good, kUnbounded, fs::perms(0644)},
      {"empty", "", kUnbounded},
      {"over 8,192 bytes", with("note", std::string(8200, 'x')), kUnbounded},
      // Opened without waiting for a writer.
      {"a named pipe", "", kUnbounded, fs::perms(0600), Kind::Pipe},
      {"unreadable", good, "AUTOMATION_SETUP_INVALID|The saved setup file could not be opened safely.|final",
       fs::perms::none},
      {"an array", "[]", "MANIFEST_REJECTED|Release metadata was rejected. Nothing was changed.|final"},
      // The JSON reader's own failure is not one of the receipt's.
      {"not JSON", "{\"schema\":", "INTERNAL|The helper failed.|final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(receiptFile(kNonce));
    if (c.kind == Kind::File) {
      putReceipt(c.text);
    } else {
      ASSERT_EQ(::mkfifo(receiptFile(kNonce).c_str(), 0600), 0);
      chownTo(receiptFile(kNonce), "zorvik-test");
    }
    fs::permissions(receiptFile(kNonce), c.mode);
    const auto before = files();
    for (const char* command : {"automation-setup-status", "automation-setup-prepare"})
      EXPECT_EQ(error(helper(command, pathRequest("managed_worker"))), c.failure) << command;
    EXPECT_EQ(files(), before);
  }

  // The receipt reached through a link, or in a folder behind one, and a
  // link left dangling in its place: the path refusal, not a missing receipt.
  fs::remove(receiptFile(kNonce));
  const fs::path elsewhere = folder(root_ / "nodes" / "lumbra-shell" / "elsewhere");
  put(elsewhere / ("automation-" + std::string(kNonce) + ".json"), good);
  struct Link {
    const char* name;
    fs::path at;
    fs::path to;
  };
  const std::vector<Link> links = {
      {"receipt", receiptFile(kNonce), elsewhere / ("automation-" + std::string(kNonce) + ".json")},
      {"dangling receipt", receiptFile(kNonce), elsewhere / "gone.json"},
      {"folder", executions(), elsewhere},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    fs::remove_all(executions());
    if (l.at != executions()) folder(executions());
    fs::create_symlink(l.to, l.at);
    chownTo(l.at, "zorvik-test");
    const auto before = files();
    for (const char* command : {"automation-setup-status", "automation-setup-prepare"})
      EXPECT_EQ(error(helper(command, pathRequest("managed_worker"))), kLinkRefused) << command;
    EXPECT_EQ(files(), before);
  }
  // The same receipt in place is read.
  fs::remove_all(executions());
  putReceipt(good);
  EXPECT_EQ(status("managed_worker")["state"], "denied");
}

TEST_F(AutomationSetup, TheRequestIsCheckedOnlyOnAnEnrolledInstall) {
  put(intentFile("exec_host"), intent("exec_host", unixNow() + 600).dump());
  putReceipt(receipt("exec_host", "denied").dump());
  constexpr const char* kBadPath =
      "CONSENT_REJECTED|Choose synchronous shell or the managed worker. No prompt was started.|final";
  const std::string padded = std::string(R"({"path":"exec_host")") + std::string(1024 - 20, ' ') + "}";
  ASSERT_EQ(padded.size(), 1024u);
  struct Case {
    const char* name;
    std::string request;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"another path", pathRequest("local"), kBadPath},
      {"a path in capitals", pathRequest("EXEC_HOST"), kBadPath},
      {"a path that is no text", R"({"path":1})", kBadPath},
      {"an extra member", R"({"path":"exec_host","nonce":"x"})",
       "STDIN_REJECTED|The request was rejected. Nothing was changed.|final"},
      {"1,025 bytes", padded + " ",
       "STDIN_REJECTED|The request was larger than the allowed limit. Nothing was changed.|final"},
  };
  const auto before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* command : {"automation-setup-status", "automation-setup-prepare"})
      EXPECT_EQ(error(helper(command, c.request)), c.failure) << command;
  }
  EXPECT_EQ(files(), before);
  // 1,024 bytes are within the limit.
  EXPECT_EQ(event(helper("automation-setup-status", padded))["state"], "denied");

  // Before enrolment is complete, or while a reset is incomplete, the request
  // is not even read: an oversized one gets the install's refusal.
  const std::string oversized = padded + " ";
  fs::remove(root_ / "slots" / "zorvik-launcher");
  EXPECT_EQ(error(helper("automation-setup-prepare", oversized)),
            "NOT_INSTALLED|Enroll this Mac before optional System Events setup.|final");
  put(root_ / "slots" / "zorvik-launcher", "#!/bin/sh\n", fs::perms(0755));
  put(root_ / "config" / "reset-journal.json", R"({"state":"clearing"})");
  const auto withJournal = files();
  EXPECT_EQ(error(helper("automation-setup-prepare", oversized)),
            "DISCONNECT_UNKNOWN|A local reset is incomplete. The agent was not restarted.|final");
  EXPECT_EQ(files(), withJournal);
}

// The command's body on the test user's install with a clock of its own.
class AutomationSetupClock : public AutomationSetup {
 protected:
  // The lines of one run, or the failure's text.
  std::string run(bool prepare, std::chrono::system_clock::time_point now, std::shared_ptr<ByteSource> input) const {
    auto output = std::make_shared<CaptureOutput>();
    LumbraEnvironment env = environment();
    env.identity = {testUid(), testGid()};
    env.now = [now] { return now; };
    env.output = output;
    env.stdin = std::move(input);
    env.fileExists = [](const std::string& p) {
      struct stat st {};
      return ::stat(p.c_str(), &st) == 0;
    };
    return asTestUser([&] {
      automationSetup(env, prepare);
      std::string lines;
      for (const auto& line : output->lines) lines += line + "\n";
      return lines;
    });
  }
  static std::string request(const std::string& path) { return json{{"path", path}}.dump(); }
};

TEST_F(AutomationSetupClock, AnIntentExpiresAtItsSecondAndPrepareGivesSixHundredSeconds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::int64_t t = 1'800'000'000;
  const auto at = [](std::int64_t s, int ms = 0) {
    return std::chrono::system_clock::time_point(seconds(s) + milliseconds(ms));
  };
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    const char* state;
  };
  // The clock counts in whole seconds, its fraction dropped.
  const std::vector<Case> cases = {
      {"a second before", at(t - 1), "prepared"},
      {"within the second before", at(t - 1, 999), "prepared"},
      {"exactly at expires_at", at(t), "expired"},
      {"later", at(t + 3600), "expired"},
  };
  put(intentFile("managed_worker"), intent("managed_worker", t).dump());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(false, c.now, std::make_shared<FileSource>(request("managed_worker"))),
              json({{"bindingId", "bind-1"},
                    {"event", "automation-setup"},
                    {"expiresAt", t},
                    {"nonce", kNonce},
                    {"path", "managed_worker"},
                    {"state", c.state}})
                      .dump() +
                  "\n");
  }

  const std::string out = run(true, at(t, 700), std::make_shared<FileSource>(request("managed_worker")));
  const json line = json::parse(out);
  EXPECT_EQ(line["expiresAt"], t + 600);
  EXPECT_EQ(line["state"], "prepared");
  EXPECT_EQ(json::parse(zorvik::testing::read_all(intentFile("managed_worker")))["expires_at"], t + 600);
}

}  // namespace
}  // namespace zorvik::lumbra::testing
