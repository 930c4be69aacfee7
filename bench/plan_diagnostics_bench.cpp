// A failure bundle of 4 MiB of standard output and 4 MiB of standard error
// (log-like text, with a small meta text and a 256 KiB agent log tail),
// packed at gzip level 6 and written to a file, beside `tar -cf -` of the
// same four files piped into `gzip -6` and written to a file; and the whole
// capture of a final failure (host facts, bundle, spool file, spool row).
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=9 so that the peers take turns under the same load.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "common/fs.hpp"
#include "ota/diagnostics/diagnostics.hpp"
#include "ota/state/state_store.hpp"
#include "platform/platform_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik_agent::ota;

constexpr std::size_t kOutputBytes = 4 * 1024 * 1024;

// Build output as a failing step writes it: timestamps, paths, counters and
// a vocabulary that repeats, so it compresses as real logs do (about 4:1).
std::string log_text(std::size_t bytes, std::uint32_t seed) {
  static const char* words[] = {"compiling", "linking",  "warning:", "error:",  "unused",    "variable",
                                "src/main.c", "lib/util.c", "include", "-O2",     "deprecated", "expected",
                                "';'",       "before",   "token",    "note:",   "declared",  "here",
                                "make[2]:",  "Leaving",  "directory", "'/build'", "[100%]",    "Built"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes + 256);
  std::uint64_t t = 1'765'000'000'000;
  while (out.size() < bytes) {
    t += rng() % 5000;
    out += "2026-12-17T00:" + std::to_string(t % 60) + ":" + std::to_string((t / 7) % 60) + "." +
           std::to_string(t % 1000000) + "Z ";
    const int n = 4 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      out += words[rng() % std::size(words)];
      out += ' ';
      if (rng() % 4 == 0) out += std::to_string(rng() % 100000) + ' ';
    }
    out += '\n';
  }
  out.resize(bytes);
  return out;
}

struct Inputs {
  std::string meta;
  std::string out;
  std::string err;
  std::string agent_log;
  fs::path dir;

  Inputs() {
    diagnostics::BundleMeta m;
    m.step_id = "install";
    m.attempt = 1;
    m.exit_code = 2;
    m.duration_ms = 41'000;
    m.host.agent_version = "1.0.0";
    m.host.os_build = "darwin/15.1";
    m.collected_at = "2026-12-17T00:00:00Z";
    meta = diagnostics::format_meta(m);
    out = log_text(kOutputBytes, 1);
    err = log_text(kOutputBytes, 2);
    agent_log = log_text(diagnostics::kAgentLogTailBytes, 3);
    dir = fs::temp_directory_path() / ("plan-diagnostics-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "in");
    for (auto [name, body] : {std::pair{"meta", &meta}, {"stdout", &out}, {"stderr", &err},
                              std::pair{"agent-log-tail", &agent_log}})
      if (!zorvik::write_file_atomic(dir / "in" / name, *body)) throw std::runtime_error("write input");
  }
  ~Inputs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

void run_shell(const std::string& command) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(command + " failed");
}

void BM_BundleToFile(benchmark::State& state) {
  auto& in = inputs();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bundle = diagnostics::build_bundle(in.meta, in.out, in.err, in.agent_log, std::chrono::system_clock::now());
    if (!bundle) throw std::runtime_error(bundle.error().render());
    if (!zorvik::write_file_atomic(in.dir / "ours.tar.gz", *bundle)) throw std::runtime_error("write bundle");
    size = bundle->size();
  }
  state.counters["bundle_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kOutputBytes));
}

void BM_TarPipedIntoGzip6(benchmark::State& state) {
  auto& in = inputs();
  const std::string command = "cd '" + (in.dir / "in").string() +
                              "' && tar -cf - meta stdout stderr agent-log-tail | gzip -6 > '" +
                              (in.dir / "peer.tar.gz").string() + "'";
  for (auto _ : state) run_shell(command);
  state.counters["bundle_bytes"] = static_cast<double>(fs::file_size(in.dir / "peer.tar.gz"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kOutputBytes));
}

void BM_CaptureFinalFailure(benchmark::State& state) {
  auto& in = inputs();
  const fs::path base = in.dir / "agent";
  auto store = state::OtaStateStore::open(base / "data" / "state.db");
  if (!store) throw std::runtime_error(store.error().render());
  diagnostics::DiagnosticsOptions o;
  o.base_dir = base;
  o.report_topic = "bench/ota/report/success";
  o.store = *store;
  o.platform = zorvik_core::platform::new_host_platform(base / "config", base / "data", base / "tmp");
  o.agent_version = "1.0.0";
  o.device_id = "bench";
  diagnostics::DiagnosticsService service(std::move(o));
  diagnostics::StepFailureContext f;
  f.deployment_id = "dep-1";
  f.step_id = "install";
  f.attempt = 1;
  f.exit_code = 2;
  f.stdout_bytes = in.out;
  f.stderr_bytes = in.err;
  for (auto _ : state) {
    auto tails = service.capture_final_failure(f);
    if (!tails) throw std::runtime_error(tails.error().render());
    benchmark::DoNotOptimize(tails);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kOutputBytes));
}

BENCHMARK(BM_BundleToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarPipedIntoGzip6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureFinalFailure)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
