// An idle OTA engine holding 1,000 queued sessions that wait for a
// maintenance window, against what its timers alone would wake it for.
//
// The device is wired as the agent wires its OTA peer (trust from enrolment
// metadata, state.db in the system's temporary folder, recovery, the
// engine's picker, window timer, outbox drainer and held poll, and the
// prestager) over the in-memory transport, so that every thread counted is
// the engine's. One standing window is stored: daily, UTC, 30 minutes,
// opening 12 hours from now. 1,000 signed plans of one /bin/true step with
// `window_policy` "window_only" are handed to the control pool as the plan
// subscription hands them; once the engine is quiet and its outbox empty,
// the process's threads (all but the benchmark's own, which only sleeps) are
// read from /proc/self/task/*/status and schedstat at the start and end of
// an idle stretch (IDLE_SECONDS, default 60). A wake-up is a context switch,
// voluntary or involuntary, as bench/agent_run.sh counts them.
//
// The timers alone: the window timer's idle sleep (30 s) and the picker tick
// it wakes, the outbox drainer's longest wait (8 s), the prestager's pass
// interval (5 + the device id's length mod 10 seconds: 10 s here) and the
// held poll (OTA_HELD_REENUM_INTERVAL, default 1800 s): one wake-up each per
// period. The program prints each thread's wake-ups and CPU, labelled by the
// order the start creates them in, and the reports published while idle.
//
//   IDLE_SECONDS=60 build-bench/bench/engine_idle_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.hpp"
#include "common/time.hpp"
#include "ota/engine/plan_message.hpp"
#include "ota/engine/settings.hpp"
#include "transport/memory_transport.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorvik::bench::die;
using zorvik::bench::must;
namespace engine = zorvik_agent::ota::engine;

constexpr int kSessions = 1000;
constexpr const char* kRootTopic = "zorvik/devices/dev-1";
// The outbox drainer's longest wait between idle turns (outbox/drainer.cpp).
constexpr std::chrono::seconds kDrainerLongestWait{8};
constexpr std::chrono::seconds kWindowTimerIdle{30};  // EngineDeps' default

struct ThreadSample {
  long long switches = 0;
  long long voluntary = 0;
  long long cpu_ns = 0;
};

// Every thread of this process but the caller: tid → sample.
std::map<int, ThreadSample> sample_threads() {
  const int self = static_cast<int>(::syscall(SYS_gettid));
  std::map<int, ThreadSample> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const int tid = std::stoi(entry.path().filename().string());
    if (tid == self) continue;
    ThreadSample s;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        s.voluntary = std::stoll(line.substr(24));
        s.switches += s.voluntary;
      } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
        s.switches += std::stoll(line.substr(27));
      }
    }
    std::ifstream(entry.path() / "schedstat") >> s.cpu_ns;
    out[tid] = s;
  }
  return out;
}

std::vector<int> tids_of(const std::map<int, ThreadSample>& sample) {
  std::vector<int> out;
  for (const auto& [tid, s] : sample) out.push_back(tid);
  return out;
}

std::string load_average() {
  std::string line;
  std::getline(std::ifstream("/proc/loadavg"), line);
  return line;
}

// A daily UTC window of 30 minutes opening at `opens` (whole minutes).
void store_daily_window(zorvik_agent::ota::state::OtaStateStore& store, zorvik::SystemTime opens) {
  const auto minutes = std::chrono::floor<std::chrono::minutes>(opens - std::chrono::floor<std::chrono::days>(opens));
  zorvik_agent::ota::state::WindowSet set;
  set.windows_rev = "r1";
  set.computed_at = zorvik::rfc3339(zorvik::now());
  set.windows.push_back(
      {"w1", "UTC", {0, 1, 2, 3, 4, 5, 6}, fmt::format("{:02}:{:02}", minutes.count() / 60, minutes.count() % 60), 30});
  must(store.replace_window_set(set), "window set");
}

