// The screen path at 1920x1080: one `frame` request to a local screen host
// with the BGRA-to-I420 conversion, beside a bare loop of the same socket
// exchange and libyuv call; and the screen source's VP8 encoding of the top
// layer beside `vpxenc` on the same I420 frames at the same bit rate and
// speed setting. Run as an unprivileged user (the permit refuses root).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "rtc/lumbra/frame_pump.hpp"
#include "rtc/lumbra/permit.hpp"
#include "rtc/lumbra/screen_socket.hpp"
#include "rtc/media/screen_source.hpp"

namespace fs = std::filesystem;
using namespace zorvik_agent::rtc::lumbra;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kBitrateKbps = 2500;
constexpr int kCpuUsed = 8;
constexpr int kEncodeFrames = 60;

// A screen-like picture that moves with `n`: text-like stripes over a gradient.
Frame picture(std::uint32_t n) {
  Frame f{.width = kWidth, .height = kHeight, .pixels = std::string(std::size_t{kWidth} * kHeight * 4, '\0')};
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      char* p = f.pixels.data() + (std::size_t{y} * kWidth + x) * 4;
      const std::uint32_t v = ((x * 7 + y * 13 + n * 5) ^ (x >> 3)) & 0xff;
      p[0] = static_cast<char>(v);
      p[1] = static_cast<char>((v + y) & 0xff);
      p[2] = static_cast<char>(((x + n * 3) / 8) % 2 ? 0xf0 : 0x20);
      p[3] = static_cast<char>(0xff);
    }
  return f;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// An install root with a live permit and a screen host thread that answers
// every connection with one frame.
struct ScreenHost {
  fs::path root;
  Permit permit;
  std::string reply;
  zorvik::UniqueFd listener;
  std::jthread thread;

