// The managed-configuration controller over a real cache file and an
// in-process transport that delivers messages to its subscribers: identity
// and request on connect, payload handling and reports, the one-slot buffer,
// pending reports and their repair, and the error codes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/json.hpp"
#include "managed_config/controller.hpp"
#include "managed_config_fixtures.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"
#include "transport/guarded_transport.hpp"
#include "transport/http_polling_transport.hpp"
#include "transport/message_json.hpp"
#include "transport/topic.hpp"

using namespace zorvik_core::managed_config;
using namespace std::chrono_literals;
using mc_fixtures::disabled_envelope;
using mc_fixtures::envelope;
using mc_fixtures::report_line;
using zorvik::Json;
namespace tr = zorvik_core::transport;
namespace fs = std::filesystem;

namespace {

// An in-process broker of one client: publishes are recorded (or refused while
// `down`), and deliver() hands a message to every matching subscription.
class LoopbackTransport final : public tr::Transport {
 public:
  std::atomic<bool> down{false};
  std::string down_error = "not connected";  // set before going down

  tr::Status connect() override {
    std::vector<tr::ConnectHandler> handlers;
    {
      std::lock_guard l(mu_);
      handlers = connect_handlers_;
    }
    for (const auto& h : handlers) (*h)();
    return {};
  }
  tr::Status close() override { return {}; }
  tr::Status unsubscribe(std::string_view) override { return {}; }
  void on_connect(tr::ConnectHandler handler) override {
    std::lock_guard l(mu_);
    connect_handlers_.push_back(std::move(handler));
  }
  void on_disconnect(tr::DisconnectHandler) override {}
  bool is_connected() const override { return !down; }
  tr::Status publish_confirmed(std::string_view topic, std::string_view payload, std::chrono::nanoseconds) override {
    return publish(topic, payload);
  }
  tr::Status publish(std::string_view topic, std::string_view payload) override {
    if (down) return zorvik::fail(down_error);
    std::lock_guard l(mu_);
    published_.emplace_back(std::string(topic), std::string(payload));
    return {};
  }
  tr::Status subscribe(std::string_view topic, tr::MessageHandler handler) override {
    std::lock_guard l(mu_);
    subs_.emplace_back(std::string(topic), std::move(handler));
    return {};
  }

  void deliver(std::string_view topic, std::string_view payload) {
    std::vector<tr::MessageHandler> matching;
    {
      std::lock_guard l(mu_);
      for (const auto& [filter, h] : subs_)
        if (zorvik_core::topic::mqtt_filter_matches(filter, topic)) matching.push_back(h);
    }
    for (const auto& h : matching) (*h)(topic, payload);
  }

  // Takes everything published so far.
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard l(mu_);
    return std::exchange(published_, {});
  }

 private:
  std::mutex mu_;
  std::vector<tr::ConnectHandler> connect_handlers_;
  std::vector<std::pair<std::string, tr::MessageHandler>> subs_;
  std::vector<std::pair<std::string, std::string>> published_;
};

const std::vector<std::string> kModules = {"sqlite-replication", "ota", "service-runtime", "rtc", "livekit-rtc"};
// Leading slash: the guarded transport places any other topic under "/" + root.
constexpr const char* kRoot = "/zorvik/devices/d1/";

class ControllerTest : public ::testing::Test {
 protected:
  zorvik::testing::TempDir tmp;
  fs::path dir = tmp / "config";
  std::shared_ptr<LoopbackTransport> loop = std::make_shared<LoopbackTransport>();
  std::shared_ptr<WakeChannel> wake = std::make_shared<WakeChannel>();

  // A controller as start-up builds it: the runtime's guarded transport over
  // the loopback, the reopened cache, and `period` between repairs.
  std::unique_ptr<ManagedConfigController> make(ConfigurationMode mode = ConfigurationMode::waiting,
                                                std::chrono::nanoseconds period = 1h) {
    auto cache = ConfigCache::open(dir, mode);
    if (!cache) throw std::runtime_error(cache.error().render());
    auto guarded = std::make_shared<tr::GuardedTransport>(tr::GuardedTransport(loop, 0).with_root_topic(kRoot));
    auto c = std::make_unique<ManagedConfigController>(
        guarded, std::move(*cache), wake,
        ManagedConfigController::Settings{kRoot, "5.0.8", "darwin", kModules, std::chrono::steady_clock::now(),
                                          period});
    if (auto st = c->install(); !st) throw std::runtime_error(st.error().render());
    return c;
  }

