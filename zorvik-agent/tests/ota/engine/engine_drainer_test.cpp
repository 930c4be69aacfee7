// The outbox drainer over a real state.db and the real MQTT transport: to a
// loopback mosquitto watched by mosquitto_sub as the cloud would watch the
// report topics, and to a scripted loopback MQTT server that withholds
// acknowledgements where a test says so.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "ota/diagnostics/diagnostics.hpp"
#include "ota/engine/engine_fixture.hpp"
#include "outbox/drainer.hpp"
#include "platform/platform_host.hpp"
#include "support/log_file_capture.hpp"
#include "testing/background_process.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt_transport.hpp"

namespace {

using zorvik::testing::eventually;
using zorvik::testing::must;
using zorvik_agent::ota::engine::OtaEngine;
using zorvik_agent::ota::engine::OtaTopics;
using zorvik_agent::ota::executor::PlanReportTarget;
using namespace std::chrono_literals;

const OtaTopics kTopics = OtaTopics::under(zorvik_agent::testing::kEngineRootTopic);

// A loopback MQTT 3.1.1 server, one session at a time: it accepts CONNECT,
// SUBSCRIBE and PINGREQ, records every PUBLISH and acknowledges one only
// when the test's decision (run on the server's thread) says so.
class ScriptedBroker {
 public:
  using Decide = std::function<bool(const std::string& payload)>;

  ScriptedBroker() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "scripted broker: cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ScriptedBroker() {
    thread_ = {};
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  void decide_with(Decide decide) {
    std::lock_guard lock(mu_);
    decide_ = std::move(decide);
  }
  // The payloads of every PUBLISH received, in arrival order.
  std::vector<std::string> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      session(fd, stop);
      ::close(fd);
    }
  }

  void session(int fd, const std::stop_token& stop) {
    std::string in;
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      for (;;) {
        // Fixed header: type and flags, then the remaining length (1 to 4 bytes of 7 bits).
        std::size_t length = 0, at = 1;
        bool complete = false;
        for (int shift = 0; at < in.size() && shift <= 21; shift += 7) {
          const auto b = static_cast<unsigned char>(in[at++]);
          length |= static_cast<std::size_t>(b & 0x7f) << shift;
          if ((b & 0x80) == 0) {
            complete = true;
            break;
          }
        }
        if (!complete || in.size() < at + length) break;
        const auto first = static_cast<unsigned char>(in[0]);
        const std::string body = in.substr(at, length);
        in.erase(0, at + length);
        if (!packet(fd, first, body)) return;
      }
    }
  }

  // Answers one packet; false ends the session.
  bool packet(int fd, unsigned char first, const std::string& body) {
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
    switch (first >> 4) {
      case 1:  // CONNECT
        return send(fd, std::string("\x20\x02\x00\x00", 4));
      case 3: {  // PUBLISH
        const std::size_t topic_len = (std::size_t{u8(0)} << 8) | u8(1);
        std::size_t at = 2 + topic_len;
        std::string id;
        if (((first >> 1) & 3) != 0) {
          id = body.substr(at, 2);
          at += 2;
        }
        const std::string payload = body.substr(at);
        Decide decide;
        {
          std::lock_guard lock(mu_);
          received_.push_back(payload);
          decide = decide_;
        }
        if (!id.empty() && (!decide || decide(payload))) return send(fd, std::string("\x40\x02", 2) + id);
        return true;
      }
      case 8: {  // SUBSCRIBE: granted QoS 1 for each filter
        std::string granted;
        for (std::size_t at = 2; at + 2 <= body.size(); at += 2 + ((std::size_t{u8(at)} << 8) | u8(at + 1)) + 1)
          granted += '\x01';
        return send(fd, std::string(1, '\x90') + static_cast<char>(2 + granted.size()) + body.substr(0, 2) + granted);
      }
      case 12:  // PINGREQ
        return send(fd, std::string("\xd0\x00", 2));
      default:  // DISCONNECT and anything else ends the session
        return false;
    }
  }

  static bool send(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  Decide decide_;
  std::vector<std::string> received_;
  std::jthread thread_;
};

struct RowState {
  std::int32_t attempts = 0;
  std::string next_at;
};

