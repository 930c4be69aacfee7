#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/tool_runner.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/scoped_signal.hpp"

using namespace zorvik_core::platform;
using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik::testing::process_dead;
using zorvik::testing::ScopedSignal;
using zorvik::testing::TempDir;

namespace {

std::vector<std::string> sh(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

// The pid a script wrote to `file`; 0 before it has.
pid_t read_pid(const std::filesystem::path& file) {
  return static_cast<pid_t>(std::atoi(zorvik::testing::read_all(file).c_str()));
}

}  // namespace

// How a run ends: by itself, by a signal from elsewhere, at its limit
// (politely or with SIGKILL once the grace is over), or when its caller
// asks; and what it sees of its arguments, environment and folder.
TEST(ToolRunner, HowARunEnds) {
  struct Case {
    const char* what;
    ToolRunner runner;
    std::vector<std::string> argv;
    int exit_code;  // -1: not a normal exit
    int signal;
    bool timed_out;
    std::string out;
    std::string err;
  };
  auto with = [](auto change) {
    ToolRunner r;
    change(r);
    return r;
  };
  auto limited = [&](std::chrono::milliseconds limit, int stop_signal = SIGKILL) {
    return with([=](ToolRunner& r) {
      r.limit = limit;
      r.stop_signal = stop_signal;
      r.kill_after = 200ms;
    });
  };
  const std::vector<Case> cases = {
      {"exit code and both streams apart", {}, sh("echo out; echo err >&2; exit 3"), 3, 0, false, "out\n", "err\n"},
      {"raw bytes, not repaired", {}, sh("printf 'a\\377b'"), 0, 0, false, "a\377b", ""},
      {"standard input is the null device", {}, sh("cat; echo after"), 0, 0, false, "after\n", ""},
      {"a signal from elsewhere", {}, sh("echo partial; kill -KILL $$"), -1, SIGKILL, false, "partial\n", ""},
      {"the limit kills at once", limited(200ms), {"/bin/sleep", "30"}, -1, SIGKILL, true, "", ""},
      {"a limit of 0 stops the first pass", limited(0ms), {"/bin/sleep", "30"}, -1, SIGKILL, true, "", ""},
      {"SIGTERM at the limit ends a polite program",
       limited(200ms, SIGTERM),
       {"/bin/sleep", "30"},
       -1,
       SIGTERM,
       true,
       "",
       ""},
      {"exactly the environment given",
       with([](ToolRunner& r) {
         r.env = std::vector<std::string>{"B=x y", "A=1"};
       }),
       {"/usr/bin/env"},
       0,
       0,
       false,
       "B=x y\nA=1\n",
       ""},
      {"an empty environment", with([](ToolRunner& r) { r.env.emplace(); }), {"/usr/bin/env"}, 0, 0, false, "", ""},
      {"the working folder",
       with([](ToolRunner& r) { r.cwd = "/usr/share"; }),
       {"/bin/pwd"},
       0,
       0,
       false,
       "/usr/share\n",
       ""},
      {"a name looked up through PATH",
       with([](ToolRunner& r) { r.search_path = true; }),
       {"sh", "-c", "echo found"},
       0,
       0,
       false,
       "found\n",
       ""},
      {"standard error onto standard output", with([](ToolRunner& r) { r.merge_output = true; }),
       sh("echo a; echo b >&2; echo c"), 0, 0, false, "a\nb\nc\n", ""},
      {"a function in place of a program",
       with([](ToolRunner& r) { r.child_main = [] { return 7; }; }),
       {},
       7,
       0,
       false,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = c.runner.run(c.argv);
    ASSERT_TRUE(run) << run.error().error;
    EXPECT_EQ(run->exit_code(), c.exit_code);
    EXPECT_EQ(run->exited(), c.exit_code >= 0);
    EXPECT_EQ(run->term_signal(), c.signal);
    EXPECT_EQ(run->timed_out, c.timed_out);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
    EXPECT_FALSE(run->stopped || run->too_large || run->output_open || run->unconfirmed || run->out_cut ||
                 run->err_cut);
  }
  // Without an environment of its own the program gets this process's.
  ::setenv("ZORVIK_TOOL_RUNNER_PROBE", "inherited", 1);
  auto inherited = ToolRunner{}.run(sh("echo \"$ZORVIK_TOOL_RUNNER_PROBE\""));
  ::unsetenv("ZORVIK_TOOL_RUNNER_PROBE");
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->out, "inherited\n");
}

// A program that cannot start, or cannot be waited for, is a value that
// says which and why, never an exception or a run.
TEST(ToolRunner, FailuresAreValues) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    int error;
  };
  const std::vector<Case> cases = {
      {"a missing program", {"/nonexistent/tool"}, {}, ENOENT},
      {"a relative name is not searched for", {"true"}, {}, ENOENT},
      {"not a program", {"/etc/passwd"}, {}, EACCES},
      {"a missing working folder", {"/bin/true"}, "/nonexistent/folder", ENOENT},
      {"no program at all", {}, {}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRunner runner;
    runner.cwd = c.cwd;
    auto run = runner.run(c.argv);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().stage, ToolRunError::Stage::start);
    EXPECT_EQ(run.error().error, c.error);
  }
  // With SIGCHLD ignored the kernel reaps the program itself: its end cannot
  // be confirmed here.
  ScopedSignal auto_reap(SIGCHLD, SIG_IGN);
  auto unknown = ToolRunner{}.run({"/bin/true"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().stage, ToolRunError::Stage::wait);
  EXPECT_EQ(unknown.error().error, ECHILD);
}