  // Delivers an envelope and lets the controller handle it.
  NextOutcome deliver(ManagedConfigController& c, const std::string& payload) {
    loop->deliver("/zorvik/devices/d1/config/desired", payload);
    auto r = c.next_timeout(5s);
    if (!r) throw std::runtime_error(r.error().render());
    return *r;
  }

  // The one report published since the last call, as sent.
  std::string one_raw() {
    auto msgs = loop->take();
    if (msgs.size() != 1) throw std::runtime_error("expected one publish, got " + std::to_string(msgs.size()));
    EXPECT_EQ(msgs[0].first, "/zorvik/devices/d1/config/reported");
    return msgs[0].second;
  }
  Json one_report() { return Json::parse(one_raw()); }
};

TEST_F(ControllerTest, ConnectSendsIdentityThenRequest) {
  auto c = make(ConfigurationMode::waiting);
  EXPECT_EQ(c->desired_topic(), "/zorvik/devices/d1/config/desired");
  ASSERT_TRUE(loop->connect());
  auto msgs = loop->take();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].first, "/zorvik/devices/d1/config/reported");
  EXPECT_EQ(msgs[0].second, report_line(0, "", "waiting_for_config"));
  EXPECT_EQ(msgs[1].first, "/zorvik/devices/d1/config/request");
  EXPECT_EQ(msgs[1].second,
            R"({"format_version":1,"generation":0,"content_hash":"","agent_version":"5.0.8","platform":"darwin",)"
            R"("modules":["livekit-rtc","ota","rtc","service-runtime","sqlite-replication"],)"
            R"("config_schema_version":1,"configuration_mode":"waiting"})");

  // Every reconnection repeats it; once an envelope is known, no request.
  ASSERT_EQ(deliver(*c, envelope(3).to_json()), NextOutcome::new_candidate);
  loop->take();
  ASSERT_TRUE(loop->connect());
  msgs = loop->take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].second, report_line(3, envelope(3).content_hash, "waiting_for_config"));
}

TEST_F(ControllerTest, ManagedDeviceWithNothingKnownOnlyRequests) {
  fs::create_directories(dir);
  mc_fixtures::sqlite3_cli(dir / kCacheFileName,
                           "CREATE TABLE managed_config (id INTEGER PRIMARY KEY CHECK(id=1), mode TEXT NOT NULL, "
                           "candidate TEXT, healthy TEXT, attempting INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL "
                           "DEFAULT ''); INSERT INTO managed_config(id,mode) VALUES(1,'managed');");
  auto c = make();
  ASSERT_TRUE(loop->connect());
  auto msgs = loop->take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first, "/zorvik/devices/d1/config/request");
  EXPECT_EQ(Json::parse(msgs[0].second)["configuration_mode"], "managed");
}

TEST_F(ControllerTest, IdentityReportByStatus) {
  auto healthy = envelope(4), latest = envelope(6), off = disabled_envelope(6);
  struct Case {
    const char* what;
    ControllerStatus status;
    std::optional<ConfigReport> report;
  } cases[] = {
      {"healthy wins",
       {"some error", healthy, latest, true, ConfigurationMode::managed},
       ConfigReport{1, 4, healthy.content_hash, ReportState::applied, "", "", {}, ConfigurationMode::managed}},
      {"managed, nothing known", {"", {}, {}, false, ConfigurationMode::managed}, std::nullopt},
      {"legacy, nothing known",
       {"", {}, {}, false, ConfigurationMode::legacy},
       ConfigReport{1, 0, "", ReportState::waiting_for_config, "", "", {}, ConfigurationMode::legacy}},
      {"latest failed",
       {"start sqlite-replication: x", {}, latest, false, ConfigurationMode::legacy},
       ConfigReport{1,
                    6,
                    latest.content_hash,
                    ReportState::failed,
                    "start sqlite-replication: x",
                    "module.start_failed.sqlite_replication",
                    {},
                    ConfigurationMode::legacy}},
      {"latest disabled, pending",
       {"", {}, off, true, ConfigurationMode::waiting},
       ConfigReport{1, 6, off.content_hash, ReportState::waiting_for_config, "", "", {}, ConfigurationMode::waiting}},
      {"latest disabled, done",
       {"", {}, off, false, ConfigurationMode::waiting},
       ConfigReport{1, 6, off.content_hash, ReportState::applied, "", "", {}, ConfigurationMode::waiting}},
      {"latest pending",
       {"", {}, latest, true, ConfigurationMode::legacy},
       ConfigReport{1, 6, latest.content_hash, ReportState::waiting_for_config, "", "", {}, ConfigurationMode::legacy}},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_report(c.status), c.report) << c.what;
}