// An engine whose transport is the real MQTT transport to `url()`, with a
// short confirmation timeout, and reads of its outbox as the store left it.
class DrainerTest : public zorvik_agent::testing::EngineTest {
 protected:
  virtual std::string url() const = 0;

  void SetUp() override {
    connect_mqtt(url());
    // Long enough for the scripted server's own work on a delivery, short
    // enough for a test to see several failures.
    outbox_publish_timeout_ = 1s;
    EngineTest::SetUp();
  }

  zorvik::sqlite::Database db() const {
    zorvik::sqlite::OpenOptions o;
    o.busy_timeout = 5s;
    return must(zorvik::sqlite::Database::open(zorvik_agent::ota::state::default_state_db_path(root()), o));
  }
  std::optional<RowState> row(std::int64_t id) const {
    auto conn = db();
    auto stmt = must(conn.prepare("SELECT attempts, next_at FROM ota_report_outbox WHERE id = ?1"));
    EXPECT_TRUE(stmt.bind(1, id));
    if (!must(stmt.step())) return std::nullopt;
    return RowState{must(stmt.column<std::int32_t>(0)), must(stmt.column<std::string>(1))};
  }
  std::int64_t count(const std::string& sql) const {
    auto conn = db();
    auto stmt = must(conn.prepare(sql));
    EXPECT_TRUE(must(stmt.step()));
    return must(stmt.column<std::int64_t>(0));
  }
  bool outbox_empty() const { return count("SELECT COUNT(*) FROM ota_report_outbox") == 0; }

  std::int64_t insert(const std::string& payload, const std::optional<std::string>& deployment = std::nullopt,
                      bool terminal = false, const std::string& topic = kTopics.progress) {
    return must(store_->outbox()->outbox_insert(topic, payload, store_->tenant_stamp("dev-1"), deployment, terminal));
  }
  // As if the row had failed `attempts` times and were due again now.
  void preset_attempts(std::int64_t id, std::int32_t attempts) {
    ASSERT_TRUE(store_->outbox()->outbox_mark_failed(id, attempts, "2000-01-01T00:00:00Z"));
  }
};

// The lines of `text` holding every one of `parts`.
std::vector<std::string> lines_with(const std::string& text, std::initializer_list<std::string> parts) {
  std::vector<std::string> out;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

TEST(OutboxRetryDelay, DoublesFromTwoSecondsUpTo256) {
  const std::map<std::int32_t, std::int64_t> expected = {{1, 2},   {2, 4},   {3, 8},   {4, 16},   {5, 32},  {6, 64},
                                                         {7, 128}, {8, 256}, {9, 256}, {11, 256}, {40, 256}};
  for (const auto& [n, seconds] : expected)
    EXPECT_EQ(zorvik_agent::outbox::Drainer::retry_delay(n), std::chrono::seconds(seconds)) << "n = " << n;
}

// ---- against the scripted server ----------------------------------------------

class DrainerWithheldAcks : public DrainerTest {
 protected:
  std::string url() const override { return server_.url(); }
  ScriptedBroker server_;
};

// A batch of four: the first row is confirmed and retired, the second is not
// and gets one attempt and a later next_at, and the two behind it are not
// tried in that turn. To tell that turn from later ones, the server moves the
// two back rows into the future the moment the second row arrives: a drainer
// that kept going through its batch would still send them.
TEST_F(DrainerWithheldAcks, FailedPublishReschedulesItsRowAndTheRestOfTheBatchWaits) {
  const auto p = insert(R"({"row":"P"})");
  const auto a = insert(R"({"row":"A"})");
  const auto b = insert(R"({"row":"B"})");
  const auto c = insert(R"({"row":"C"})");
  auto conn = std::make_shared<zorvik::sqlite::Database>(db());
  server_.decide_with([conn, b, c](const std::string& payload) {
    if (payload != R"({"row":"A"})") return true;
    auto moved = conn->exec("UPDATE ota_report_outbox SET next_at = '2999-01-01T00:00:00Z' WHERE id IN (" +
                            std::to_string(b) + ", " + std::to_string(c) + ")");
    EXPECT_TRUE(moved) << moved.error().render();
    return false;
  });
  const auto before = zorvik::now();
  start_outbox_drainer();

  ASSERT_TRUE(eventually([&] { return row(a) && row(a)->attempts == 1; }));
  const auto after = zorvik::now();
  EXPECT_FALSE(row(p)) << "the confirmed row is retired";
  const auto next_at = must(zorvik::parse_rfc3339(row(a)->next_at));
  EXPECT_GE(next_at, before + 2s);
  EXPECT_LE(next_at, after + 2s);

  // A later turn still delivers what is due.
  const auto d = insert(R"({"row":"D"})");
  ASSERT_TRUE(eventually([&] { return !row(d); }));
  const auto received = server_.received();
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received[0], R"({"row":"P"})");
  EXPECT_EQ(received[1], R"({"row":"A"})");
  for (const auto& payload : received) {
    EXPECT_NE(payload, R"({"row":"B"})");
    EXPECT_NE(payload, R"({"row":"C"})");
  }
  EXPECT_EQ(row(b)->attempts, 0);
  EXPECT_EQ(row(c)->attempts, 0);
}

