// The privacy permissions of a process on this system, asked by copies of
// this program named as the desktop app and the screen host and run as the
// test user (root opens every file, so it would read what a user may not).
// The grants file in the stand-ins' state folder decides; without one a
// reachable X display does; a request or a prompt is only noted.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/privacy_permissions.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"

namespace {

namespace fs = std::filesystem;
using zorvik::testing::RunOptions;
using zorvik::testing::TempDir;
using Env = zorvik::testing::DisplaySession::Env;
using zorvik_core::platform::DiskAccess;

// The child's side: each argument asks one thing and prints the answer.
int run_questions(int argc, char** argv) {
  auto permissions = zorvik_core::platform::system_privacy_permissions();
  for (int i = 2; i < argc; ++i) {
    const std::string what = argv[i];
    if (what == "check") {
      const DiskAccess disk = permissions->full_disk_access();
      std::printf("screen=%d accessibility=%d disk=%s\n", permissions->screen_capture_preflight() ? 1 : 0,
                  permissions->accessibility_trusted() ? 1 : 0,
                  disk == DiskAccess::Granted  ? "1"
                  : disk == DiskAccess::Denied ? "0"
                                               : "?");
    } else if (what == "request") {
      std::printf("request=%d\n", permissions->screen_capture_request() ? 1 : 0);
    } else if (what == "prompt") {
      std::printf("prompt=%d\n", permissions->accessibility_trusted_with_prompt(true) ? 1 : 0);
    } else if (what == "no-prompt") {
      std::printf("no-prompt=%d\n", permissions->accessibility_trusted_with_prompt(false) ? 1 : 0);
    }
  }
  return 0;
}

const char* kApp = "ZorvikLumbraApp";
const char* kScreen = "zorvik-lumbra-screen";
const std::string kAppGrantsScreen =
    R"({"ZorvikLumbraApp": {"screenRecording": true, "accessibility": false}, "zorvik-lumbra-screen": {}})";
const std::string kBothGranted = R"({"ZorvikLumbraApp": {"screenRecording": true, "accessibility": true},)"
                                 R"( "zorvik-lumbra-screen": {"screenRecording": true, "accessibility": true}})";

struct User {
  uid_t uid;
  gid_t gid;
};

std::optional<User> user(const char* name) {
  const passwd* pw = ::getpwnam(name);
  if (!pw) return std::nullopt;
  return User{pw->pw_uid, pw->pw_gid};
}

class PrivacyPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    test_user_ = ::geteuid() == 0 ? user("zorvik-test") : std::nullopt;
    if (!test_user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directories(dir_ / "bin");
    for (const char* name : {kApp, kScreen}) {
      fs::copy_file("/proc/self/exe", dir_ / "bin" / name);
      fs::permissions(dir_ / "bin" / name, fs::perms(0755));
    }
  }

  // A fresh state folder of `owner` (0700).
  fs::path state(const std::string& name, const User& owner) {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    fs::permissions(d, fs::perms(0700));
    EXPECT_EQ(::chown(d.c_str(), owner.uid, owner.gid), 0);
    return d;
  }

  fs::path grants(const fs::path& state, const std::string& text, mode_t mode, const User& owner) {
    const fs::path file = state / "privacy-grants.json";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_EQ(::chown(file.c_str(), owner.uid, owner.gid), 0);
    return file;
  }

  // Runs the copy named `program` with the questions, as `as` (the test
  // user unless told), without a display unless `session` gives one.
  std::string ask(const char* program, const fs::path& state, std::vector<std::string> questions,
                  std::optional<std::string> as = "zorvik-test", const fs::path& probe = "/nonexistent/privacy-probe",
                  const Env& session = {}) {
    RunOptions opts;
    opts.args = {(dir_ / "bin" / program).string(), "--privacy"};
    opts.args.insert(opts.args.end(), questions.begin(), questions.end());
    opts.env = {{"ZORVIK_STANDIN_STATE_DIR", state.string()},
                {"DISPLAY", std::nullopt},
                {"ZORVIK_DISK_ACCESS_PROBE", probe.string()}};
    for (const auto& [name, value] : session) opts.env[name] = value;
    opts.run_as_user = as;
    opts.run_in_place = true;
    auto r = zorvik::testing::run_process(opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempDir dir_;
  std::optional<User> test_user_;
};

TEST_F(PrivacyPermissions, TheGrantsFileDecidesAndFailsClosed) {
  const User me = *test_user_;
  const User root{0, 0};
  const std::string padded = kBothGranted + std::string(1 << 20, ' ');
  const std::string not_utf8 = R"({"ZorvikLumbraApp": {"screenRecording": true, "accessibility": true}, "x": ")" +
                               std::string("\xff\xfe") + "\"}";
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no grants file
    mode_t mode;
    User owner;
    const char* program;
    std::optional<std::string> as;  // none: root
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"no file and no display", std::nullopt, 0600, me, kApp, "zorvik-test", "screen=0 accessibility=0 disk=?\n"},
      {"the app granted screen capture alone", kAppGrantsScreen, 0600, me, kApp, "zorvik-test",
       "screen=1 accessibility=0 disk=?\n"},
      {"the screen host's empty entry", kAppGrantsScreen, 0600, me, kScreen, "zorvik-test",
       "screen=0 accessibility=0 disk=?\n"},
      {"both granted to both", kBothGranted, 0400, me, kScreen, "zorvik-test", "screen=1 accessibility=1 disk=?\n"},
      {"not owner-only", kBothGranted, 0644, me, kApp, "zorvik-test", "screen=0 accessibility=0 disk=?\n"},
      // Root reads it; it is still not root's.
      {"another user's file", kBothGranted, 0600, me, kApp, std::nullopt, "screen=0 accessibility=0 disk=?\n"},
      {"unreadable JSON", R"({"ZorvikLumbraApp": {"screenRecording": true)", 0600, me, kApp, "zorvik-test",
       "screen=0 accessibility=0 disk=?\n"},
      {"a number is no grant", R"({"ZorvikLumbraApp": {"screenRecording": 1, "accessibility": "true"}})", 0600, me,
       kApp, "zorvik-test", "screen=0 accessibility=0 disk=?\n"},
      {"1 MiB", padded, 0600, me, kApp, "zorvik-test", "screen=0 accessibility=0 disk=?\n"},
      {"not UTF-8", not_utf8, 0600, me, kApp, "zorvik-test", "screen=0 accessibility=0 disk=?\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const User owner = c.as ? me : root;
    const fs::path s = state("state" + std::to_string(n++), owner);
    if (c.text) grants(s, *c.text, c.mode, c.owner);
    EXPECT_EQ(ask(c.program, s, {"check"}, c.as), c.answer);
  }

