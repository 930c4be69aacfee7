// The media CPU of one screen session per delivered 1920x1080 frame: the
// agent's side (frame requests to the screen host over the socket, the
// BGRA-to-I420 conversion, the three VP8 layers and the WebRTC transport to
// the test room server on 127.0.0.1) runs the join service in a child
// process of its own, so that its CPU time excludes the room server's
// decoding, the broker and the screen host. The yardstick is gst-launch-1.0
// encoding the same three layers of the same solid 1920x1080 picture at
// 30 fps with the same encoder settings into fakesink. Runs as the test user:
// the permit refuses root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "join_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using join_testing::kJoinTopic;
using zorvik::Json;

constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 10s;
constexpr int kBaselineFrames = 300;

// User and system CPU seconds of a live process.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state … cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The agent's side: forked before any thread exists, it waits for the
// broker's URL, installs the join service and serves until its pipe closes.
[[noreturn]] void run_agent(int from_parent) {
  char url[256] = {};
  const ssize_t n = ::read(from_parent, url, sizeof url - 1);
  if (n <= 0) ::_exit(1);
  auto agent = std::make_shared<zorvik_core::transport::MqttTransport>(
      std::move(*zorvik_core::transport::MqttTransport::create(url, "agent", "", "", 30s, true, {}, 131072)));
  zorvik_core::security::SecurityPolicy policy;
  zorvik_agent::rtc::join::RtcJoinService join(join_testing::kRootTopic, agent, policy);
  (void)join.start();
  (void)agent->connect();
  char c;
  while (::read(from_parent, &c, 1) > 0) {
  }
  ::_exit(0);
}

struct Setting {
  zorvik::testing::TempDir trust;
  zorvik::testing::ScopedEnv env;
  std::optional<zorvik::testing::TestCa> ca;
  std::unique_ptr<rtc_testing::RtcTree> tree;
  pid_t agent_pid = -1;
  int to_agent = -1;
  std::unique_ptr<zorvik::testing::RoomServer> server;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker;
  std::shared_ptr<zorvik_core::transport::MqttTransport> cloud;
  std::unique_ptr<nodes_testing::SocketPeer> peer;

  Setting() {
    ca.emplace(std::move(*zorvik::testing::TestCa::create()));
    (void)zorvik::testing::write_pem(trust / "ca.pem", ca->cert_pem());
    env.set("SSL_CERT_FILE", (trust / "ca.pem").string()).set("XDG_CACHE_HOME", (trust / "cache").string());
    tree = std::make_unique<rtc_testing::RtcTree>();
    int fds[2];
    // Close-on-exec: the broker and the screen host must not hold the
    // agent's pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    agent_pid = ::fork();
    if (agent_pid == 0) {
      ::close(fds[1]);
      run_agent(fds[0]);
    }
    ::close(fds[0]);
    to_agent = fds[1];
    server = std::move(*zorvik::testing::RoomServer::start(*ca, join_testing::kSecret));
    tree->session["broker_url"] = server->url();
    tree->write_all();
    broker = std::move(*zorvik::testing::MosquittoBroker::start());
    (void)!::write(to_agent, broker->url().data(), broker->url().size());
    cloud = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(
        *zorvik_core::transport::MqttTransport::create(broker->url(), "cloud", "", "", 30s, true, {}, 131072)));
    (void)cloud->connect();
    (void)broker->wait_for_log("rtc/control/#", 30s);
    peer = std::make_unique<nodes_testing::SocketPeer>(
        nodes_testing::SocketPeer::Options{.socket = tree->socket_path(),
                                           .script = join_testing::screen_host_script(1920, 1080),
                                           .user = std::nullopt,
                                           .any_peer = false});
  }
  ~Setting() {
    ::close(to_agent);
    int status = 0;
    (void)::waitpid(agent_pid, &status, 0);
  }
};

std::uint64_t top_layer_frames(const zorvik::testing::RoomServer& server) {
  for (const auto& l : server.layers())
    if (l.width == 1920 && l.height == 1080) return l.frames;
  return 0;
}

void BM_AgentScreenSessionCpuPerFrame(benchmark::State& state) {
  Setting s;
  const Json cue = {{"action", "join"},
                    {"data",
                     {{"room_id", rtc_testing::kRoom},
                      {"token", zorvik::testing::hs256_token(join_testing::kSecret, rtc_testing::device_claims())},
                      {"url", s.server->url()}}}};
  (void)s.cloud->publish(kJoinTopic, cue.dump());
  if (!zorvik::testing::eventually([&] { return s.server->layers().size() >= 3 && top_layer_frames(*s.server) > 0; },
                                   30s)) {
    state.SkipWithError("no decoded frames");
    return;
  }
  std::this_thread::sleep_for(kWarmUp);  // past the first key frames and the ICE checks
  for (auto _ : state) {
    const double cpu0 = process_cpu(s.agent_pid);
    const std::uint64_t frames0 = top_layer_frames(*s.server);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double cpu = process_cpu(s.agent_pid) - cpu0;
    const auto frames = static_cast<double>(top_layer_frames(*s.server) - frames0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["cpu_ms_per_frame"] = frames > 0 ? 1000 * cpu / frames : 0;
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["cpu_share"] = cpu / seconds;
  }
}
BENCHMARK(BM_AgentScreenSessionCpuPerFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Three layers of a solid 1920x1080 picture at 30 fps, the agent's encoder
// settings and bit rates, as one gst-launch-1.0 process.
void BM_GstLaunchThreeLayersCpuPerFrame(benchmark::State& state) {
  const std::string enc = "vp8enc deadline=1 lag-in-frames=0 end-usage=cbr cpu-used=8 keyframe-max-dist=60";
  const std::string q = "queue max-size-buffers=1 max-size-bytes=0 max-size-time=0";
  const std::string command =
      "gst-launch-1.0 -q videotestsrc is-live=true pattern=solid-color foreground-color=0xffff0000 num-buffers=" +
      std::to_string(kBaselineFrames) +
      " ! video/x-raw,format=I420,width=1920,height=1080,framerate=30/1 ! tee name=t"
      " t. ! " +
      q + " ! " + enc +
      " target-bitrate=6000000 ! fakesink sync=false"
      " t. ! " +
      q + " ! videoscale ! video/x-raw,width=854,height=480 ! " + enc +
      " target-bitrate=800000 ! fakesink sync=false"
      " t. ! " +
      q + " ! videoscale ! video/x-raw,width=1280,height=720 ! " + enc +
      " target-bitrate=2500000 ! fakesink sync=false";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    (void)::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("gst-launch-1.0 failed");
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    state.SetIterationTime(seconds);
    state.counters["cpu_ms_per_frame"] = 1000 * cpu / kBaselineFrames;
    state.counters["frames_per_s"] = kBaselineFrames / seconds;
    state.counters["cpu_share"] = cpu / seconds;
  }
}
BENCHMARK(BM_GstLaunchThreeLayersCpuPerFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