// Rows that already failed some times fail once more: each is stored with one
// attempt more and a next_at the row's new delay ahead, and its failure is
// logged with the attempts before it. The rows are tried in id order, one a
// turn, so the shortest delay goes last, after every other row has been tried.
TEST_F(DrainerWithheldAcks, EachFailureStoresTheAttemptAndTheGrowingDelay) {
  zorvik::testing::LogFileCapture logs;
  struct Case {
    std::int32_t before;
    std::chrono::seconds delay;
  };
  const Case cases[] = {{10, 256s}, {7, 256s}, {6, 128s}, {2, 8s}, {1, 4s}, {0, 2s}};
  server_.decide_with([](const std::string&) { return false; });
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(insert(R"({"before":)" + std::to_string(c.before) + "}"));
    preset_attempts(ids.back(), c.before);
  }
  const auto started = zorvik::now();
  start_outbox_drainer();

  // Each row's state right after its failure, with when it was seen.
  std::map<std::int64_t, std::pair<RowState, zorvik::SystemTime>> failed;
  ASSERT_TRUE(eventually(
      [&] {
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (failed.contains(ids[i])) continue;
          auto r = row(ids[i]);
          if (r && r->attempts == cases[i].before + 1) failed.emplace(ids[i], std::pair(*r, zorvik::now()));
        }
        return failed.size() == ids.size();
      },
      30s));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE("attempts before: " + std::to_string(cases[i].before));
    const auto& [state, seen] = failed.at(ids[i]);
    const auto next_at = must(zorvik::parse_rfc3339(state.next_at));
    EXPECT_GE(next_at, started + cases[i].delay);
    EXPECT_LE(next_at, seen + cases[i].delay);
    const std::string payload = R"({"before":)" + std::to_string(cases[i].before) + "}";
    const std::string fields = " topic=" + kTopics.progress + " bytes=" + std::to_string(payload.size()) +
                               " attempts=" + std::to_string(cases[i].before);
    std::size_t matching = 0;
    for (const auto& line : lines_with(logs.text(), {" WARN ota::engine: outbox publish failed: publish "}))
      if (line.ends_with(fields)) ++matching;
    EXPECT_EQ(matching, 1u) << logs.text();
  }
}