// Whatever the program leaves behind holding its pipes: the limit kills it
// with the group (also after the program's exit, where the limit covers the
// output), the group kill at the end takes it at once, and one that left the
// group only holds the reading up to its bound.
TEST(ToolRunner, ALeftBehindHolderOfThePipesNeverHoldsTheRun) {
  // The holder's pid goes to $1, after "ready", once the holder runs where it
  // should: in the group, or in a session of its own.
  const std::string in_group = "sleep 600 & echo ready; echo $! > \"$1\"; ";
  const std::string outside =
      "setsid sleep 600 & "
      "while [ \"$(cut -d' ' -f6 /proc/$!/stat)\" = \"$(cut -d' ' -f6 /proc/$$/stat)\" ]; do sleep 0.01; done; "
      "echo ready; echo $! > \"$1\"; ";
  struct Case {
    const char* what;
    std::string script;
    std::optional<std::chrono::milliseconds> limit;
    bool stop_when_ready;  // stopped through the turn hook once the holder runs
    bool kill_group_on_exit;
    bool timed_out;
    bool output_open;
    bool holder_dies;
    // The limit covers the output too and is what bounds the reading, as
    // for a tool whose whole run must fit its limit.
    bool covers_output = false;
  };
  const std::vector<Case> cases = {
      // The limit only has to outlast the start of one background job.
      {"the limit kills the grandchild with the group", in_group + "sleep 600", 2s, false, false, true, false, true},
      {"the group kill on exit takes it", in_group + "exit 0", std::nullopt, false, true, false, false, true},
      {"outside the group: reading ends at its bound", outside + "exit 0", std::nullopt, false, true, false, true,
       false},
      {"outside the group, stopped: reading ends at its bound", outside + "sleep 600", std::nullopt, true, false, false,
       true, false},
      {"the limit covering the output kills a holder after the exit", in_group + "exit 0", 2s, false, false, true, true,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto pid_file = dir / "holder.pid";
    ToolRunner runner;
    runner.limit = c.limit;
    runner.kill_group_on_exit = c.kill_group_on_exit;
    runner.reader_bound = 300ms;
    if (c.covers_output) {
      runner.limit_covers_output = true;
      runner.reader_bound = 60s;  // far past the limit; only bounds a fault
      runner.stopped_reader_bound = 0ms;
    }
    runner.turn = 10ms;
    if (c.stop_when_ready) runner.on_turn = [&] { return read_pid(pid_file) > 0; };
    auto run = runner.run({"/bin/sh", "-c", c.script, "sh", pid_file.string()});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->timed_out, c.timed_out);
    EXPECT_EQ(run->stopped, c.stop_when_ready);
    EXPECT_EQ(run->output_open, c.output_open);
    EXPECT_EQ(run->out, "ready\n");
    if (c.covers_output) {
      EXPECT_EQ(run->exit_code(), 0);  // the program itself ended in time
    }
    const pid_t holder = read_pid(pid_file);
    ASSERT_GT(holder, 0);
    if (c.holder_dies) {
      EXPECT_TRUE(eventually([&] { return process_dead(holder); }));
    } else {
      EXPECT_FALSE(process_dead(holder));
      ::kill(holder, SIGKILL);
    }
  }
}