void BM_IdleEngineWithWaitingSessions(benchmark::State& state) {
  const char* env = std::getenv("IDLE_SECONDS");
  const auto idle = std::chrono::seconds(env ? std::max(1, std::atoi(env)) : 60);
  for (auto _ : state) {
    auto memory = std::make_shared<zorvik_core::transport::MemoryTransport>();
    must(memory->connect(), "memory transport");
    zorvik::bench::BenchDevice device("zorvik-engine-idle-bench", memory, kRootTopic);
    store_daily_window(*device.store(), zorvik::now() + 12h);
    const auto before_start = tids_of(sample_threads());
    device.start();
    auto started = tids_of(sample_threads());
    std::erase_if(started, [&](int t) { return std::ranges::find(before_start, t) != before_start.end(); });

    const auto& e = device.engine();
    for (int i = 0; i < kSessions; ++i) {
      auto message = engine::read_plan_message(zorvik::bench::signed_manifest(
          zorvik::bench::true_plan(fmt::format("d{:04}", i), std::string("window_only"))));
      if (!message) die("plan message");
      e->post_control([raw = e.get(), m = std::move(*message)] { raw->handle_control_plan(m); });
    }
    auto watch = device.watcher();
    const auto deadline = Clock::now() + 300s;
    while (zorvik::bench::query_int(watch, "SELECT COUNT(*) FROM ota_sessions") < kSessions || !e->wait_quiet(0s) ||
           zorvik::bench::query_int(watch, "SELECT EXISTS (SELECT 1 FROM ota_report_outbox)") != 0) {
      if (Clock::now() > deadline) die("the intake did not settle");
      std::this_thread::sleep_for(10ms);
    }
    const auto waiting = zorvik::bench::query_int(
        watch, "SELECT COUNT(*) FROM ota_sessions WHERE status IN ('queued', 'awaiting_window')");
    const auto awaiting =
        zorvik::bench::query_int(watch, "SELECT COUNT(*) FROM ota_sessions WHERE status = 'awaiting_window'");
    if (waiting != kSessions) die(fmt::format("{} sessions waiting, not {}", waiting, kSessions));
    const std::size_t published_before = memory->history().size();

    const auto t0 = Clock::now();
    const auto first = sample_threads();
    std::this_thread::sleep_for(idle);
    const auto last = sample_threads();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);

    const auto history = memory->history();
    std::map<std::string, int> published;
    for (std::size_t i = published_before; i < history.size(); ++i) {
      const auto report = zorvik::Json::parse(history[i].payload);
      ++published[fmt::format("{} {}", history[i].topic.substr(history[i].topic.rfind('/') + 1),
                              zorvik::json_text_member(report, "status").value_or("?"))];
    }

    const char* names[] = {"picker", "window timer", "outbox drainer", "held poll", "prestager"};
    long long total = 0;
    long long voluntary = 0;
    long long cpu = 0;
    std::printf("%lld sessions waiting (%lld awaiting_window), idle %.1f s, load %s\n", static_cast<long long>(waiting),
                static_cast<long long>(awaiting), seconds, load_average().c_str());
    for (const auto& [tid, end] : last) {
      const auto was = first.find(tid);
      const ThreadSample begin = was == first.end() ? ThreadSample{} : was->second;
      const long long n = end.switches - begin.switches;
      const long long vol = end.voluntary - begin.voluntary;
      const long long ns = end.cpu_ns - begin.cpu_ns;
      total += n;
      voluntary += vol;
      cpu += ns;
      const auto at = std::ranges::find(started, tid);
      std::string name = at == started.end() ? "other"
                         : static_cast<std::size_t>(at - started.begin()) < std::size(names)
                             ? names[at - started.begin()]
                             : "started";
      if (std::ranges::find(before_start, tid) == before_start.end() && at == started.end()) name = "control pool";
      std::printf("  thread %d (%s): %lld wake-ups (%lld voluntary), %.2f/s, CPU %.1f ms\n", tid, name.c_str(), n, vol,
                  n / seconds, ns / 1e6);
    }
    for (const auto& [what, count] : published) std::printf("  published while idle: %s x%d\n", what.c_str(), count);

    const double window_s = std::chrono::duration<double>(kWindowTimerIdle).count();
    const double timers =
        2 / window_s + 1 / std::chrono::duration<double>(kDrainerLongestWait).count() +
        1 / std::chrono::duration<double>(zorvik_agent::ota::engine::prestage::pass_interval("dev-1")).count() +
        1 / std::chrono::duration<double>(zorvik_agent::ota::config::held_reenum_interval_from_env()).count();
    std::printf("wake-ups %.3f/s (voluntary %.3f/s), timers alone %.3f/s (%.2fx); CPU %.1f ms/s\n", total / seconds,
                voluntary / seconds, timers, total / seconds / timers, cpu / 1e6 / seconds);
    state.counters["wakeups_per_s"] = total / seconds;
    state.counters["voluntary_per_s"] = voluntary / seconds;
    state.counters["timer_wakeups_per_s"] = timers;
    state.counters["cpu_ms_per_s"] = cpu / 1e6 / seconds;
  }
}
BENCHMARK(BM_IdleEngineWithWaitingSessions)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