// The twelfth failure gives the row up: logged at error level, deleted, and
// as for a delivered terminal report its deployment is closed; the batch
// goes on with the row behind it.
TEST_F(DrainerWithheldAcks, TwelfthFailureRetiresTheRowWithTheErrorLine) {
  zorvik::testing::LogFileCapture logs;
  const std::string lost = R"({"kind":"plan","status":"installed"})";
  const auto l = insert(lost, "d-lost", /*terminal=*/true, kTopics.success);
  preset_attempts(l, 11);
  const auto n = insert(R"({"row":"N"})");
  server_.decide_with([lost](const std::string& payload) { return payload != lost; });
  start_outbox_drainer();

  ASSERT_TRUE(eventually([&] { return !row(l) && !row(n); }));
  EXPECT_EQ(server_.received(), (std::vector<std::string>{lost, R"({"row":"N"})"}));
  EXPECT_EQ(lines_with(logs.text(), {"ERROR ota::engine: outbox row dropped: undeliverable after every attempt topic=" +
                                     kTopics.success + " bytes=" + std::to_string(lost.size()) + " attempts=12"})
                .size(),
            1u)
      << logs.text();
  EXPECT_EQ(lines_with(logs.text(), {" WARN ota::engine: outbox publish failed: ", "attempts=11"}).size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ota_deployment_closed WHERE deployment_id = 'd-lost'"), 1);
}

// ---- against mosquitto --------------------------------------------------------

class DrainerToMosquitto : public DrainerTest {
 protected:
  void SetUp() override {
    broker_ = must(zorvik::testing::MosquittoBroker::start());
    cloud_ = std::make_unique<zorvik::testing::MqttObserver>(broker_->port(), "cloud",
                                                             "zorvik/devices/dev-1/ota/report/#", observer_dir_.path());
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to cloud", 30s));
    DrainerTest::SetUp();
  }
  std::string url() const override { return broker_->url(); }

  // Each outbox row as mosquitto_sub prints it (topic, blank, payload bytes), by deployment, in id order.
  std::map<std::string, std::vector<std::string>> table_lines() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& row : outbox_rows(std::nullopt))
      out[row.deployment_id.value_or("")].push_back(row.topic + " " + row.payload);
    return out;
  }

  zorvik::testing::TempDir observer_dir_;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker_;
  std::unique_ptr<zorvik::testing::MqttObserver> cloud_;
};