TEST_F(ControllerTest, CandidateDiscardedAtStartIsReportedOnceItIsDelivered) {
  const std::string discarded =
      report_line(2, envelope(2).content_hash, "failed", "candidate failed before healthy promotion", "managed");
  const std::string identity = report_line(1, envelope(1).content_hash, "applied", "", "managed");
  {
    auto cache = ConfigCache::open(dir, ConfigurationMode::legacy);
    ASSERT_TRUE(cache && cache->receive(envelope(1)) && cache->promote_healthy() && cache->receive(envelope(2)));
  }
  // A process died while trying generation 2; start-up opens the cache once, then again for the controller.
  mc_fixtures::sqlite3_cli(dir / kCacheFileName, "UPDATE managed_config SET attempting=1;");
  ASSERT_TRUE(ConfigCache::open(dir, ConfigurationMode::legacy));
  auto c = make(ConfigurationMode::legacy);

  // Not taken by the broker: it stays for the next connection.
  loop->down = true;
  ASSERT_TRUE(loop->connect());
  loop->down = false;
  ASSERT_TRUE(loop->connect());
  auto msgs = loop->take();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].second, identity);
  EXPECT_EQ(msgs[1].second, discarded);
  EXPECT_EQ(msgs[1].first, "/zorvik/devices/d1/config/reported");
  ASSERT_TRUE(loop->connect());
  EXPECT_EQ(one_raw(), identity);

  // The owner's next turn forgets it for good; a later start stays silent.
  const auto stored = [&] {
    return mc_fixtures::sqlite3_cli(dir / kCacheFileName, "SELECT discarded_generation FROM managed_config;");
  };
  EXPECT_EQ(stored(), "2\n");
  EXPECT_EQ(c->next_timeout(0s).value(), NextOutcome::timed_out);
  EXPECT_EQ(stored(), "\n");
  c.reset();
  loop = std::make_shared<LoopbackTransport>();
  c = make(ConfigurationMode::legacy);
  ASSERT_TRUE(loop->connect());
  EXPECT_EQ(one_raw(), identity);
}

TEST_F(ControllerTest, DiscardedCandidateAlreadyNamedByTheIdentityIsNotRepeated) {
  {
    auto cache = ConfigCache::open(dir, ConfigurationMode::waiting);
    ASSERT_TRUE(cache && cache->receive(envelope(2)));
  }
  mc_fixtures::sqlite3_cli(dir / kCacheFileName, "UPDATE managed_config SET attempting=1;");
  auto c = make(ConfigurationMode::waiting);
  ASSERT_TRUE(loop->connect());
  // With nothing healthy the identity report is that failure already.
  EXPECT_EQ(one_raw(),
            report_line(2, envelope(2).content_hash, "failed", "candidate failed before healthy promotion", "waiting"));
  EXPECT_EQ(c->next_timeout(0s).value(), NextOutcome::timed_out);
  EXPECT_EQ(mc_fixtures::sqlite3_cli(dir / kCacheFileName, "SELECT discarded_generation IS NULL FROM managed_config;"),
            "1\n");
}

