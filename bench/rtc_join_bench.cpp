// A join cue's way to the room: from the cue published on a loopback broker
// to the first frame of every layer of the screen track decoded at the room
// server, through the permit check, the room connection, the first-frame
// wait, the publish request, WebRTC's offer, answer, ICE and DTLS, and the
// three encoders. Each repetition joins once and leaves (the permit is
// withdrawn). Runs as the test user: the permit refuses root.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "join_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using join_testing::kJoinTopic;
using zorvik::Json;
namespace fs = std::filesystem;

struct Setting {
  zorvik::testing::TempDir trust;
  zorvik::testing::ScopedEnv env;
  std::unique_ptr<rtc_testing::RtcTree> tree;
  std::unique_ptr<zorvik::testing::RoomServer> server;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker;
  std::shared_ptr<zorvik_core::transport::MqttTransport> agent, cloud;
  std::unique_ptr<zorvik_agent::rtc::join::RtcJoinService> join;
  std::unique_ptr<nodes_testing::SocketPeer> peer;
  std::size_t joins = 0;

  Setting() {
    auto ca = zorvik::testing::TestCa::create();
    (void)zorvik::testing::write_pem(trust / "ca.pem", ca->cert_pem());
    env.set("SSL_CERT_FILE", (trust / "ca.pem").string()).set("XDG_CACHE_HOME", (trust / "cache").string());
    tree = std::make_unique<rtc_testing::RtcTree>();
    server = std::move(*zorvik::testing::RoomServer::start(*ca, join_testing::kSecret));
    tree->session["broker_url"] = server->url();
    tree->write_all();
    broker = std::move(*zorvik::testing::MosquittoBroker::start());
    auto client = [&](const char* id) {
      return std::make_shared<zorvik_core::transport::MqttTransport>(std::move(
          *zorvik_core::transport::MqttTransport::create(broker->url(), id, "", "", 30s, true, {}, 131072)));
    };
    agent = client("agent");
    cloud = client("cloud");
    zorvik_core::security::SecurityPolicy policy;
    join = std::make_unique<zorvik_agent::rtc::join::RtcJoinService>(join_testing::kRootTopic, agent, policy);
    (void)join->start();
    (void)agent->connect();
    (void)cloud->connect();
    (void)broker->wait_for_log("rtc/control/#", 30s);
    peer = std::make_unique<nodes_testing::SocketPeer>(nodes_testing::SocketPeer::Options{
        .socket = tree->socket_path(),
        .script = join_testing::screen_host_script(1920, 1080),
        .user = std::nullopt,
        .any_peer = false});
  }
};

void BM_JoinCueToFirstDecodedFrames(benchmark::State& state) {
  static Setting s;
  const Json cue = {{"action", "join"},
                    {"data",
                     {{"room_id", rtc_testing::kRoom},
                      {"token", zorvik::testing::hs256_token(join_testing::kSecret, rtc_testing::device_claims())},
                      {"url", s.server->url()}}}};
  for (auto _ : state) {
    const std::size_t before = s.server->layers().size();
    const auto start = std::chrono::steady_clock::now();
    (void)s.cloud->publish(kJoinTopic, cue.dump());
    const bool decoded = zorvik::testing::eventually(
        [&] {
          const auto layers = s.server->layers();
          if (layers.size() < before + 3) return false;
          for (std::size_t i = before; i < layers.size(); ++i)
            if (layers[i].frames == 0) return false;
          return true;
        },
        30s);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!decoded) state.SkipWithError("no decoded frames");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // Leave, and wait until the session is closed at the server.
    ++s.joins;
    fs::remove(s.tree->config("lumbra-rtc-session.json"));
    (void)zorvik::testing::eventually([&] { return s.server->closes() == s.joins; }, 30s);
    s.tree->write_all();
  }
}
BENCHMARK(BM_JoinCueToFirstDecodedFrames)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
