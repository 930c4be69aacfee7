// CPU per frame of a 1,920 × 1,080 capture stream of the X11 capture facility
// on Xvfb at 30 frames a second (pointer drawn in; the samples only counted,
// or handed to the frame holder, which packs them) beside a bare
// XShmGetImage loop of the same screen at the same rate, on a still screen
// and on one repainted whole at the same rate by a painter thread. CPU is
// counted for this process (getrusage, less the painter's own thread) and
// for the X server (/proc/<pid>/stat), which does the copying of both.
// The project's headers come before Xlib's, which defines Status as a macro.
#include "screen_capture/frames.hpp"
#include "screen_platform/x11/x11_screen_capture.hpp"
#include "support/active_displays.hpp"
#include "testing/display_session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int kFrames = 90;  // 3 s at 30 frames a second
constexpr auto kInterval = std::chrono::nanoseconds(1'000'000'000 / 30);

zorvik::testing::DisplaySession* session = nullptr;

struct Cpu {
  double self_ms = 0;
  double server_ms = 0;
};

Cpu cpu_now(double painter_ms) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  Cpu cpu;
  cpu.self_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3 - painter_ms;
  std::ifstream in("/proc/" + std::to_string(session->pids().front()) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  cpu.server_ms = static_cast<double>(utime + stime) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return cpu;
}

double thread_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Repaints the whole root window in another colour every frame interval
// while it lives (when asked to), on a connection of its own.
class Painter {
 public:
  explicit Painter(bool paint) {
    if (paint) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  double cpu_ms() const { return cpu_ms_.load(); }

 private:
  void run(std::stop_token stop) {
    Display* d = ::XOpenDisplay(session->display().c_str());
    if (d == nullptr) return;
    const Window root = DefaultRootWindow(d);
    GC gc = ::XCreateGC(d, root, 0, nullptr);
    ::XSetSubwindowMode(d, gc, IncludeInferiors);
    auto next = std::chrono::steady_clock::now();
    for (unsigned i = 0; !stop.stop_requested(); ++i) {
      ::XSetForeground(d, gc, i % 2 ? 0x336699 : 0x996633);
      ::XFillRectangle(d, root, gc, 0, 0, 1920, 1080);
      ::XSync(d, False);
      cpu_ms_ = thread_cpu_ms();
      next += kInterval;
      std::this_thread::sleep_until(next);
    }
    ::XFreeGC(d, gc);
    ::XCloseDisplay(d);
  }

  std::atomic<double> cpu_ms_{0};
  std::jthread thread_;
};

void report(benchmark::State& state, const Cpu& before, const Cpu& after, int frames) {
  const double self = (after.self_ms - before.self_ms) / frames;
  const double server = (after.server_ms - before.server_ms) / frames;
  state.counters["self_ms_per_frame"] = self;
  state.counters["server_ms_per_frame"] = server;
  state.counters["cpu_ms_per_frame"] = self + server;
}

void BM_BareShmGetImage(benchmark::State& state) {
  const Painter painter(state.range(0) != 0);
  Display* d = ::XOpenDisplay(session->display().c_str());
  if (d == nullptr) throw std::runtime_error("cannot open the display");
  const int screen = DefaultScreen(d);
  XShmSegmentInfo shm{};
  XImage* image = ::XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &shm, 1920, 1080);
  shm.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(::shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  ::XShmAttach(d, &shm);
  ::XSync(d, False);
  ::shmctl(shm.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    const Cpu before = cpu_now(painter.cpu_ms());
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      std::this_thread::sleep_until(next);
      ::XShmGetImage(d, RootWindow(d, screen), image, 0, 0, AllPlanes);
      benchmark::DoNotOptimize(image->data[0]);
      next += kInterval;
    }
    report(state, before, cpu_now(painter.cpu_ms()), kFrames);
  }
  ::XShmDetach(d, &shm);
  ::XSync(d, False);
  image->data = nullptr;
  ::shmdt(shm.shmaddr);
  XDestroyImage(image);
  ::XCloseDisplay(d);
}

// The frame holder (or nothing) behind a counter the benchmark waits on.
class CountingHolder final : public zorvik::screen::CaptureSink {
 public:
  explicit CountingHolder(bool holds) : hold(holds) {}
  void sample(const zorvik::screen::CaptureSample& sample) override {
    if (hold) {
      frames.sample(sample);
    } else if (!sample.image || sample.image->width != 1920 || sample.image->height != 1080) {
      throw std::runtime_error("no 1920x1080 frame");
    }
    std::lock_guard lock(mu);
    ++count;
    changed.notify_all();
  }
  void stopped(const std::string& error) override { throw std::runtime_error("the stream stopped: " + error); }

  bool hold;
  zorvik::screen::RTCFrames frames;
  std::mutex mu;
  std::condition_variable changed;
  int count = 0;
};

// The stream's samples handed to the frame holder (which packs them into a
// buffer of its own), or only counted: the capture alone.
void BM_Stream(benchmark::State& state) {
  const bool hold = state.range(0) != 0;
  const Painter painter(state.range(1) != 0);
  const auto monitors = zorvik::lumbra::activeMonitors(session->display());
  if (!monitors || monitors->empty()) throw std::runtime_error("no monitor");
  auto capture = zorvik::screen::x11ScreenCapture();
  zorvik::screen::CaptureConfig config;
  config.width = 1920;
  config.height = 1080;
  config.minFrameInterval = 1.0 / 30;
  for (auto _ : state) {
    auto holder = std::make_shared<CountingHolder>(hold);
    auto stream = capture->stream({zorvik::screen::CaptureFilter::Kind::display, monitors->front().name}, config,
                                  holder);
    if (!stream) throw std::runtime_error(stream.error());
    const Cpu before = cpu_now(painter.cpu_ms());
    if (auto started = (*stream)->start(); !started) throw std::runtime_error(started.error());
    {
      std::unique_lock lock(holder->mu);
      holder->changed.wait(lock, [&] { return holder->count >= kFrames; });
    }
    (void)(*stream)->stop();
    const Cpu after = cpu_now(painter.cpu_ms());
    report(state, before, after, holder->count);
    const auto frame = holder->frames.frame();
    if (hold && (!frame || frame->width != 1920 || frame->height != 1080))
      throw std::runtime_error("no 1920x1080 frame");
  }
}

BENCHMARK(BM_BareShmGetImage)
    ->ArgName("repainted")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Stream)
    ->ArgNames({"into_frame_holder", "repainted"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto started = zorvik::testing::DisplaySession::start({.width = 1920, .height = 1080});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().render().c_str());
    return 1;
  }
  session = started->get();
  ::setenv("DISPLAY", session->display().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