TEST(RejectedHealthyReport, FailsTheHealthyConfigurationWithItsValidationCode) {
  auto healthy = envelope(4);
  struct Case {
    std::string error;
    ConfigurationMode mode;
    std::string code;
  } cases[] = {
      {"decode profile section rtc: field api_key: missing", ConfigurationMode::managed, "config.invalid.rtc.api_key"},
      {R"(managed profile section "probe" is unsupported)", ConfigurationMode::legacy, "config.invalid"},
      // A text that reads like a module start failure keeps that code.
      {"start ota: boom", ConfigurationMode::managed, "module.start_failed.ota"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejected_healthy_report(healthy, c.error, c.mode),
              (ConfigReport{1, 4, healthy.content_hash, ReportState::failed, c.error, c.code, {}, c.mode}))
        << c.error;
  }
  auto wire = rejected_healthy_report(healthy, R"(section "x": bad)", ConfigurationMode::managed).to_json();
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, R"({"format_version":1,"generation":4,"content_hash":")" + healthy.content_hash +
                       R"(","state":"failed","error":"section \"x\": bad","error_code":"config.invalid",)"
                       R"("details":[],"configuration_mode":"managed"})");
}

TEST_F(ControllerTest, PayloadsAreReportedByWhatBecameOfThem) {
  auto c = make();
  auto g5 = envelope(5);

  // Undecodable: generation 0, no hash, no code, cache untouched.
  EXPECT_EQ(deliver(*c, "{\"format_version\":1"), NextOutcome::handled);
  auto r = one_report();
  EXPECT_EQ(r["generation"], 0);
  EXPECT_EQ(r["content_hash"], "");
  EXPECT_EQ(r["state"], "failed");
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("decode desired configuration: ")) << r;
  EXPECT_FALSE(r.contains("error_code"));
  EXPECT_FALSE(c->cache().latest());

  // A digest that does not match the profile bytes.
  auto wrong = g5;
  wrong.profile_json = R"({"name": "managed"})";
  EXPECT_EQ(deliver(*c, wrong.to_json()), NextOutcome::handled);
  EXPECT_EQ(one_raw(), report_line(0, "", "failed", "content_hash does not match exact wire bytes"));

  EXPECT_EQ(deliver(*c, g5.to_json()), NextOutcome::new_candidate);
  EXPECT_EQ(one_raw(), report_line(5, g5.content_hash, "received"));
  EXPECT_EQ(c->status().latest, g5);
  EXPECT_TRUE(c->status().candidate_present);

  // The same envelope again: still pending, never a second candidate.
  EXPECT_EQ(deliver(*c, g5.to_json()), NextOutcome::handled);
  EXPECT_EQ(one_report()["state"], "received");

  // Older: ignored without a report.
  EXPECT_EQ(deliver(*c, envelope(4).to_json()), NextOutcome::handled);
  EXPECT_TRUE(loop->take().empty());

  // Same generation, other content.
  auto changed = envelope(5, R"({"name":"changed"})");
  EXPECT_EQ(deliver(*c, changed.to_json()), NextOutcome::handled);
  EXPECT_EQ(one_raw(),
            report_line(5, changed.content_hash, "failed", "configuration identity changed at the same generation"));

  // Promoted: the repeat reports applied, in the mode the promotion set.
  ASSERT_TRUE(c->promote_and_report_applied(5, g5.content_hash, {}));
  EXPECT_EQ(one_raw(), report_line(5, g5.content_hash, "applied", "", "managed"));
  EXPECT_EQ(deliver(*c, g5.to_json()), NextOutcome::handled);
  EXPECT_EQ(one_report()["state"], "applied");

  // Rejected: the repeat reports the stored failure and does not retry it.
  auto g6 = envelope(6);
  EXPECT_EQ(deliver(*c, g6.to_json()), NextOutcome::new_candidate);
  loop->take();
  ASSERT_TRUE(c->mark_candidate_failed("start ota: port busy\nmore"));
  EXPECT_EQ(c->status().error, "start ota: port busy");
  EXPECT_FALSE(c->status().candidate_present);
  EXPECT_EQ(deliver(*c, g6.to_json()), NextOutcome::handled);
  EXPECT_EQ(one_raw(), report_line(6, g6.content_hash, "failed", "start ota: port busy", "managed"));
  EXPECT_FALSE(c->cache().candidate());

  // A reconnection now reports the healthy envelope.
  ASSERT_TRUE(loop->connect());
  EXPECT_EQ(one_raw(), report_line(5, g5.content_hash, "applied", "", "managed"));
}

