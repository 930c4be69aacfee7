// The screen host's atomic state write of a 1 KiB object (serialised with
// sorted keys, a ".rtc-" file created exclusively, written, synced, renamed,
// the folder synced), beside the same steps in C over the same bytes (goal:
// at most 1.2x). The folder is under the build's own disk, as the install
// root would be.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "screen_state/files.hpp"

extern "C" int rtc_write_floor(const char* dir, const char* target, const char* bytes, size_t size, unsigned long n);

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path dir = [] {
    char tmpl[] = "rtc-write-bench-XXXXXX";
    return fs::absolute(::mkdtemp(tmpl));
  }();
  return dir;
}

zorvik::Json kilobyte() {
  zorvik::Json object = zorvik::Json::object();
  for (int i = 0; object.dump().size() < 1024; ++i) object["member_" + std::to_string(i)] = std::string(40, 'x');
  return object;
}

void BM_RtcWrite(benchmark::State& state) {
  const zorvik::Json object = kilobyte();
  const fs::path target = folder() / "state.json";
  for (auto _ : state)
    if (!zorvik::screen::rtcWrite(target, object)) state.SkipWithError("rtcWrite failed");
}
BENCHMARK(BM_RtcWrite);

void BM_CFloor(benchmark::State& state) {
  const std::string bytes = kilobyte().dump();
  const std::string target = (folder() / "floor.json").string();
  unsigned long n = 0;
  for (auto _ : state)
    if (rtc_write_floor(folder().c_str(), target.c_str(), bytes.data(), bytes.size(), n++) != 0)
      state.SkipWithError("the C floor failed");
}
BENCHMARK(BM_CFloor);

}  // namespace

BENCHMARK_MAIN();
