// The Screen Recording preflight and the Accessibility check together, as
// every view of the desktop app makes them under its state lock, answered
// from the stand-ins' grants file; beside one bare open, read and close of
// the same file in C (goal: at most 2x).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "platform/privacy_permissions.hpp"
#include "platform/self_process.hpp"

extern "C" long grants_read(const char* path);

namespace {

namespace fs = std::filesystem;

// A state folder of its own with a grants file for this program.
fs::path grants_file() {
  static const fs::path file = [] {
    char tmpl[] = "/tmp/privacy-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    ::setenv("ZORVIK_STANDIN_STATE_DIR", dir.c_str(), 1);
    const std::string self = zorvik_core::platform::current_executable().value().filename().string();
    const fs::path f = dir / "privacy-grants.json";
    (void)zorvik::write_file_atomic(
        f, R"({")" + self + R"(": {"screenRecording": true, "accessibility": true}, "other": {}})" + "\n", 0600);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the file system's timestamp tick
    return f;
  }();
  return file;
}

void BM_PreflightAndAccessibility(benchmark::State& state) {
  (void)grants_file();
  auto permissions = zorvik_core::platform::system_privacy_permissions();
  if (!permissions->screen_capture_preflight() || !permissions->accessibility_trusted())
    state.SkipWithError("the grants file grants nothing");
  for (auto _ : state) {
    benchmark::DoNotOptimize(permissions->screen_capture_preflight());
    benchmark::DoNotOptimize(permissions->accessibility_trusted());
  }
}
BENCHMARK(BM_PreflightAndAccessibility);

void BM_BareOpenReadClose(benchmark::State& state) {
  const std::string path = grants_file().string();
  for (auto _ : state) benchmark::DoNotOptimize(grants_read(path.c_str()));
}
BENCHMARK(BM_BareOpenReadClose);

}  // namespace

BENCHMARK_MAIN();