TEST_F(ControllerTest, BurstCollapsesToTheNewestPayload) {
  auto c = make();
  loop->deliver("/zorvik/devices/d1/config/desired", envelope(1).to_json());
  loop->deliver("/zorvik/devices/d1/config/desired", envelope(2).to_json());
  ASSERT_EQ(c->next_timeout(5s).value(), NextOutcome::new_candidate);
  EXPECT_EQ(one_report()["generation"], 2);
  EXPECT_EQ(c->cache().candidate(), envelope(2));
  EXPECT_EQ(c->next_timeout(10ms).value(), NextOutcome::timed_out);

  // Delivered on another thread while the owner waits.
  std::thread delivery([&] {
    std::this_thread::sleep_for(20ms);
    loop->deliver("/zorvik/devices/d1/config/desired", envelope(3).to_json());
  });
  auto woke = c->next_timeout(30s);
  delivery.join();
  EXPECT_EQ(woke.value(), NextOutcome::new_candidate);
  EXPECT_EQ(one_report()["generation"], 3);

  wake->close();
  auto stopped = c->next_timeout(10ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().render(), "managed configuration receiver stopped");
}

TEST_F(ControllerTest, FailedReportsArePendingUntilTheRepairSendsThem) {
  auto c = make(ConfigurationMode::waiting, 0s);  // every turn repairs
  EXPECT_EQ(c->next_timeout(0s).value(), NextOutcome::timed_out);
  // Nothing known: the repair asks again.
  ASSERT_EQ(loop->take().at(0).first, "/zorvik/devices/d1/config/request");

  ASSERT_EQ(deliver(*c, envelope(1).to_json()), NextOutcome::new_candidate);
  loop->take();
  loop->down = true;
  ASSERT_TRUE(c->publish_report(1, envelope(1).content_hash, ReportState::applying, "", {}));
  EXPECT_EQ(c->next_timeout(0s).value(), NextOutcome::timed_out);  // retry fails too, stays pending
  EXPECT_TRUE(loop->take().empty());

  loop->down = false;
  EXPECT_EQ(c->next_timeout(0s).value(), NextOutcome::timed_out);
  EXPECT_EQ(one_report()["state"], "applying");
  EXPECT_EQ(c->next_timeout(0s).value(), NextOutcome::timed_out);
  EXPECT_TRUE(loop->take().empty()) << "sent once, then cleared";

  // A newer report published in between clears the older pending one.
  loop->down = true;
  ASSERT_TRUE(c->publish_report(1, envelope(1).content_hash, ReportState::applying, "", {}));
  loop->down = false;
  ASSERT_TRUE(c->publish_report(1, envelope(1).content_hash, ReportState::restart_pending, "", {}));
  loop->take();
  EXPECT_EQ(c->next_timeout(0s).value(), NextOutcome::timed_out);
  EXPECT_TRUE(loop->take().empty());
}

// A flood of envelopes while every report is refused writes the same warning
// at most once a second, not once per envelope.
TEST_F(ControllerTest, FloodOfRefusedReportsWarnsOnceASecond) {
  auto c = make();
  loop->down_error = "publish /zorvik/devices/d1/config/reported: request queue full";
  loop->down = true;
  const std::string warning = "managed config report publish failed; reconnect/repair will retry: " + loop->down_error;
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(deliver(*c, "not an envelope"), NextOutcome::handled);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  auto err = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (auto at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) ++lines;
  EXPECT_GE(lines, 1u) << err;
  EXPECT_LE(lines, 1 + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()))
      << err;
}

TEST_F(ControllerTest, RepairWaitsForItsPeriod) {
  auto c = make(ConfigurationMode::waiting, 1h);
  EXPECT_EQ(c->next_timeout(0s).value(), NextOutcome::timed_out);
  EXPECT_TRUE(loop->take().empty());

  EXPECT_EQ(repair_period("5.0.8", ""), 275s);  // 249 % 61 = 5
  EXPECT_EQ(repair_period("5.0.8", "a"), 270s + std::chrono::seconds((249 + 97) % 61));
  for (const char* root : {"", "zorvik/devices/d1", "x/y/z/very/long/root/topic/of/some/device/0123456789"}) {
    auto p = repair_period("5.0.8", root);
    EXPECT_GE(p, 270s);
    EXPECT_LE(p, 330s);
  }
}

