// Short-lived programs through run_capture and exec with real /bin/sh:
// caps, modes, the tail trim, time limits, process groups and what the
// command started elsewhere; and the text helpers that page output and find
// what is new in a pane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumbra_shell/capture.hpp"
#include "lumbra_shell/tails.hpp"
#include "testing/env.hpp"

namespace lumbra_shell {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

class ShellCapture : public ::testing::Test {
 protected:
  Json run(Json args) {
    args["cwd"] = dir_.path().string();
    auto got = exec(args);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : Json();
  }

  // The process id a command wrote into `name`, once it is there.
  pid_t pid_in(const std::string& name) {
    const fs::path file = dir_ / name;
    for (int i = 0; i < 5000; ++i) {
      std::ifstream in(file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      ::usleep(1000);
    }
    ADD_FAILURE() << "no pid in " << name;
    return 0;
  }

  // Whether the process `pid` has ended (gone, or a zombie); one that has
  // not is killed. What a command started has been killed when its run
  // returns, so this is asked once.
  static bool ended(pid_t pid) {
    std::string line;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
    if (line.empty() || line.find(") Z ") != std::string::npos) return true;
    ::kill(pid, SIGKILL);
    return false;
  }

  zorvik::testing::TempDir dir_;
};

TEST_F(ShellCapture, HeadModeKeepsTheBeginningWithinTheJsonBudget) {
  auto got = run({{"command", "head -c 100000 /dev/zero | tr '\\0' a; printf '\\377x\\300' >&2"}});
  EXPECT_EQ(got["stdout"], std::string(59998, 'a'));
  EXPECT_EQ(escaped_size(got["stdout"].get<std::string>()), kEscapedBudget);
  EXPECT_EQ(got["stderr"], kFFFD + "x" + kFFFD);
  EXPECT_EQ(got["exit_code"], 0);
  EXPECT_EQ(got["timed_out"], false);
  EXPECT_EQ(got["truncated"], true);
}

TEST_F(ShellCapture, TailAndDiscardModes) {
  struct Case {
    const char* name;
    Json args;
    std::string out;
    bool truncated;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::vector<Case> cases = {
      {"discard with output", {{"command", "echo out; echo err >&2"}, {"output_mode", "discard"}}, "", true},
      {"discard without output", {{"command", "true"}, {"output_mode", "discard"}}, "", false},
      {"tail within the size", {{"command", "printf hello"}, {"output_mode", "tail"}}, "hello", false},
      {"tail of 9 bytes inside a character",
       {{"command", "printf '\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251'"},
        {"max_output_bytes", 9}},
       e_acute + e_acute + e_acute + e_acute,
       true},
      {"tail keeps the end", {{"command", "seq 1 2000"}, {"max_output_bytes", 10}}, "1999\n2000\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.args);
    EXPECT_EQ(got["stdout"], c.out);
    EXPECT_EQ(got["truncated"], c.truncated);
    if (c.args.contains("output_mode") && c.args["output_mode"] == "discard") {
      EXPECT_EQ(got["stderr"], "");
    }
  }
}

TEST_F(ShellCapture, ProgramsGetAClearedEnvironmentAndAGroupOfTheirOwn) {
  zorvik::testing::ScopedEnv env;
  env.set("LUMBRA_TEST_SECRET", "x");
  auto got = run({{"command",
                   "cat; printf '%s|%s|%s|' \"$PATH\" \"$LANG\" \"${LUMBRA_TEST_SECRET-unset}\"; "
                   "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = \"$$\" ] && pwd"}});
  EXPECT_EQ(got["stdout"], "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin|en_US.UTF-8|unset|" +
                               dir_.path().string() + "\n");
}

TEST_F(ShellCapture, TheLimitEndsTheCommand) {
  auto got = run({{"command", "echo started; exec sleep 30"}, {"timeout_seconds", 1}});
  EXPECT_EQ(got["timed_out"], true);
  EXPECT_EQ(got["exit_code"], -1);
  EXPECT_EQ(got["stdout"], "started\n");
}

TEST_F(ShellCapture, LeftoversInTheGroupAreKilledWhenTheCommandEnds) {
  auto got = run({{"command", "sleep 30 & echo $! > bg; exit 3"}});
  EXPECT_EQ(got["exit_code"], 3);
  EXPECT_EQ(got["timed_out"], false);
  EXPECT_TRUE(ended(pid_in("bg")));
}

// A daemon (a session of its own, its parent gone) ends with the command
// that started it, whether that ends by itself or at the limit.
TEST_F(ShellCapture, DaemonsEndWithTheCommand) {
  struct Case {
    const char* name;
    std::string command;
    int timeout;
    bool timed_out;
  };
  const std::string daemon = "setsid sh -c 'echo $$ > daemon; exec sleep 300'";
  const std::string started = "until [ -s daemon ]; do sleep 0.01; done; echo started";
  const std::vector<Case> cases = {
      {"holding the output, the command ends", daemon + " & " + started, 10, false},
      {"double fork, output elsewhere, the command ends", "(" + daemon + " </dev/null >/dev/null 2>&1 &); " + started,
       10, false},
      {"double fork, at the limit", "(" + daemon + " </dev/null >/dev/null 2>&1 &); " + started + "; exec sleep 30", 1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "daemon");
    auto got = run({{"command", c.command}, {"timeout_seconds", c.timeout}});
    EXPECT_EQ(got["stdout"], "started\n");
    EXPECT_EQ(got["timed_out"], c.timed_out);
    EXPECT_EQ(got["truncated"], false) << "nothing held the output past the end";
    EXPECT_TRUE(ended(pid_in("daemon")));
  }
}

TEST_F(ShellCapture, APipeHeldOutsideTheCommandStopsTheReadersAtTheDeadline) {
  // This process takes the command's standard output as a server it handed
  // it to would, and keeps it while the command ends.
  int held = -1;
  std::thread holder([&] {
    const pid_t shell = pid_in("pid");
    held = ::open(("/proc/" + std::to_string(shell) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
    std::ofstream(dir_ / "go") << "go";
  });
  // The pid is moved into place after the redirection that wrote it: while
  // `echo $$ > pid` runs, the shell's standard output is that file.
  auto got = run({{"command", "echo before; echo $$ > pid.part; mv pid.part pid; until [ -e go ]; do sleep 0.01; done"},
                  {"timeout_seconds", 1}});
  holder.join();
  ASSERT_GE(held, 0);
  ::close(held);
  EXPECT_EQ(got["exit_code"], 0);
  EXPECT_EQ(got["timed_out"], false);
  EXPECT_EQ(got["truncated"], true);
  EXPECT_EQ(got["stdout"], "before\n");
}

TEST_F(ShellCapture, CommandsThatCannotStart) {
  auto missing = run_capture(Command{"/nonexistent/program", {}, {}}, 1, CaptureMode::Head, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (Failure{6, "Command could not be started."}));
  auto no_folder = exec({{"command", "true"}, {"cwd", "/nonexistent"}});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), (Failure{2, "cwd must be an existing absolute directory."}));
}

TEST(OutputPage, CutsOnCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t size;
    bool final;
    std::string page;
    std::size_t consumed, skipped;
  };
  const std::vector<Case> cases = {
      {"a character wider than the page", "\xC3\xA9", 1, true, "", 2, 2},
      {"skips, then pages on",
       "\xE2\x82\xAC"
       "abc",
       2, true, "ab", 5, 3},
      {"stops when full", "abcdef", 4, true, "abcd", 4, 0},
      {"a character that would overflow waits", "ab\xC3\xA9", 3, true, "ab", 2, 0},
      {"an unfinished character waits for more", "ab\xE2", 10, false, "ab", 2, 0},
      {"an unfinished character at the end", "ab\xE2\x82", 10, true, "ab" + kFFFD + kFFFD, 4, 0},
      {"an invalid byte",
       "a\xFF"
       "b",
       10, false, "a" + kFFFD + "b", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Page page = output_page(c.input, c.size, c.final);
    EXPECT_EQ(page.text, c.page);
    EXPECT_EQ(page.consumed, c.consumed);
    EXPECT_EQ(page.skipped, c.skipped);
  }
  EXPECT_EQ(lossy_utf8("\xE2\x82"
                       "A\xF0\x9F\x98"),
            kFFFD + "A" + kFFFD);
}

TEST(TailDelta, FindsWhatFollowsTheSnapshot) {
  std::string lines;
  for (int i = 1; i <= 60; ++i) lines += "line number " + std::to_string(i) + "\n";
  const auto upto = [&](int n) { return lines.substr(0, lines.find("line number " + std::to_string(n + 1) + "\n")); };
  const auto from = [&](int n) { return lines.substr(lines.find("line number " + std::to_string(n) + "\n")); };
  const std::string x(40, 'x');
  struct Case {
    const char* name;
    std::string snapshot, capture;
    std::optional<std::string> fresh;
  };
  const std::vector<Case> cases = {
      {"grown", "a\nb", "a\nb\nc", "\nc"},
      {"blank lines filled", "$ ls\n\n\n\n", "$ ls\nfile\n\n", "\nfile\n\n"},
      {"scrolled", upto(40), from(20), from(41)},
      {"cleared and refilled", upto(40), "other text\n", std::nullopt},
      {"an overlap under 32 bytes", "0123456789abcdefghijklmnopqrstu", "abcdefghijklmnopqrstu and more", std::nullopt},
      {"an overlap seen twice", "P" + x, x + "mid" + x + "end", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tails::delta(c.snapshot, c.capture), c.fresh);
  }
}

}  // namespace
}  // namespace lumbra_shell