  ScreenHost() {
    char tmpl[] = "/tmp/zorvik-rtc-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    for (const char* d : {"config", "nodes", "nodes/lumbra-rtc"}) fs::create_directories(root / d);
    for (const char* d : {"", "config", "nodes", "nodes/lumbra-rtc"}) fs::permissions(root / d, fs::perms::owner_all);
    ::setenv("ZORVIK_ROOT", root.c_str(), 1);
    const char* g = "5e7a9c1b-3d5f-4b7a-9c1e-3f5a7b9c1d3e";
    write_file(root / "config/lumbra-read-policy.json", R"({"schema":1,"readApproved":true,"bindingId":"b"})");
    write_file(root / "config/lumbra-rtc-local.json",
               std::string(R"({"schema":1,"enabled":true,"binding_id":"b","source_id":"display:1","generation":")") +
                   g + "\"}");
    zorvik::Json s = {{"schema", 1},
                      {"binding_id", "b"},
                      {"room_id", "6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34"},
                      {"session_id", "0b8e5d2a-1c3f-4e6a-9d7b-2a4c6e8f0a1b"},
                      {"device_id", "a3d5f7b9-2c4e-4a6b-8d0f-1e3a5c7b9d2f"},
                      {"generation", g},
                      {"source_id", "display:1"},
                      {"controller_identity", "user-bench"},
                      {"broker_url", "wss://bench"},
                      {"expires_at", now() + 900},
                      {"control", false}};
    write_file(root / "config/lumbra-rtc-session.json", s.dump());
    auto p = zorvik_agent::rtc::lumbra::permit();
    if (!p) {
      std::fprintf(stderr, "permit: %s (run as an unprivileged user)\n", p.error().render().c_str());
      std::exit(1);
    }
    permit = *p;
    const Frame f = picture(0);
    auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    reply = be32(f.width) + be32(f.height) + be32(static_cast<std::uint32_t>(f.pixels.size())) + f.pixels;
    const std::string path = (root / "nodes/lumbra-rtc/r.sock").string();
    listener = zorvik::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(listener.get(), 16) != 0)
      std::abort();
    thread = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ScreenHost() {
    thread.request_stop();
    ::shutdown(listener.get(), SHUT_RDWR);
    thread = {};
    fs::remove_all(root);
  }

  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      zorvik::UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) return;
      char line[512];
      std::size_t got = 0;
      while (got < sizeof(line)) {
        const ssize_t n = ::recv(c.get(), line + got, sizeof(line) - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (std::memchr(line, '\n', got)) break;
      }
      std::string_view rest = reply;
      while (!rest.empty()) {
        const ssize_t n = ::send(c.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }
};

ScreenHost& host() {
  static ScreenHost h;
  return h;
}

void BM_FrameAndConvert(benchmark::State& state) {
  ScreenHost& h = host();
  for (auto _ : state) {
    auto f = frame(h.permit);
    if (!f || !*f) {
      state.SkipWithError("frame failed");
      return;
    }
    benchmark::DoNotOptimize(to_i420(**f));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same exchange without the checks: connect, one line, 12 bytes of
// header and the pixels read, libyuv's conversion into a new buffer.
void BM_BareSocketReadAndConvert(benchmark::State& state) {
  ScreenHost& h = host();
  const std::string path = (h.root / "nodes/lumbra-rtc/r.sock").string();
  const std::string line = frame_request(h.permit);
  for (auto _ : state) {
    zorvik::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
    (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
    unsigned char header[12];
    std::size_t got = 0;
    while (got < 12) got += static_cast<std::size_t>(::recv(fd.get(), header + got, 12 - got, 0));
    std::string pixels(std::size_t{kWidth} * kHeight * 4, '\0');
    got = 0;
    while (got < pixels.size()) {
      const ssize_t n = ::recv(fd.get(), pixels.data() + got, pixels.size() - got, 0);
      if (n <= 0) std::abort();
      got += static_cast<std::size_t>(n);
    }
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 3 / 2);
    libyuv::ARGBToI420(reinterpret_cast<const std::uint8_t*>(pixels.data()), kWidth * 4, out.data(), kWidth,
                       out.data() + kWidth * kHeight, kWidth / 2, out.data() + kWidth * kHeight * 5 / 4, kWidth / 2,
                       kWidth, kHeight);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketReadAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<I420Frame>& encode_frames() {
  static const std::vector<I420Frame> frames = [] {
    std::vector<I420Frame> out;
    for (int i = 0; i < kEncodeFrames; ++i) out.push_back(to_i420(picture(static_cast<std::uint32_t>(i))));
    return out;
  }();
  return frames;
}

// The top layer: each frame pushed once the one before came out, as the
// pump's period leaves the encoder room for.
void BM_SourceVp8Encode(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t encoded = 0;
  zorvik_agent::rtc::media::ScreenSourceOptions o;
  o.bitrate_kbps = kBitrateKbps;
  o.cpu_used = kCpuUsed;
  o.on_encoded = [&](zorvik_agent::rtc::media::EncodedFrame) {
    std::lock_guard l(mu);
    ++encoded;
    cv.notify_all();
  };
  auto source = zorvik_agent::rtc::media::ScreenTrackSource::create(o);
  if (!source) {
    state.SkipWithError(source.error().render().c_str());
    return;
  }
  const auto& frames = encode_frames();
  std::size_t pushed = 0;
  for (auto _ : state) {
    for (const auto& f : frames) {
      (*source)->capture(f);
      ++pushed;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return encoded >= pushed; });
    }
  }
  (*source)->close();
  state.SetItemsProcessed(state.iterations() * kEncodeFrames);
}
BENCHMARK(BM_SourceVp8Encode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_VpxencProcess(benchmark::State& state) {
  const fs::path input = host().root / "frames.yuv";
  if (!fs::exists(input)) {
    std::ofstream out(input, std::ios::binary);
    for (const auto& f : encode_frames()) out.write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  }
  const std::string command =
      "vpxenc --quiet --codec=vp8 --i420 --width=1920 --height=1080 --fps=30/1 --rt "
      "--cpu-used=" +
      std::to_string(kCpuUsed) + " --end-usage=cbr --target-bitrate=" + std::to_string(kBitrateKbps) +
      " --lag-in-frames=0 --kf-max-dist=300 -o /dev/null " + input.string() + " 2>/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("vpxenc failed (vpx-tools installed?)");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEncodeFrames);
}
BENCHMARK(BM_VpxencProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