TEST(PendingReports, NewestSequenceWins) {
  ConfigReport a, b;
  b.state = ReportState::failed;
  std::optional<PendingReport> pending;
  overwrite_pending_on_failure(pending, 5, a);
  overwrite_pending_on_failure(pending, 3, b);  // older than the pending one: dropped
  EXPECT_EQ(pending->sequence, 5u);
  overwrite_pending_on_failure(pending, 7, b);
  EXPECT_EQ(pending->report, b);
  supersede_pending_on_success(pending, 6);  // older success leaves the newer failure
  EXPECT_TRUE(pending);
  supersede_pending_on_success(pending, 7);
  EXPECT_FALSE(pending);
}

TEST(ErrorCodes, ClassifiedByPhaseAndText) {
  struct Case {
    const char* phase;
    std::string text;
    std::string code;
  } cases[] = {
      {"", "start sqlite-replication: x", "module.start_failed.sqlite_replication"},
      {"health", "start  ota : boom", "module.start_failed.ota"},
      {"validate", "start : nothing named", "config.invalid"},
      {"start", "startup: x", ""},
      {"health", "anything", "health.failed"},
      {"restart", "exec failed", "restart.failed"},
      {"", "apply failed", ""},
      {"validate", "load profile: decode profile section rtc: field api_key: missing", "config.invalid.rtc.api_key"},
      {"validate", "decode profile section service-runtime:  field max-restarts",
       "config.invalid.service_runtime.max_restarts"},
      {"validate", "decode profile section rtc: missing field", "config.invalid"},
      {"validate", "rtc.api_key: must not be empty", "config.invalid.rtc.api_key"},
      {"validate", "rtc.api-key must be set", "config.invalid"},
      {"validate", "Rtc.api_key must be set", "config.invalid"},
      {"validate", "rtc must be set", "config.invalid"},
      {"validate", "inventory.push_interval.extra is wrong", "config.invalid"},
      {"validate", "decode profile section " + std::string(60, 's') + ": field f: x",
       ("config.invalid." + std::string(60, 's')).substr(0, 64)},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_code(c.phase, c.text), c.code) << c.phase << " / " << c.text;
  EXPECT_EQ(build_field_code("Web-RTC", "Key.2"), "config.invalid.eb_.ey.2");
}

TEST_F(ControllerTest, CodesOutsideThePatternAreLeftOut) {
  auto c = make();
  struct Case {
    std::string code;
    bool kept;
  } cases[] = {
      {"module.start_failed.sqlite_replication", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"9lives", false},
      {"config.invalid.Rtc", false},
      {"module.start_failed.Foo Bar", false},
      {"", false},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->publish_report_with_code(2, "h", ReportState::failed, "x\ny", k.code, {}));
    auto r = one_report();
    EXPECT_EQ(r["error"], "x");
    if (k.kept)
      EXPECT_EQ(r["error_code"], k.code);
    else
      EXPECT_FALSE(r.contains("error_code")) << k.code;
  }

  ConfigDetail d{"main", "orders", DetailState::snapshotting, "", ""};
  ConfigDetail e{"main", "items", DetailState::failed, "gone", "source.missing"};
  ASSERT_TRUE(c->publish_report(2, "h", ReportState::applying, "", {d, e}));
  auto msgs = loop->take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].second,
            R"({"format_version":1,"generation":2,"content_hash":"h","state":"applying","error":"","details":[)"
            R"({"source_alias":"main","source_table":"orders","state":"snapshotting","error":""},)"
            R"({"source_alias":"main","source_table":"items","state":"failed","error":"gone",)"
            R"("error_code":"source.missing"}],"configuration_mode":"waiting"})");
}

}  // namespace

namespace {

// The cloud side of the HTTP polling transport on loopback: it answers the
// probe, records every published message (or refuses while `refuse`), and
// hands queued messages to the next poll.
struct LoopbackCloud {
  std::unique_ptr<zorvik::testing::HttpsServer> server;
  std::mutex mu;
  std::vector<tr::TransportMessage> inbound, outbound;
  std::atomic<bool> refuse{false};