// Each stream keeps its own cap, head or tail, and is read to its end so
// the program never blocks on it; past the cap of both together the run is
// killed with its group and what was read is kept.
TEST(ToolRunner, OutputCaps) {
  constexpr std::size_t kMiB = 1 << 20;
  // 3 MiB of "x" after a marker, then a marker at the end.
  const std::string large = "printf '<'; head -c 3145728 /dev/zero | tr '\\0' x; printf '>'";
  struct Case {
    const char* what;
    std::string script;
    OutputCap out_cap;
    OutputCap err_cap;
    std::size_t out_size;
    std::string out_edges;  // its first and last byte
    std::string err;
    bool out_cut;
    bool err_cut;
  };
  const std::vector<Case> cases = {
      {"head on one stream, tail on the other",
       large + "; printf 0123456789 >&2",
       {kMiB},
       {4, OutputCap::Keep::tail},
       kMiB,
       "<x",
       "6789",
       true,
       true},
      {"tail of the large stream", large, {kMiB, OutputCap::Keep::tail}, {}, kMiB, "x>", "", true, false},
      {"exactly the cap is not cut",
       "printf 0123; printf abcd >&2",
       {4},
       {4, OutputCap::Keep::tail},
       4,
       "03",
       "abcd",
       false,
       false},
      {"a zero cap keeps nothing", "echo dropped; echo kept >&2", {0}, {}, 0, "", "kept\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRunner runner;
    runner.out_cap = c.out_cap;
    runner.err_cap = c.err_cap;
    auto run = runner.run(sh(c.script));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code(), 0);  // ran to its end
    EXPECT_FALSE(run->too_large);
    EXPECT_EQ(run->out.size(), c.out_size);
    const std::string edges = run->out.empty() ? "" : std::string{run->out.front(), run->out.back()};
    EXPECT_EQ(edges, c.out_edges);
    EXPECT_EQ(run->err, c.err);
    EXPECT_EQ(run->out_cut, c.out_cut);
    EXPECT_EQ(run->err_cut, c.err_cut);
  }

  // Endless output from a grandchild, on both streams: the total cap ends it.
  TempDir dir;
  const auto pid_file = dir / "writer.pid";
  ToolRunner capped;
  capped.total_cap = kMiB;
  auto run = capped.run(sh("(yes out & yes err >&2 & wait) & echo $! > " + pid_file.string() + "; wait"));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->too_large);
  EXPECT_EQ(run->term_signal(), SIGKILL);
  EXPECT_GT(run->out.size() + run->err.size(), kMiB);
  EXPECT_LE(run->out.size() + run->err.size(), kMiB + 65536);
  const pid_t writer = read_pid(pid_file);
  ASSERT_GT(writer, 0);
  EXPECT_TRUE(eventually([&] { return process_dead(writer); }));
}

// The hooks: the process id once it runs, every chunk read (also past a
// cap), and a turn that stops the run with the stop signal, SIGKILL once
// the grace is over for a program that ignores it.
TEST(ToolRunner, HooksSeeTheRunAndMayStopIt) {
  struct Case {
    const char* what;
    std::string script;  // writes "ready" to the flag file ($1) once it may be stopped
    int signal;
  };
  const std::vector<Case> cases = {
      {"SIGTERM ends it", "echo 0123456789; echo ready > \"$1\"; exec sleep 600", SIGTERM},
      {"SIGKILL after the grace", "trap '' TERM; echo 0123456789; echo ready > \"$1\"; while :; do sleep 1; done",
       SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto flag = dir / "ready";
    ToolRunner runner;
    runner.out_cap = {4};
    runner.stop_signal = SIGTERM;
    runner.kill_after = 200ms;
    runner.turn = 10ms;
    pid_t started = -1;
    std::string seen;
    int turns = 0;
    runner.on_started = [&](pid_t pid) { started = pid; };
    runner.on_output = [&](ToolStream stream, std::string_view chunk) {
      if (stream == ToolStream::out) seen.append(chunk);
    };
    runner.on_turn = [&] {
      ++turns;
      return zorvik::testing::read_all(flag) == "ready\n";
    };
    // Told of the end while the program is still there to be reaped.
    bool unreaped_at_end = false;
    runner.before_reap = [&] {
      siginfo_t info{};
      unreaped_at_end = ::waitid(P_PID, static_cast<id_t>(started), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == started;
    };
    auto run = runner.run({"/bin/sh", "-c", c.script, "sh", flag.string()});
    ASSERT_TRUE(run);
    EXPECT_EQ(started, run->pid);
    EXPECT_TRUE(unreaped_at_end);
    EXPECT_TRUE(run->stopped);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->term_signal(), c.signal);
    EXPECT_GE(turns, 1);
    EXPECT_EQ(seen, "0123456789\n");
    EXPECT_EQ(run->out, "0123");
    EXPECT_TRUE(run->out_cut);
  }

  // The hook before the exec runs in the child, ahead of the program: one
  // that ends the child there ends the run, and the program never ran.
  TempDir dir;
  ToolRunner early;
  early.before_exec = [] { ::_exit(7); };
  auto ended = early.run(sh("touch '" + (dir / "ran").string() + "'"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code(), 7);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}
