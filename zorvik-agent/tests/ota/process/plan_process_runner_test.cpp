// The step process runner with real children (/bin/sh scripts): the
// interpreter table, how outcomes and `run` results are mapped, the 4 MiB
// tail, the time limit killing the whole group, the bounded wait for a
// descendant that keeps the output pipes, the step's environment, and the
// watched run: an idle step stalled, one that sends heartbeats on its status
// socket kept.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/time.hpp"

#include "ota/process/process_runner.hpp"
#include "support/process_probe.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace zorvik_agent::ota::process {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik::testing::process_dead;
using zorvik::testing::read_pid_file;

std::vector<std::string> sh_c(const std::string& script) {
  return {"-c", script};
}

ExecOutcome exec_sh(const std::string& script, std::chrono::milliseconds timeout = 30s, const EnvPairs& env = {}) {
  auto o = exec_command("/bin/sh", sh_c(script), env, timeout, nullptr);
  EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().render());
  return o.value_or(ExecOutcome{});
}

TEST(MapInterpreter, TableAndRefusals) {
  const std::vector<std::string> args = {"--a", "b c"};
  struct Case {
    std::string interpreter;
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"sh", "/bin/sh", {"/s/run", "--a", "b c"}},
      {"bash", "/bin/sh", {"/s/run", "--a", "b c"}},
      {"exec", "/s/run", {"--a", "b c"}},
      {"cmd", "cmd.exe", {"/c", "/s/run", "--a", "b c"}},
      {"powershell",
       "powershell",
       {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", "/s/run", "--a", "b c"}},
  };
  for (const auto& c : cases) {
    auto line = map_interpreter(c.interpreter, "/s/run", args);
    ASSERT_TRUE(line) << c.interpreter;
    EXPECT_EQ(line->program, c.program) << c.interpreter;
    EXPECT_EQ(line->args, c.args) << c.interpreter;
  }
  for (const std::string name : {"zsh", "Sh", "BASH", ""}) {
    auto refused = map_interpreter(name, "/s/run", args);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "unsupported interpreter: " + name);
  }
}

TEST(ExecCommand, OutcomesOfEndedChildren) {
  struct Case {
    std::string script;
    std::int32_t exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"true", 0, "", ""},
      {"echo partial; kill -KILL $$", -1, "partial\n", ""},  // a signal from elsewhere
      {"cat; echo after", 0, "after\n", ""},                 // standard input is the null device
      {"printf 'a\\377b'", 0, "a\uFFFDb", ""},               // invalid UTF-8 replaced
      // Its own process group, led by the child.
      {"read -r _ _ _ _ group _ < /proc/$$/stat; [ \"$group\" = \"$$\" ]", 0, "", ""},
  };
  for (const auto& c : cases) {
    const ExecOutcome o = exec_sh(c.script);
    EXPECT_EQ(o.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(o.stdout_text, c.out) << c.script;
    EXPECT_EQ(o.stderr_text, c.err) << c.script;
    EXPECT_FALSE(o.timed_out || o.stalled) << c.script;
    EXPECT_FALSE(o.stall_diagnostics || o.last_activity_at) << c.script;
  }
}

TEST(ExecCommand, ProgramThatCannotStart) {
  auto o = exec_command("/nonexistent/step", {}, {}, 5s, nullptr);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "spawn /nonexistent/step");
  EXPECT_EQ(o.error().code(), std::errc::no_such_file_or_directory);
}

TEST(CommandProcessRunner, RunMapsOutcomesToText) {
  CommandProcessRunner runner;
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {sh_c("echo ' spaced '"), true, " spaced \n"},
      {sh_c("true"), true, "/bin/sh -c true"},
      {sh_c("echo out; echo ' why ' >&2; exit 2"), false, " why \n"},
      {sh_c("echo only-out; exit 1"), false, "only-out\n"},
  };
  for (const auto& c : cases) {
    auto r = runner.run("/bin/sh", c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.args.back();
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.text) << c.args.back();
  }
  auto missing = runner.run("/nonexistent/tool", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "spawn /nonexistent/tool");
}