  // A link to a file that would grant everything grants nothing.
  const fs::path s = state("linked", me);
  const fs::path target = grants(state("target", me), kBothGranted, 0600, me);
  fs::create_symlink(target, s / "privacy-grants.json");
  ASSERT_EQ(::lchown((s / "privacy-grants.json").c_str(), me.uid, me.gid), 0);
  EXPECT_EQ(ask(kApp, s, {"check"}), "screen=0 accessibility=0 disk=?\n");
}

// X11 lets every client of a display capture it and inject input.
TEST_F(PrivacyPermissions, WithoutAGrantsFileTheReachableDisplayDecides) {
  const User me = *test_user_;
  auto session = zorvik::testing::DisplaySession::start();
  ASSERT_TRUE(session) << session.error().render();
  auto env = (*session)->child_env_for("zorvik-test");
  ASSERT_TRUE(env) << env.error().render();
  const Env unreachable = {{"DISPLAY", ":64999"}};
  struct Case {
    const char* what;
    std::optional<std::string> text;
    const char* program;
    const Env* session;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"the app on a display", std::nullopt, kApp, &*env, "screen=1 accessibility=1 disk=?\n"},
      {"the screen host on a display", std::nullopt, kScreen, &*env, "screen=1 accessibility=1 disk=?\n"},
      {"a display that does not answer", std::nullopt, kApp, &unreachable, "screen=0 accessibility=0 disk=?\n"},
      {"a grants file decides even on a display", kAppGrantsScreen, kApp, &*env, "screen=1 accessibility=0 disk=?\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path s = state("display" + std::to_string(n++), me);
    if (c.text) grants(s, *c.text, 0600, me);
    EXPECT_EQ(ask(c.program, s, {"check"}, "zorvik-test", "/nonexistent/privacy-probe", *c.session), c.answer);
  }
  // Granted, nothing is asked for.
  const fs::path s = state("display-asked", me);
  EXPECT_EQ(ask(kApp, s, {"request", "prompt"}, "zorvik-test", "/nonexistent/privacy-probe", *env),
            "request=1\nprompt=1\n");
  EXPECT_FALSE(fs::exists(s / "requests.log"));
}

TEST_F(PrivacyPermissions, RequestsAndPromptsAreNotedAndGrantNothing) {
  const User me = *test_user_;
  const fs::path none = state("none", me);
  EXPECT_EQ(ask(kApp, none, {"request", "prompt", "no-prompt", "check"}),
            "request=0\nprompt=0\nno-prompt=0\nscreen=0 accessibility=0 disk=?\n");
  EXPECT_EQ(zorvik::testing::read_all(none / "requests.log"),
            "privacy request ScreenCapture ZorvikLumbraApp\nprivacy prompt Accessibility ZorvikLumbraApp\n");
  EXPECT_FALSE(fs::exists(none / "privacy-grants.json"));

  // Screen capture granted: only the missing Accessibility is asked for.
  const fs::path some = state("some", me);
  const fs::path file = grants(some, kAppGrantsScreen, 0600, me);
  EXPECT_EQ(ask(kApp, some, {"request", "prompt", "check"}), "request=1\nprompt=0\nscreen=1 accessibility=0 disk=?\n");
  EXPECT_EQ(zorvik::testing::read_all(some / "requests.log"), "privacy prompt Accessibility ZorvikLumbraApp\n");
  EXPECT_EQ(zorvik::testing::read_all(file), kAppGrantsScreen);
}

TEST_F(PrivacyPermissions, TheDiskProbeOpensItsFileForReading) {
  const User me = *test_user_;
  const fs::path s = state("state", me);
  TempDir probes;
  fs::permissions(probes.path(), fs::perms(0755));
  const fs::path readable = probes.write("readable.db", "");
  fs::permissions(readable, fs::perms(0644));
  const fs::path shut = probes.write("shut.db", "");  // root's, 0600
  fs::permissions(shut, fs::perms(0600));
  EXPECT_EQ(ask(kApp, s, {"check"}, "zorvik-test", readable), "screen=0 accessibility=0 disk=1\n");
  EXPECT_EQ(ask(kApp, s, {"check"}, "zorvik-test", shut), "screen=0 accessibility=0 disk=0\n");
  EXPECT_EQ(ask(kApp, s, {"check"}, "zorvik-test", probes / "missing.db"), "screen=0 accessibility=0 disk=?\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--privacy") return run_questions(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
