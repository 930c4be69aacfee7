// Synthetic input through XTest as whole processes on Xvfb, each timed from
// its start until the tests' X client has recorded its last event: 1,000
// typed characters by screen_input_run (the screen host's typing builder and
// X11 input sink) beside `xdotool type --delay 0` of the same text, and
// 1,000 clicks beside `xdotool click --repeat 1000 --delay 0 1`, on the
// same display and the same focused window. Run with
// --benchmark_enable_random_interleaving=true so that the two sides take
// turns. Built with the tests, for their display session and X client.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/display_session.hpp"
#include "testing/results.hpp"
#include "testing/x_test_client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCount = 1000;
constexpr int kAt = 50;  // where the clicks go, inside the window

zorvik::testing::DisplaySession* session = nullptr;
zorvik::testing::XTestClient* client = nullptr;
std::string runner;
std::string text;

// 1,000 characters of letters (some upper case), digits, spaces and
// punctuation; the only '#' is the last one.
std::string sample() {
  const std::string line = "The quick brown fox jumps over the lazy dog, 0123456789! ";
  std::string out;
  while (out.size() < kCount - 1) out += line;
  out.resize(kCount - 1);
  return out + "#";
}

void run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// Waits for the event `last` finds among those from index `from` on; each
// event goes to `last` once, in order.
template <class Last>
void wait_for(std::size_t from, Last last) {
  std::size_t next = from;
  bool found = false;
  if (!client->wait_events([&](const std::vector<std::string>& all) {
        for (; !found && next < all.size(); ++next) found = last(all[next]);
        return found;
      }))
    throw std::runtime_error("the X client did not record the last event");
}

// The text the key presses from index `from` typed (modifier keys type nothing).
std::string typed(std::size_t from) {
  const auto all = client->events();
  std::string out;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (!all[i].starts_with("event key-press ")) continue;
    const std::string t = all[i].substr(all[i].find(" text=") + 6);
    out += t == "%20" ? " " : t;
  }
  return out;
}

// The last event of the typing: the '#' pressed, then both its key and
// shift released (in either order). The last of the clicks: the 1,000th release.
struct Last {
  bool typing;
  bool hash = false;
  bool key_up = false;
  bool shift_up = false;
  int clicks = 0;

  bool operator()(const std::string& e) {
    if (!typing) return e.starts_with("event button-release ") && ++clicks == kCount;
    if (e.starts_with("event key-press ") && e.find(" keysym=numbersign ") != std::string::npos) hash = true;
    if (hash && e.starts_with("event key-release ")) {
      key_up = key_up || e.find(" keycode=12 ") != std::string::npos;
      shift_up = shift_up || e.find(" keysym=Shift_L ") != std::string::npos;
    }
    return key_up && shift_up;
  }
};

void timed(benchmark::State& state, const std::vector<std::string>& args, bool typing) {
  for (auto _ : state) {
    const std::size_t from = client->events().size();
    const auto start = Clock::now();
    run(args);
    wait_for(from, Last{typing});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (typing && typed(from) != text) state.SkipWithError("the client recorded another text");
  }
}

void BM_TypeOurs(benchmark::State& state) {
  timed(state, {runner, "type", text}, true);
}
void BM_TypeXdotool(benchmark::State& state) {
  timed(state, {"/usr/bin/xdotool", "type", "--delay", "0", text}, true);
}
void BM_ClickOurs(benchmark::State& state) {
  timed(state, {runner, "click", std::to_string(kAt), std::to_string(kAt), std::to_string(kCount)}, false);
}
void BM_ClickXdotool(benchmark::State& state) {
  timed(state, {"/usr/bin/xdotool", "click", "--repeat", std::to_string(kCount), "--delay", "0", "1"}, false);
}

BENCHMARK(BM_TypeOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);
BENCHMARK(BM_TypeXdotool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);
BENCHMARK(BM_ClickOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);
BENCHMARK(BM_ClickXdotool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  using zorvik::testing::must;
  runner = (std::filesystem::canonical("/proc/self/exe").parent_path() / "screen_input_run").string();
  text = sample();
  auto s = must(zorvik::testing::DisplaySession::start());
  session = s.get();
  ::setenv("DISPLAY", session->display().c_str(), 1);
  auto c = must(zorvik::testing::XTestClient::start(*session));
  client = c.get();
  const auto window = must(client->map({.x = 0, .y = 0, .width = 400, .height = 300}));
  if (!client->focus(window) || !client->warp(kAt, kAt)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  c.reset();
  return 0;
}
