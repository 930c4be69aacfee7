// The helper program itself, run as the unprivileged test user: the command
// line, requests on its real standard input, nothing on standard error,
// nothing changed on disk by bad input; and the app bundle it lives in.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::TempDir;

const std::string kUsageLine =
    R"({"code":"USAGE","event":"error","message":"The command was not recognized. Nothing was changed.","retryable":false})";
const std::string kTooLarge = "The request was larger than the allowed limit. Nothing was changed.";
const std::string kRejected = "The request was rejected. Nothing was changed.";

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs `argv` (argv[0] the program, where it is) as the test user with
// exactly `env`. Standard input gets `input` and then its end, or, with
// none, stays open and unwritten until the program ended.
ProgramRun runAsTestUser(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::optional<std::string>& input, const fs::path& cwd) {
  zorvik::testing::RunOptions opts;
  opts.args = argv;
  opts.clear_env = true;
  for (const auto& [k, v] : env) opts.env[k] = v;
  opts.stdin_data = input.value_or("");
  opts.keep_stdin_open = !input;
  opts.cwd = cwd;
  opts.run_as_user = "zorvik-test";
  opts.run_in_place = true;
  opts.timeout_ms = 60000;
  auto r = zorvik::testing::run_process(opts);
  return ProgramRun{r.status, r.out, r.err, r.status == 128 + SIGKILL};
}

void giveToTestUser(const fs::path& p) {
  struct passwd* pw = ::getpwnam("zorvik-test");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
}

std::vector<std::string> treeOf(const fs::path& dir) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) entries.push_back(e.path().string());
  return entries;
}

class HelperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the zorvik-test user";
    ::signal(SIGPIPE, SIG_IGN);
    fs::permissions(programs_.path(), fs::perms(0755));
    helper_ = programs_.path() / "zorvik-lumbra-helper";
    fs::copy_file(zorvik::testing::bin_path("zorvik-lumbra-helper"), helper_);
    fs::permissions(home_.path(), fs::perms(0700));
    giveToTestUser(home_.path());
    fs::permissions(home_.path().parent_path(), fs::perms(0755), fs::perm_options::add);
  }

  ProgramRun helper(const std::vector<std::string>& args, const std::optional<std::string>& input = std::string()) {
    std::vector<std::string> argv{helper_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runAsTestUser(argv, {{"HOME", home_.path().string()}, {"PATH", "/usr/bin:/bin"}}, input, home_.path());
  }

  TempDir programs_;
  TempDir home_;
  fs::path helper_;
};

TEST_F(HelperProgram, AWrongCommandLineGivesTheUsageLineAndNothingOnStandardError) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"STATUS", "--json"}, {"--json", "status"}, {"start", "--json", "x"}, {}, {"status"}}) {
    ProgramRun r = helper(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsageLine + "\n") << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(HelperProgram, BadInputEndsInOneScrubbedErrorAndChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"set-execution", "--json"}, std::string(4097, '{'), kTooLarge},
      {{"set-execution", "--json"}, "[]", kRejected},
      {{"set-execution", "--json"}, "\"x\"", kRejected},
      {{"set-execution", "--json"}, "{}", kRejected},
      {{"set-execution", "--json"}, R"({"enabled":true,"more":1})", kRejected},
      {{"set-execution", "--json"}, "", kRejected},
      {{"onboard", "--json"}, std::string(200000, ' '), kTooLarge},
      {{"onboard", "--json"}, "{\"deviceName\":\"-----BEGIN\"}", kRejected},
      {{"disconnect", "--json"}, std::string("{\"confirmed\":\"\xff\"}"), kRejected},
      {{"set-writes", "--json"}, std::string("\0", 1), kRejected},
      {{"fix", "--json", "--json"}, "{\"next\":1}", "The command was not recognized. Nothing was changed."},
  };
  for (const auto& c : cases) {
    ProgramRun r = helper(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto event = nlohmann::json::parse(r.out);
    EXPECT_EQ(event["event"], "error");
    EXPECT_EQ(event["message"], c.message) << ::testing::PrintToString(c.args);
    EXPECT_EQ(event["retryable"], false);
    EXPECT_EQ(treeOf(home_.path()), std::vector<std::string>{});
  }
}

