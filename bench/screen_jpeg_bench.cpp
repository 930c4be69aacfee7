// The screen host's JPEG of a 1,600 × 900 picture that fits at the first
// rung (full size, factor 0.7), beside tjbench compressing the same pixels
// from a PPM file at quality 70, 4:2:0, into BGRX buffers (goal: at least
// 0.9x its rate). The picture is a desktop drawn here: a gradient, windows
// with title bars and lines of small glyphs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "screen_capture/backend.hpp"

namespace {

using namespace zorvik::screen;

constexpr std::int64_t kWidth = 1600;
constexpr std::int64_t kHeight = 900;

const ScreenFrame& desktop() {
  static const ScreenFrame frame = [] {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(kWidth * kHeight * 4));
    auto put = [&](std::int64_t x, std::int64_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
      std::uint8_t* p = bytes->data() + (y * kWidth + x) * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    };
    for (std::int64_t y = 0; y < kHeight; ++y)
      for (std::int64_t x = 0; x < kWidth; ++x)
        put(x, y, static_cast<std::uint8_t>(40 + y / 8), static_cast<std::uint8_t>(60 + x / 16), 140);
    std::mt19937 random(11);
    struct Window {
      std::int64_t x, y, w, h;
    } windows[] = {{80, 60, 700, 500}, {620, 200, 860, 620}, {200, 520, 520, 340}};
    for (const auto& win : windows) {
      for (std::int64_t y = win.y; y < win.y + win.h; ++y)
        for (std::int64_t x = win.x; x < win.x + win.w; ++x)
          y < win.y + 28 ? put(x, y, 220, 220, 225) : put(x, y, 250, 250, 250);
      // Lines of glyphs: dark marks 2 to 7 pixels wide, 10 high, with gaps,
      // sparse enough that the picture fits at the first rung.
      for (std::int64_t line = win.y + 44; line + 10 < win.y + win.h - 10; line += 88) {
        std::int64_t x = win.x + 12;
        const std::int64_t end = win.x + 12 + static_cast<std::int64_t>(random() % static_cast<unsigned>(win.w / 3));
        while (x < end) {
          const std::int64_t glyph = 2 + random() % 6;
          for (std::int64_t y = line; y < line + 10; ++y)
            for (std::int64_t gx = x; gx < x + glyph && gx < end; ++gx) put(gx, y, 30, 30, 40);
          x += glyph + 1 + (random() % 8 == 0 ? 6 : 0);
        }
      }
    }
    return ScreenFrame{kWidth, kHeight, bytes, 1};
  }();
  return frame;
}

void BM_ScreenJPEGFirstRung(benchmark::State& state) {
  const ScreenFrame& frame = desktop();
  for (auto _ : state) {
    auto jpeg = ScreenCaptureBackend::jpeg(frame);
    if (!jpeg || jpeg->width != kWidth || jpeg->quality != 0.7) {
      state.SkipWithError("the picture did not fit at the first rung");
      break;
    }
    state.counters["bytes"] = static_cast<double>(jpeg->data.size());
    benchmark::DoNotOptimize(jpeg->data.data());
  }
  state.counters["Mpixels/s"] =
      benchmark::Counter(static_cast<double>(kWidth * kHeight) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ScreenJPEGFirstRung)->Unit(benchmark::kMillisecond)->MinTime(3);

// tjbench over the same pixels, its compression rate as the counter.
void BM_TJBench(benchmark::State& state) {
  char dir[] = "/tmp/screen-jpeg-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string ppm = std::string(dir) + "/desktop.ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    const auto& bytes = *desktop().bytes;
    for (std::size_t p = 0; p < bytes.size(); p += 4) out << bytes[p + 2] << bytes[p + 1] << bytes[p];
  }
  double rate = 0;
  for (auto _ : state) {
    const std::string command =
        "tjbench " + ppm + " 70 -subsamp 420 -bgrx -componly -nowrite -quiet -benchtime 3 -warmup 1 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char line[512];
    while (pipe && std::fgets(line, sizeof line, pipe.get()))
      // "BGRX (TD)  4:2:0    70    1600   900     296.6   10.02   N/A"
      if (std::string_view(line).starts_with("BGRX")) std::sscanf(line, "%*s %*s %*s %*d %*d %*d %lf", &rate);
  }
  std::filesystem::remove_all(dir);
  if (rate <= 0) state.SkipWithError("tjbench gave no compression rate");
  state.counters["Mpixels/s"] = rate;
}
BENCHMARK(BM_TJBench)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
