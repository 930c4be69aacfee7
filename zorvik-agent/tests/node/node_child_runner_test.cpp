// The child runner with real processes (sh scripts): exit statuses and
// signals, both outputs, input larger than a pipe holds, the time limit with
// the process group, and a process that left the group holding the pipes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "node/child_runner.hpp"
#include "support/process_probe.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> sh(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

FinishedRun finished(const ChildRun& run) {
  if (const auto* ready = std::get_if<ReadyOutcome>(&run))
    ADD_FAILURE() << "ready outcome " << ready->code << " " << ready->message;
  return std::get_if<FinishedRun>(&run) ? std::get<FinishedRun>(run) : FinishedRun{};
}

ReadyOutcome ready(const ChildRun& run) {
  if (const auto* f = std::get_if<FinishedRun>(&run))
    ADD_FAILURE() << "finished run " << f->status_text() << " out=" << f->stdout_bytes << " err=" << f->stderr_bytes;
  return std::get_if<ReadyOutcome>(&run) ? std::get<ReadyOutcome>(run) : ReadyOutcome{};
}

TEST(ChildRunner, FinishedRunsCarryStatusAndBothOutputs) {
  struct Case {
    std::string script;
    std::string input;
    std::string status;
    bool success;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"cat; echo problem >&2", "the input", "exit status: 0", true, "the input", "problem\n"},
      {"echo partial; exit 3", "", "exit status: 3", false, "partial\n", ""},
      {"echo gone >&2; kill -KILL $$", "", "signal: 9 (SIGKILL)", false, "", "gone\n"},
      {"kill -SEGV $$", "", "signal: 11 (SIGSEGV)", false, "", ""},
      {"kill -TERM $$", "", "signal: 15 (SIGTERM)", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = finished(run_with_timeout(sh(c.script), c.input, 30s));
    EXPECT_EQ(run.status_text(), c.status);
    EXPECT_EQ(run.success(), c.success);
    EXPECT_EQ(run.stdout_bytes, c.out);
    EXPECT_EQ(run.stderr_bytes, c.err);
  }
}

TEST(ChildRunner, LargeInputAndOutputsDoNotBlockEachOther) {
  // The child echoes its input while writing as much to standard error: with
  // either pipe unread, both sides would wait on each other forever. Standard
  // error is kept up to its cap and counted in full.
  std::string input(3 << 20, 'i');
  auto run = finished(run_with_timeout(sh("head -c 3145728 /dev/zero >&2 & cat; wait"), input, 60s));
  EXPECT_TRUE(run.success()) << run.status_text();
  EXPECT_EQ(run.stdout_bytes, input);
  EXPECT_EQ(run.stderr_bytes, std::string(kStderrCap, '\0'));
  EXPECT_EQ(run.stderr_size, 3u << 20);
  EXPECT_FALSE(run.stdout_truncated());
  EXPECT_TRUE(run.stderr_truncated());
}

TEST(ChildRunner, OutputPastItsCapIsCountedNotKept) {
  // 200 MB on standard output: drained (the child ends), a capped copy kept.
  auto run = finished(run_with_timeout(sh("head -c 200000000 /dev/zero; echo done >&2"), "", 120s));
  EXPECT_TRUE(run.success()) << run.status_text();
  EXPECT_EQ(run.stdout_size, 200000000u);
  EXPECT_EQ(run.stdout_bytes.size(), kStdoutCap);
  EXPECT_EQ(run.stderr_bytes, "done\n");
}