// Two deployments' reports, each with its terminal report enqueued before a
// late step report: every report reaches the subscriber byte for byte, each
// deployment's in enqueue order with the terminal one last, and both
// deployments end closed.
TEST_F(DrainerToMosquitto, ReportsReachTheBrokerInEnqueueOrderTerminalLast) {
  const auto d1 = OtaEngine::session_target("d1", "1.0");
  const auto d2 = OtaEngine::session_target("d2", "2.0");
  const PlanReportTarget d1_step{"d1", "c1", "s1", "1.0", 1};
  const PlanReportTarget d2_step{"d2", "c1", "s1", "2.0", 1};
  engine_->publish_result(d1, "queued", std::nullopt, {});
  engine_->publish_result(d2, "queued", std::nullopt, {});
  engine_->enqueue_report(kTopics.progress, d1_step, "started", std::nullopt, {}, false);
  engine_->publish_result(d1_step, "succeeded", std::nullopt, {});
  engine_->publish_result(d1, "installed", std::nullopt, {});
  engine_->enqueue_report(kTopics.progress, d2_step, "started", std::nullopt, {}, false);
  engine_->publish_result(d2, "failed", "step s1 failed", {});
  engine_->publish_result(d1_step, "succeeded", "late", {});
  auto rows = table_lines();
  ASSERT_EQ(rows["d1"].size(), 5u);
  ASSERT_EQ(rows["d2"].size(), 3u);
  // Enqueue order with each terminal report (d1's fourth, d2's third) moved last.
  const std::vector<std::string> want_d1{rows["d1"][0], rows["d1"][1], rows["d1"][2], rows["d1"][4], rows["d1"][3]};
  const std::vector<std::string>& want_d2 = rows["d2"];

  start_outbox_drainer();
  ASSERT_TRUE(eventually([&] { return cloud_->lines().size() >= 8; }, 30s));
  auto of = [&](const std::vector<std::string>& want) {
    std::vector<std::string> got;
    for (const auto& line : cloud_->lines())
      if (std::find(want.begin(), want.end(), line) != want.end()) got.push_back(line);
    return got;
  };
  EXPECT_EQ(cloud_->lines().size(), 8u);
  EXPECT_EQ(of(want_d1), want_d1);
  EXPECT_EQ(of(want_d2), want_d2);
  ASSERT_TRUE(eventually([&] { return outbox_empty(); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ota_deployment_closed WHERE deployment_id IN ('d1', 'd2')"), 2);
}

// While the broker is down the transport says so and no row is tried: no
// failure is logged and no attempt counted. After the restart every waiting
// row (more than one turn's batch) reaches the broker once.
TEST_F(DrainerToMosquitto, BrokerDownSpendsNoAttemptAndEveryWaitingRowArrivesAfterRestart) {
  zorvik::testing::LogFileCapture logs;
  start_outbox_drainer();
  ASSERT_TRUE(broker_->stop());
  ASSERT_TRUE(eventually([&] { return !mqtt_->is_connected(); }));
  const auto d = OtaEngine::session_target("d-down", "1.0");
  engine_->publish_result(d, "queued", std::nullopt, {});
  for (int i = 0; i < 38; ++i) insert(R"({"row":)" + std::to_string(i) + "}");
  engine_->publish_result(d, "installed", std::nullopt, {});
  ASSERT_EQ(count("SELECT COUNT(*) FROM ota_report_outbox WHERE attempts = 0"), 40);

  const std::size_t from = broker_->log().size();
  ASSERT_TRUE(broker_->start_again());
  ASSERT_TRUE(eventually([&] { return outbox_empty(); }, 60s));
  const std::string log = broker_->log().substr(from);
  std::size_t publishes = 0;
  for (auto at = log.find("Received PUBLISH from dev-1"); at != std::string::npos;
       at = log.find("Received PUBLISH from dev-1", at + 1))
    ++publishes;
  EXPECT_EQ(publishes, 40u);
  EXPECT_TRUE(lines_with(logs.text(), {"outbox publish failed"}).empty()) << logs.text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ota_deployment_closed WHERE deployment_id = 'd-down'"), 1);
}

// Step logs are uploaded every 45 s, but every turn while a terminal report
// waits for them: a pending transcript stays while other reports pass, and
// goes out (ahead of the terminal report) as soon as the terminal report is
// queued.
TEST_F(DrainerToMosquitto, BlockedTerminalDrainsStepLogsInItsTurn) {
  zorvik_agent::ota::diagnostics::DiagnosticsOptions o;
  o.base_dir = root();
  o.report_topic = kTopics.success;
  o.store = store_;
  o.platform = zorvik_core::platform::new_host_platform(root() / "config", root() / "data", root() / "tmp");
  o.agent_version = "5.0.8";
  o.device_id = "dev-1";
  auto diagnostics = std::make_shared<zorvik_agent::ota::diagnostics::DiagnosticsService>(std::move(o));
  rebuild_engine([&](auto& d) { d.diagnostics = diagnostics; });
  ASSERT_TRUE(diagnostics->enqueue_step_log({"d-log", "c1", "s1", "failed", 1, "line one\nline two\n", 2}));
  auto spool_state = [&] {
    auto conn = db();
    auto stmt = must(conn.prepare("SELECT upload_state FROM ota_log_spool WHERE deployment_id = 'd-log'"));
    EXPECT_TRUE(must(stmt.step()));
    return must(stmt.column<std::string>(0));
  };
  start_outbox_drainer();

  // Two reports of another deployment one after the other: the turn that sent
  // the first has ended, log step included, once the second is sent.
  for (const char* status : {"queued", "started"}) {
    engine_->publish_result(OtaEngine::session_target("d-other", "1.0"), status, std::nullopt, {});
    ASSERT_TRUE(eventually([&] { return outbox_empty(); }));
  }
  EXPECT_EQ(spool_state(), "pending");

  engine_->publish_result(OtaEngine::session_target("d-log", "1.0"), "failed", "step s1 failed", {});
  ASSERT_TRUE(eventually([&] { return outbox_empty(); }));
  EXPECT_EQ(spool_state(), "uploaded");
  ASSERT_TRUE(eventually([&] { return cloud_->lines().size() >= 4; }));
  const auto lines = cloud_->lines();
  ASSERT_EQ(lines.size(), 4u);
  const auto transcript = zorvik::Json::parse(lines[2].substr(kTopics.success.size() + 1));
  EXPECT_EQ(transcript.value("kind", ""), "log");
  EXPECT_EQ(transcript.value("content", ""), "line one\nline two\n");
  const auto terminal = zorvik::Json::parse(lines[3].substr(kTopics.success.size() + 1));
  EXPECT_EQ(terminal.value("status", ""), "failed");
  EXPECT_EQ(terminal.value("deployment_id", ""), "d-log");
}

}  // namespace