TEST(ExecCommand, KeepsExactlyTheLast4MiBOfAStream) {
  // 5 MiB: "a"s, then "é" whose first byte is the last one dropped, then "b"s.
  const std::size_t drop = 5 * 1024 * 1024 - kTailLimit;
  const std::string bytes = "{ head -c " + std::to_string(drop - 1) + " /dev/zero | tr '\\0' a; printf '\\303\\251'; " +
                            "head -c " + std::to_string(kTailLimit - 1) + " /dev/zero | tr '\\0' b; }";
  const std::string kept = "\uFFFD" + std::string(kTailLimit - 1, 'b');  // 4,194,304 bytes, the cut "é" replaced
  for (const bool on_stderr : {false, true}) {
    const ExecOutcome o = exec_sh(bytes + (on_stderr ? " >&2" : ""));
    ASSERT_EQ(o.exit_code, 0);
    EXPECT_TRUE((on_stderr ? o.stderr_text : o.stdout_text) == kept) << on_stderr;
    EXPECT_EQ(on_stderr ? o.stdout_text : o.stderr_text, "") << on_stderr;
  }
}

TEST(ExecCommand, TimeLimitKillsTheWholeGroup) {
  zorvik::testing::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  const ExecOutcome o = exec_sh("sleep 60 & echo $! > " + pid_file.string() + "; echo started; sleep 60", 300ms);
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.stalled);
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_EQ(o.stdout_text, "started\n");  // what was read before the kill
  const pid_t grandchild = read_pid_file(pid_file);
  EXPECT_TRUE(eventually([&] { return process_dead(grandchild); })) << grandchild;

  // A limit of 0: the first pass that finds the child running kills it.
  const ExecOutcome zero = exec_sh("sleep 60", 0ms);
  EXPECT_TRUE(zero.timed_out);
  EXPECT_EQ(zero.exit_code, -1);
}

TEST(ExecCommand, DescendantHoldingThePipesCannotHoldTheRun) {
  // The run returns while the holder still runs, with what was read.
  struct Case {
    std::string holder;  // started in the background, keeping both pipes
    std::chrono::milliseconds timeout;
    bool timed_out;
    std::int32_t exit_code;
  };
  const std::vector<Case> cases = {
      {"sleep 60", 30s, false, 0},           // same group, the child exits
      {"setsid sleep 60", 300ms, true, -1},  // left the group, so the kill misses it
  };
  for (const auto& c : cases) {
    zorvik::testing::TempDir dir;
    const auto pid_file = dir / "holder.pid";
    const ExecOutcome o = exec_sh(
        c.holder + " & echo $! > " + pid_file.string() + "; echo ready; echo warn >&2; sleep 1; exit 0", c.timeout);
    const pid_t holder = read_pid_file(pid_file);
    EXPECT_FALSE(process_dead(holder)) << c.holder;
    EXPECT_EQ(o.timed_out, c.timed_out) << c.holder;
    EXPECT_EQ(o.exit_code, c.exit_code) << c.holder;
    EXPECT_EQ(o.stdout_text, "ready\n") << c.holder;
    EXPECT_EQ(o.stderr_text, "warn\n") << c.holder;
    ::kill(holder, SIGKILL);
  }
}

TEST(ExecCommand, StepPairsOverrideInheritedValuesInOrder) {
  zorvik::testing::ScopedEnv env;
  env.set("ZV_STEP_INHERITED", "agent").set("ZV_STEP_KEPT", "kept");
  const ExecOutcome o = exec_sh("echo \"$ZV_STEP_INHERITED $ZV_STEP_KEPT $ZV_STEP_PAIR\"", 30s,
                                {{"ZV_STEP_PAIR", "first"}, {"ZV_STEP_INHERITED", "step"}, {"ZV_STEP_PAIR", "second"}});
  EXPECT_EQ(o.stdout_text, "step kept second\n");
}

// Sends a heartbeat line to the status socket every 50 ms, connecting (again)
// as the socket allows, until destroyed.
class Heartbeats {
 public:
  explicit Heartbeats(std::filesystem::path socket) : socket_(std::move(socket)), thread_([this] { loop(); }) {}
  ~Heartbeats() {
    stop_ = true;
    thread_.join();
  }
  int sent() const { return sent_; }

 private:
  void loop() {
    zorvik::UniqueFd fd;
    while (!stop_) {
      if (!fd.valid()) fd = connect_socket();
      const std::string line = "{\"type\":\"heartbeat\"}\n";
      if (fd.valid() && ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()))
        ++sent_;
      else
        fd.reset();
      std::this_thread::sleep_for(50ms);
    }
  }

  zorvik::UniqueFd connect_socket() const {
    zorvik::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
  }

  std::filesystem::path socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