TEST_F(HelperProgram, CommandsWithoutARequestLeaveStandardInputUnread) {
  // (periodic-update, bound now, first waits up to two minutes: its own
  // tests check that it reads nothing.)
  ProgramRun started = helper({"start", "--json"}, std::nullopt);
  EXPECT_FALSE(started.timedOut) << "start waited for standard input";
  EXPECT_EQ(started.status, 1);
  // Bound now: the install it opens is not there.
  EXPECT_EQ(nlohmann::json::parse(started.out)["event"], "error") << started.out;
  EXPECT_NE(nlohmann::json::parse(started.out)["code"], "INTERNAL") << started.out;
  // Its request is read only once the install is open and enrolled; this
  // home has not even the folder the install root would be in.
  {
    ProgramRun r = helper({"automation-setup-status", "--json"}, std::nullopt);
    EXPECT_FALSE(r.timedOut) << "automation-setup-status waited for standard input";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, R"({"code":"UNSAFE_PATH","event":"error","message":"An install path could not be inspected.",)"
                     R"("retryable":false})"
                     "\n");
  }
  for (const std::string command : {"harnesses", "status"}) {
    ProgramRun r = helper({command, "--json"}, std::nullopt);
    EXPECT_FALSE(r.timedOut) << command << " waited for standard input";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(nlohmann::json::parse(r.out)["event"], command) << r.out;
  }
}

TEST(AppBundle, TheBuildLaysItOutWithTheHelperAndTheStandIns) {
  const fs::path contents = zorvik::testing::bin_path("").parent_path().parent_path() / "Zorvik Lumbra.app/Contents";
  for (const char* dir : {"MacOS", "Helpers", "Resources", "libexec/zorvik"})
    EXPECT_TRUE(fs::is_directory(contents / dir)) << dir;
  const fs::path helper = contents / "Helpers/zorvik-lumbra-helper";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(helper)));
  EXPECT_EQ(zorvik::testing::read_all(helper),
            zorvik::testing::read_all(zorvik::testing::bin_path("zorvik-lumbra-helper")));
  for (const char* tool : {"open", "osascript", "launchctl"})
    EXPECT_TRUE(fs::is_regular_file(contents / "libexec/zorvik" / tool)) << tool;
  // The programs the runtime files name: copies, each of one link.
  for (const char* program : {"lumbra-shell-worker", "lumbra-agents-worker", "lumbra-share-worker", "croc"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((contents / "Resources" / program).c_str(), &st), 0) << program;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 0111) != 0 && (st.st_mode & 022) == 0)
        << program;
  }
  EXPECT_EQ(zorvik::testing::read_all(contents / "Resources/lumbra-shell-worker"),
            zorvik::testing::read_all(zorvik::testing::bin_path("lumbra-shell-worker")));
}

TEST_F(HelperProgram, ACopyInABundleStartedThroughALinkNamesItsBundle) {
  TempDir root;
  fs::permissions(root.path(), fs::perms(0755));
  const fs::path bundle = root.path() / "Some Place/Zorvik Lumbra.app";
  const fs::path copy = bundle / "Contents/Helpers/zorvik-lumbra-helper";
  const fs::path open = bundle / "Contents/libexec/zorvik/open";
  fs::create_directories(copy.parent_path());
  fs::create_directories(open.parent_path());
  fs::create_directories(root.path() / "elsewhere");
  fs::copy_file(zorvik::testing::bin_path("zorvik_lumbra_environment_probe"), copy);
  fs::copy_file(zorvik::testing::bin_path("open"), open);
  fs::create_symlink(copy, root.path() / "elsewhere/helper");
  for (auto& e : fs::recursive_directory_iterator(root.path()))
    if (!e.is_symlink()) fs::permissions(e.path(), fs::perms(0755));
  fs::create_directories(home_.path() / "Applications/Google Chrome.app");
  const fs::path state = home_.path() / "standin-state";

  ProgramRun r =
      runAsTestUser({(root.path() / "elsewhere/helper").string(), "https://example.test/page"},
                    {{"HOME", home_.path().string()}, {"ZORVIK_STANDIN_STATE_DIR", state.string()}}, "", root.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto seen = nlohmann::json::parse(r.out);
  EXPECT_EQ(seen["helperPath"], copy.string());
  EXPECT_EQ(seen["ownAppBundle"], bundle.string());
  EXPECT_EQ(seen["appExecutable"],
            (home_.path() / "Applications/Zorvik Lumbra.app/Contents/MacOS/ZorvikLumbraApp").string());
  EXPECT_EQ(seen["open"], open.string());
  EXPECT_EQ(seen["opened"], true);
  EXPECT_EQ(zorvik::testing::read_all(state / "requests.log"),
            "open -a " + (home_.path() / "Applications/Google Chrome.app").string() + " https://example.test/page\n");
}

}  // namespace
}  // namespace zorvik::lumbra
