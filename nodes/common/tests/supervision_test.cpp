#include "worker_start/supervision.hpp"

#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace worker_start {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::TempDir;
namespace platform = zorvik_core::platform;

struct Error {
  int code = 0;
  std::string message;
};

Error io_failure() {
  return {5, "io"};
}

// A command that writes its background child's pid to `pid` and then waits
// to be stopped.
std::vector<std::string> sleeper(const std::filesystem::path& pid) {
  return {"/bin/sh", "-c", "sleep 600 & echo $! > \"$1\"; exec sleep 600", "sh", pid.string()};
}

class WorkerSupervision : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listening = listen_control(dir_ / "control");
    ASSERT_TRUE(listening);
    listener_ = std::move(*listening);
    supervision_.listener = listener_.get();
    supervision_.io_error = io_failure;
    supervision_.turn = 10ms;
  }

  // The background child the command started, once it has told.
  pid_t child() const { return static_cast<pid_t>(std::atoi(zorvik::testing::read_all(dir_ / "child").c_str())); }

  TempDir dir_;
  zorvik::UniqueFd listener_;
  Supervision<Error> supervision_;
  platform::ToolRunner runner_;
};

// A cancel, from the control socket or from the worker's check, stops the
// command with the runner's stop (its whole group) and is told to every turn
// after it.
TEST_F(WorkerSupervision, ACancelStopsTheCommandsGroup) {
  for (const bool by_request : {true, false}) {
    SCOPED_TRACE(by_request ? "cancel request" : "check");
    std::optional<std::chrono::steady_clock::time_point> last_seen;
    supervision_.check = [&] { return !by_request && child() > 0; };
    supervision_.each_turn = [&](const std::optional<std::chrono::steady_clock::time_point>& at) {
      last_seen = at;
      if (by_request && child() > 0 && !at) {
        auto peer = connect_control(dir_ / "control");
        if (peer.valid()) (void)zorvik::write_all(peer.get(), "cancel\n");
      }
      return std::expected<void, Error>();
    };
    runner_.stop_signal = SIGTERM;
    runner_.kill_after = 5s;
    std::filesystem::remove(dir_ / "child");
    auto ran = supervise(runner_, sleeper(dir_ / "child"), supervision_);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->started);
    ASSERT_TRUE(ran->cancel_at);
    EXPECT_EQ(last_seen, ran->cancel_at);
    EXPECT_TRUE(ran->outcome.stopped);
    EXPECT_EQ(ran->outcome.term_signal(), SIGTERM);
    EXPECT_TRUE(zorvik::testing::eventually([&] { return zorvik::testing::process_dead(child()); }));
  }
}

// A worker that stops the command itself gets the cancel and no stop from
// the runner.
TEST_F(WorkerSupervision, AWorkerMayStopTheCommandItself) {
  pid_t pid = -1;
  runner_.on_started = [&](pid_t started) { pid = started; };
  supervision_.check = [&] { return child() > 0; };
  supervision_.on_cancel = [&] {
    ::kill(-pid, SIGKILL);
    return false;
  };
  auto ran = supervise(runner_, sleeper(dir_ / "child"), supervision_);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->cancel_at);
  EXPECT_FALSE(ran->outcome.stopped);
  EXPECT_EQ(ran->outcome.term_signal(), SIGKILL);
}

// A turn's error ends the run with that error once the worker had its say,
// and nothing of the command's group is left running.
TEST_F(WorkerSupervision, ATurnsErrorBreaksOffTheRun) {
  bool told = false;
  supervision_.before_break = [&] { told = true; };
  supervision_.each_turn = [&](const auto&) -> std::expected<void, Error> {
    if (child() <= 0) return {};
    return std::unexpected(Error{7, "record"});
  };
  auto ran = supervise(runner_, sleeper(dir_ / "child"), supervision_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, 7);
  EXPECT_TRUE(told);
  EXPECT_TRUE(zorvik::testing::eventually([&] { return zorvik::testing::process_dead(child()); }));
}

// A command that cannot start, or that the start hook finds not started, is
// no error: the worker records its own refusal.
TEST_F(WorkerSupervision, StartFailures) {
  auto missing = supervise(runner_, {"/nonexistent/program"}, supervision_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->started);

  runner_.on_started = [](pid_t) { throw NotStarted{}; };
  auto refused = supervise(runner_, {"/bin/sleep", "600"}, supervision_);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->started);
}

}  // namespace
}  // namespace worker_start
