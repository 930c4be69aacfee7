// Step processes through the runner against the bare process calls:
//   - /bin/true through exec (spawn to outcome: pipes, the two readers, the
//     process group, the wait) beside fork+exec+waitpid of /bin/true;
//   - 1 GiB written by the child (`head -c 1073741824 /dev/zero` under
//     /bin/sh) through exec, which keeps the newest 4 MiB of it, beside the
//     same child piped into `cat > /dev/null`, started with fork+exec and
//     awaited with waitpid; and 64 MiB through exec, whose peak resident
//     memory should be that of the 1 GiB run (the high-water mark is reset
//     before each run).
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 so that the peers take turns under the same load.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ota/process/process_runner.hpp"

namespace {

using zorvik_agent::ota::process::CommandProcessRunner;
using zorvik_agent::ota::process::ExecOutcome;

constexpr std::int64_t kBigOutput = std::int64_t{1} << 30;

void fork_exec_wait(const char* program, std::vector<const char*> argv) {
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::execv(program, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(std::string(program) + " failed");
}

// Kilobytes from /proc/self/status ("VmHWM", "VmRSS").
double status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  return 0;
}

// Starts the peak resident memory over from what is resident now.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ExecTrue(benchmark::State& state) {
  CommandProcessRunner runner;
  for (auto _ : state) {
    auto o = runner.exec("/bin/true", {}, {}, std::chrono::seconds(60));
    if (!o || o->exit_code != 0) state.SkipWithError("exec /bin/true failed");
  }
}
BENCHMARK(BM_ExecTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ForkExecWaitTrue(benchmark::State& state) {
  for (auto _ : state) fork_exec_wait("/bin/true", {"/bin/true"});
}
BENCHMARK(BM_ForkExecWaitTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Child output of state.range(0) bytes through exec; the counter gives the
// process's peak resident memory over the runs.
void BM_ExecOutput(benchmark::State& state) {
  CommandProcessRunner runner;
  const std::int64_t bytes = state.range(0);
  const std::string head = "head -c " + std::to_string(bytes) + " /dev/zero";
  double peak = 0;
  for (auto _ : state) {
    reset_peak_rss();
    auto o = runner.exec("/bin/sh", {"-c", head}, {}, std::chrono::seconds(600));
    if (!o || o->exit_code != 0 || o->stdout_text.size() != zorvik_agent::ota::process::kTailLimit)
      state.SkipWithError("exec of the child failed");
    peak = std::max(peak, status_kib("VmHWM"));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["peak_rss_kib"] = peak;
}
BENCHMARK(BM_ExecOutput)->Arg(kBigOutput)->Arg(kBigOutput / 16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipeToCat1GiB(benchmark::State& state) {
  const std::string line = "head -c " + std::to_string(kBigOutput) + " /dev/zero | cat > /dev/null";
  for (auto _ : state) fork_exec_wait("/bin/sh", {"/bin/sh", "-c", line.c_str()});
  state.SetBytesProcessed(state.iterations() * kBigOutput);
}
BENCHMARK(BM_PipeToCat1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