TEST(ChildRunner, ChildThatCannotStartOrTakeItsInput) {
  zorvik::testing::TempDir dir;
  fs::path not_executable = dir.write("plain.txt", "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::int32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{(dir / "missing").string()}, "", -106, "spawn child: No such file or directory"},
      {{not_executable.string()}, "", -106, "spawn child: Permission denied"},
      // Standard input closed while 4 MiB wait to be written: the write fails
      // (and this process survives the broken pipe).
      {sh("exec 0<&-; sleep 30"), std::string(4 << 20, 'x'), -100, "write child stdin: Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto outcome = ready(run_with_timeout(c.argv, c.input, 30s));
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST(ChildRunner, LimitKillsTheWholeGroup) {
  // An outcome printed, then no exit: the exit status decides, not the output.
  auto started = std::chrono::steady_clock::now();
  auto outcome =
      ready(run_with_timeout(sh("echo '{\"return_code\":0,\"return_message\":\"done\"}'; exec sleep 300"), "", 1s));
  // Bounds a hang only: the sleep would take minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(outcome.code, -104);
  EXPECT_TRUE(
      std::regex_match(outcome.message, std::regex(R"(node child timed out after 1\.[0-9]s \(limit 1\.0s\), killed)")))
      << outcome.message;

  // A grandchild in the group, the child waiting for it: seen alive before
  // the limit, dead after it.
  zorvik::testing::TempDir dir;
  fs::path pid_file = dir / "grandchild.pid";
  auto run = std::async(std::launch::async, [&] {
    return run_with_timeout(sh("sleep 300 & echo $! > " + pid_file.string() + "; wait"), "", 3s);
  });
  pid_t grandchild = zorvik::testing::read_pid_file(pid_file);
  EXPECT_FALSE(zorvik::testing::process_dead(grandchild));
  EXPECT_EQ(ready(run.get()).code, -104);
  EXPECT_TRUE(zorvik::testing::eventually([&] { return zorvik::testing::process_dead(grandchild); })) << grandchild;
}

TEST(ChildRunner, WhatTheChildLeftInItsGroupDiesWhenItExits) {
  // The child answers and exits; a process it started stays in the group,
  // holding both output pipes. The run ends with the child, long before
  // the limit, and the process is killed.
  zorvik::testing::TempDir dir;
  fs::path pid_file = dir / "left.pid";
  const auto started = std::chrono::steady_clock::now();
  auto run = finished(run_with_timeout(sh("sleep 300 & echo $! > " + pid_file.string() + "; echo answer"), "", 120s));
  // Bounds a hang only: the limit would take minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100s);
  EXPECT_TRUE(run.success()) << run.status_text();
  EXPECT_EQ(run.stdout_bytes, "answer\n");
  pid_t left = zorvik::testing::read_pid_file(pid_file);
  EXPECT_TRUE(zorvik::testing::eventually([&] { return zorvik::testing::process_dead(left); })) << left;
}

TEST(ChildRunner, ProcessThatLeftTheGroupDoesNotHoldTheRun) {
  // The child exits at once; a process in a session of its own keeps both
  // output pipes open. The run ends soon after the child with what was read.
  zorvik::testing::TempDir dir;
  fs::path pid_file = dir / "escaped.pid";
  // The process writes its pid once it has left the group; the child waits
  // for that before it answers.
  const std::string file = pid_file.string();
  auto run = finished(run_with_timeout(
      sh("setsid sh -c 'echo $$ > " + file + ".new; mv " + file + ".new " + file + "; exec sleep 300' & while [ ! -s " +
         file + " ]; do sleep 0.01; done; echo answer; echo note >&2"),
      "", 30s));
  pid_t escaped = zorvik::testing::read_pid_file(pid_file);
  EXPECT_TRUE(run.success()) << run.status_text();
  EXPECT_EQ(run.stdout_bytes, "answer\n");
  EXPECT_EQ(run.stderr_bytes, "note\n");
  EXPECT_FALSE(zorvik::testing::process_dead(escaped));
  ::kill(escaped, SIGKILL);
}

TEST(ChildRunner, ChildText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  \n\t{\"a\":1}\r\n ", "{\"a\":1}"},
      {"a\xff\xfe"
       "b\n",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xE2\x80\x83wide space\xE2\x80\x83", "wide space"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(child_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace zorvik_agent::node