  LoopbackCloud() {
    auto s = zorvik::testing::HttpsServer::start({.tls = false});
    if (!s) throw std::runtime_error(s.error().render());
    server = std::move(*s);
    server->handle("GET", "/api/devices/d1/outbound", [](const auto&) { return zorvik::testing::HttpResponse{}; });
    server->handle("POST", "/api/devices/d1/outbound", [this](const zorvik::testing::HttpRequest& r) {
      if (refuse) return zorvik::testing::HttpResponse{.status = 503, .body = ""};
      auto m = tr::message_from_json(r.body);
      std::lock_guard l(mu);
      if (m) outbound.push_back(*m);
      return zorvik::testing::HttpResponse{.status = m ? 200 : 400, .body = ""};
    });
    server->handle("GET", "/api/devices/d1/inbound", [this](const auto&) {
      std::lock_guard l(mu);
      return zorvik::testing::HttpResponse{200, tr::messages_to_json(std::exchange(inbound, {})), "application/json"};
    });
  }

  void send(const std::string& topic, const std::string& payload) {
    std::lock_guard l(mu);
    inbound.push_back({topic, payload, 1});
  }
  std::vector<tr::TransportMessage> received() {
    std::lock_guard l(mu);
    return std::exchange(outbound, {});
  }
};

// Turns of the run loop until a candidate or handled payload, as the agent would.
NextOutcome turn_until_handled(ManagedConfigController& c) {
  for (int i = 0; i < 200; ++i) {
    auto r = c.next_timeout(250ms);
    if (!r) throw std::runtime_error(r.error().render());
    if (*r != NextOutcome::timed_out) return *r;
  }
  throw std::runtime_error("no payload arrived");
}

TEST(ControllerOverHttpPolling, ExchangeWithTheCloudOnLoopback) {
  LoopbackCloud cloud;
  zorvik::testing::TempDir tmp;
  auto http = tr::HttpPollingTransport::create("d1", cloud.server->base_url(), 20ms, 5s);
  ASSERT_TRUE(http) << http.error().render();
  std::shared_ptr<tr::Transport> inner(std::move(*http));
  auto guarded = std::make_shared<tr::GuardedTransport>(tr::GuardedTransport(inner, 0).with_root_topic(kRoot));
  auto cache = ConfigCache::open(tmp / "config", ConfigurationMode::waiting);
  ASSERT_TRUE(cache);
  ManagedConfigController c(guarded, std::move(*cache), std::make_shared<WakeChannel>(),
                            {kRoot, "5.0.8", "darwin", kModules, std::chrono::steady_clock::now(), 0s});
  ASSERT_TRUE(c.install());
  ASSERT_TRUE(guarded->connect());

  // On connect: the identity report, then the request.
  auto sent = cloud.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, "/zorvik/devices/d1/config/reported");
  EXPECT_EQ(Json::parse(sent[0].payload)["state"], "waiting_for_config");
  EXPECT_EQ(sent[1].topic, "/zorvik/devices/d1/config/request");
  auto request = Json::parse(sent[1].payload);
  EXPECT_EQ(request["modules"], Json({"livekit-rtc", "ota", "rtc", "service-runtime", "sqlite-replication"}));
  EXPECT_EQ(request["platform"], "darwin");

  // A digest that does not match: failed, the envelope's own error, no code.
  auto wrong = envelope(2);
  wrong.content_hash = envelope(3, R"({"name":"other"})").content_hash;
  cloud.send("/zorvik/devices/d1/config/desired", wrong.to_json());
  EXPECT_EQ(turn_until_handled(c), NextOutcome::handled);
  sent = cloud.received();
  ASSERT_FALSE(sent.empty());
  auto failed = Json::parse(sent.back().payload);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"], "content_hash does not match exact wire bytes");
  EXPECT_FALSE(failed.contains("error_code"));

  // A valid envelope is received while the cloud refuses reports; the repair
  // sends it once the cloud takes reports again.
  cloud.refuse = true;
  cloud.send("/zorvik/devices/d1/config/desired", envelope(2).to_json());
  EXPECT_EQ(turn_until_handled(c), NextOutcome::new_candidate);
  EXPECT_TRUE(cloud.received().empty());
  cloud.refuse = false;
  ASSERT_EQ(c.next_timeout(0s).value(), NextOutcome::timed_out);
  sent = cloud.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, report_line(2, envelope(2).content_hash, "received"));
  ASSERT_TRUE(guarded->close());
}

}  // namespace