StallWatchSpec watch(const std::filesystem::path& dir) {
  return {stall::status_socket_path(dir / "status", "step-1", 1), 600ms, 50ms};
}

TEST(WatchedRun, IdleStepStallsUnlessItSendsHeartbeats) {
  for (const bool beating : {false, true}) {
    zorvik::testing::TempDir dir;
    const StallWatchSpec stall_watch = watch(dir.path());
    const auto pid_file = dir / "step.pid";
    // The tree only sleeps: no CPU, no disk, no process starting or ending.
    const std::string script = "echo $$ > " + pid_file.string() + "; exec sleep " + (beating ? "2" : "60");
    std::optional<Heartbeats> heartbeats;
    if (beating) heartbeats.emplace(stall_watch.socket_path);
    CommandProcessRunner runner;
    auto o = runner.exec_watched("/bin/sh", sh_c(script), {}, 60s, stall_watch, nullptr, nullptr);
    const int sent = heartbeats ? heartbeats->sent() : 0;
    heartbeats.reset();
    ASSERT_TRUE(o) << o.error().render();
    const pid_t step = read_pid_file(pid_file);
    ASSERT_TRUE(o->last_activity_at.has_value());
    EXPECT_TRUE(zorvik::parse_rfc3339(*o->last_activity_at).has_value()) << *o->last_activity_at;
    EXPECT_FALSE(o->timed_out);
    EXPECT_FALSE(std::filesystem::exists(stall_watch.socket_path));
    if (beating) {
      EXPECT_FALSE(o->stalled) << "heartbeats sent: " << sent;
      EXPECT_EQ(o->exit_code, 0);
      EXPECT_FALSE(o->stall_diagnostics.has_value());
      EXPECT_GT(sent, 0);
      continue;
    }
    EXPECT_TRUE(o->stalled);
    EXPECT_EQ(o->exit_code, -1);
    ASSERT_TRUE(o->stall_diagnostics.has_value());
    ASSERT_FALSE(o->stall_diagnostics->members.empty());
    EXPECT_EQ(o->stall_diagnostics->members.front().pid, static_cast<std::uint32_t>(step));
    const std::string tail = annotate_stderr_tail(o->stderr_text, o->stall_diagnostics, 4096);
    EXPECT_TRUE(tail.starts_with("[stall_diagnostics] {\"members\":[{\"pid\":" + std::to_string(step) + ",")) << tail;
    EXPECT_TRUE(eventually([&] { return process_dead(step); }));
  }
}

TEST(WatchedRun, StepPairCannotOverrideTheStatusVariable) {
  zorvik::testing::TempDir dir;
  const StallWatchSpec stall_watch = watch(dir.path());
  CommandProcessRunner runner;
  auto o = runner.exec_watched("/bin/sh", sh_c("echo \"$VANTREL_STEP_STATUS|$ZV_STEP_PAIR\""),
                               {{"VANTREL_STEP_STATUS", "/elsewhere.sock"}, {"ZV_STEP_PAIR", "mine"}}, 30s, stall_watch,
                               nullptr, nullptr);
  ASSERT_TRUE(o) << o.error().render();
  EXPECT_EQ(o->stdout_text, stall_watch.socket_path.string() + "|mine\n");
}

TEST(WatchedRun, StartFailures) {
  zorvik::testing::TempDir dir;
  CommandProcessRunner runner;
  // No folder can be made for the socket: nothing is started.
  std::ofstream(dir / "file") << "x";
  StallWatchSpec blocked = watch(dir.path());
  blocked.socket_path = dir / "file/vss-0000000000000000.sock";
  auto refused =
      runner.exec_watched("/bin/sh", sh_c("touch " + (dir / "ran").string()), {}, 30s, blocked, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "start stall watcher");
  ASSERT_FALSE(refused.error().causes().empty());
  EXPECT_EQ(refused.error().causes().front(), "start VANTREL_STEP_STATUS channel server");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

  // A program that cannot start: the watcher is stopped, its socket gone.
  const StallWatchSpec stall_watch = watch(dir.path());
  auto missing = runner.exec_watched("/nonexistent/step", {}, {}, 30s, stall_watch, nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "spawn /nonexistent/step");
  EXPECT_FALSE(std::filesystem::exists(stall_watch.socket_path));
}

}  // namespace
}  // namespace zorvik_agent::ota::process
