// The screen host's area scaler on the sizes it meets: a 1,920 x 1,080
// display through the downscale step to 1,600 x 900, halving through its
// 2:1 path (3,840 x 2,160 to 1,920 x 1,080), and a source two pixels
// narrower (3,838 x 2,160 to 1,918 x 1,080), nearly the same work on the
// general path with its widest sums. Rates in source megapixels a second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "screen_image/image.hpp"

namespace {

using namespace zorvik::screen;

std::vector<std::uint8_t> picture(std::int64_t w, std::int64_t h) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w * h * 4));
  std::mt19937 random(5);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
  return bytes;
}

void BM_Scale(benchmark::State& state) {
  const std::int64_t w = state.range(0), h = state.range(1), toW = state.range(2), toH = state.range(3);
  const auto bytes = picture(w, h);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(toW * toH * 4));
  for (auto _ : state) {
    if (!scaleInto(BGRAView::packed(w, h, bytes), toW, toH, out)) {
      state.SkipWithError("scale refused");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["Mpixels/s"] =
      benchmark::Counter(static_cast<double>(w * h) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Scale)
    ->Args({1920, 1080, 1600, 900})
    ->Args({3840, 2160, 1920, 1080})
    ->Args({3838, 2160, 1918, 1080})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
