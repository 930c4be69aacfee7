// Plan reports: the report object's bytes, the message cut, the event and
// the outbox row each report becomes, the terminal rule, the executor's
// reporter routes, and the artefact-URL client's requests and waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "ota/engine/engine_fixture.hpp"
#include "ota/engine/reports.hpp"
#include "ota/executor/plan_executor.hpp"
#include "support/log_file_capture.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace {

using zorvik::Json;
using zorvik::testing::eventually;
using zorvik::testing::LogFileCapture;
using zorvik::testing::must;
using zorvik_agent::ota::engine::build_report_object;
using zorvik_agent::ota::engine::cut_report_message;
using zorvik_agent::ota::engine::EngineArtifactUrlClient;
using zorvik_agent::ota::engine::EnginePlanReporter;
using zorvik_agent::ota::engine::OtaEngine;
using zorvik_agent::ota::executor::PlanReportExtra;
using zorvik_agent::ota::executor::PlanReportTarget;
using zorvik_agent::ota::state::OutboxRow;
using namespace std::chrono_literals;

const std::string kEllipsis = "\u2026";

PlanReportTarget step_target(std::string deployment, std::string step, std::int32_t attempt) {
  return PlanReportTarget{deployment, "c1", std::move(step), "1.2.0", attempt};
}

class EngineReports : public zorvik_agent::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine_->events().subscribe(
        "ota.status", std::make_shared<const std::function<void(std::string, Json)>>([this](std::string, Json value) {
          std::lock_guard lock(events_mu_);
          events_.push_back(std::move(value));
        }));
  }

  std::vector<Json> events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  std::vector<OutboxRow> outbox() { return must(store_->outbox()->outbox_drain_due(1000)); }

  std::mutex events_mu_;
  std::vector<Json> events_;
};

TEST(ReportObject, MembersInByteOrderOfTheirNames) {
  EXPECT_EQ(build_report_object(OtaEngine::session_target("d1", "rel-1"), "installed", std::nullopt, {}).dump(),
            R"({"attempt":1,"component_id":"d1","deployment_id":"d1","kind":"plan","status":"installed",)"
            R"("version":"rel-1"})");

  PlanReportExtra every;
  every.failure_class = "transient";
  every.error_code = "E42";
  every.stdout_tail = "out";
  every.stderr_tail = "err";
  every.reason = "why";
  every.next_window_open_at = "2026-02-01T02:00:00Z";
  every.scheduled_at = "2026-02-01T03:00:00Z";
  every.exit_code = 3;
  every.progress = 40;
  EXPECT_EQ(build_report_object(step_target("d1", "s1", 2), "failed", std::string("boom"), every).dump(),
            R"({"attempt":2,"component_id":"c1","deployment_id":"d1","error":"boom","error_code":"E42",)"
            R"("exit_code":3,"failure_class":"transient","kind":"plan","next_window_open_at":"2026-02-01T02:00:00Z",)"
            R"("progress":40,"reason":"why","request_id":"ota:d1:s1:2","scheduled_at":"2026-02-01T03:00:00Z",)"
            R"("status":"failed","stderr_tail":"err","stdout_tail":"out","step_id":"s1","version":"1.2.0"})");
}

TEST(ReportObject, LongMessagesKeepTheirLast2047BytesFromACharacterBoundary) {
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"at the limit", std::string(2048, 'a'), std::string(2048, 'a')},
      {"one over", "x" + std::string(2048, 'a'), kEllipsis + std::string(2047, 'a')},
      {"5000 bytes", std::string(2953, 'x') + std::string(2047, 'b'), kEllipsis + std::string(2047, 'b')},
      {"cut on a lead byte", std::string(100, 'a') + euro + std::string(2044, 'b'),
       kEllipsis + euro + std::string(2044, 'b')},
      {"cut on the second byte", std::string(100, 'a') + euro + std::string(2045, 'b'),
       kEllipsis + std::string(2045, 'b')},
      {"cut on the third byte", std::string(100, 'a') + euro + std::string(2046, 'b'),
       kEllipsis + std::string(2046, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_report_message(c.message), c.expected);
    // The cut text is what the report carries, and it still serialises.
    auto object = build_report_object(OtaEngine::session_target("d1", "r"), "failed", c.message, {});
    EXPECT_EQ(object.at("error").get<std::string>(), c.expected);
    EXPECT_NO_THROW((void)object.dump());
  }
}

TEST_F(EngineReports, EachReportIsAnnouncedAndQueuedTerminalOnlyForASessionOutcome) {
  struct Case {
    PlanReportTarget target;
    const char* status;
    bool terminal;
  };
  const Case cases[] = {
      {OtaEngine::session_target("d-inst", "r"), "installed", true},
      {OtaEngine::session_target("d-fail", "r"), "failed", true},
      {OtaEngine::session_target("d-rb", "r"), "rolled-back", true},
      {OtaEngine::session_target("d-canc", "r"), "cancelled", true},
      {OtaEngine::session_target("d-rej", "r"), "rejected", false},
      {PlanReportTarget{"d-comp", "d-comp", std::nullopt, "", 1}, "installed", true},
      {PlanReportTarget{"d-other", "c1", std::nullopt, "", 1}, "installed", false},
      {PlanReportTarget{"d-step", "d-step", std::string("s1"), "", 1}, "failed", false},
      {OtaEngine::legacy_report_target("firmware", "2.0"), "rolled-back", false},
  };
  for (const auto& c : cases) engine_->publish_result(c.target, c.status, std::string("m"), {});

  const auto rows = outbox();
  const auto announced = events();
  ASSERT_EQ(rows.size(), std::size(cases));
  ASSERT_EQ(announced.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.target.deployment_id);
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const OutboxRow& r) { return r.deployment_id == c.target.deployment_id; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->terminal, c.terminal);
    EXPECT_EQ(row->topic, engine_->topics().success);
    EXPECT_EQ(row->device_id, "dev-1");
    EXPECT_EQ(row->payload, build_report_object(c.target, c.status, std::string("m"), {}).dump());
    EXPECT_EQ(announced[i], Json::parse(row->payload));
  }
}

TEST_F(EngineReports, ReporterRoutesByStatusAndKind) {
  EnginePlanReporter reporter(*engine_);
  PlanReportExtra extra;
  extra.exit_code = 3;
  extra.stderr_tail = "bad";

  struct Case {
    const char* name;
    std::function<void()> call;
    std::optional<std::string> topic;  // none: nothing reported
    std::string payload;
    bool terminal;
  };
  const std::string progress = engine_->topics().progress;
  const std::string success = engine_->topics().success;
  const Case cases[] = {
      {"step log", [&] { reporter.report_step(step_target("d-log", "s1", 1), "log", std::string("line"), extra); },
       std::nullopt, "", false},
      {"step started drops message and extras",
       [&] { reporter.report_step(step_target("d-start", "s1", 1), "started", std::string("go"), extra); }, progress,
       R"({"attempt":1,"component_id":"c1","deployment_id":"d-start","kind":"plan","request_id":"ota:d-start:s1:1",)"
       R"("status":"started","step_id":"s1","version":"1.2.0"})",
       false},
      {"step awaiting input",
       [&] { reporter.report_step(step_target("d-wait", "s1", 1), "awaiting-input", std::string("?"), extra); },
       progress,
       R"({"attempt":1,"component_id":"c1","deployment_id":"d-wait","kind":"plan","request_id":"ota:d-wait:s1:1",)"
       R"("status":"awaiting-input","step_id":"s1","version":"1.2.0"})",
       false},
      {"step failed on attempt 2",
       [&] { reporter.report_step(step_target("d-fail", "s1", 2), "failed", std::string("exit 3"), extra); }, success,
       R"({"attempt":2,"component_id":"c1","deployment_id":"d-fail","error":"exit 3","exit_code":3,"kind":"plan",)"
       R"("request_id":"ota:d-fail:s1:2","status":"failed","stderr_tail":"bad","step_id":"s1","version":"1.2.0"})",
       false},
      {"component progress", [&] { reporter.report_component("d-cp", "c1", "in_progress", std::nullopt); }, progress,
       R"({"attempt":1,"component_id":"c1","deployment_id":"d-cp","kind":"plan","status":"in_progress","version":""})",
       false},
      {"component result", [&] { reporter.report_component("d-cr", "c1", "installed", std::string("ok")); }, success,
       R"({"attempt":1,"component_id":"c1","deployment_id":"d-cr","error":"ok","kind":"plan","status":"installed",)"
       R"("version":""})",
       false},
      {"component named as its deployment",
       [&] { reporter.report_component("d-cd", "d-cd", "installed", std::string("ok")); }, success,
       R"({"attempt":1,"component_id":"d-cd","deployment_id":"d-cd","error":"ok","kind":"plan","status":"installed",)"
       R"("version":""})",
       true},
      {"session outcome", [&] { reporter.report_session("d-s", "rel-4", "installed", std::nullopt); }, success,
       R"({"attempt":1,"component_id":"d-s","deployment_id":"d-s","kind":"plan","status":"installed","version":"rel-4"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t last_id = 0;
    for (const auto& row : outbox()) last_id = std::max(last_id, row.id);
    const auto events_before = events().size();
    c.call();
    std::vector<OutboxRow> added;
    for (const auto& row : outbox())
      if (row.id > last_id) added.push_back(row);
    if (!c.topic) {
      EXPECT_TRUE(added.empty());
      EXPECT_EQ(events().size(), events_before);
      continue;
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].topic, *c.topic);
    EXPECT_EQ(added[0].payload, c.payload);
    EXPECT_EQ(added[0].terminal, c.terminal);
    ASSERT_EQ(events().size(), events_before + 1);
    EXPECT_EQ(events().back(), Json::parse(c.payload));
  }
}

TEST_F(EngineReports, AfterTheOutcomeIsDeliveredLaterProgressIsRefused) {
  EnginePlanReporter reporter(*engine_);
  reporter.report_session("d1", "rel-1", "installed", std::nullopt);
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(store_->outbox()->outbox_mark_published(rows[0].id));

  reporter.report_step(step_target("d1", "s1", 1), "started", std::nullopt, {});
  reporter.report_component("d1", "c1", "failed", std::string("late"));

  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(events().size(), 3u) << "still announced locally";
}

TEST_F(EngineReports, BytesThatAreNotUtf8StillReachTheOutbox) {
  PlanReportExtra extra;
  extra.stderr_tail = "tail \xfe";
  engine_->publish_result(step_target("d1", "s1", 1), "failed", std::string("exit \xff\xff"), extra);
  engine_->publish_result(OtaEngine::session_target("d2", "rel-1"), "failed", std::string("step s1: \xc3"), {});

  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Json::parse(rows[0].payload).at("error"), "exit \ufffd\ufffd");
  EXPECT_EQ(Json::parse(rows[0].payload).at("stderr_tail"), "tail \ufffd");
  EXPECT_EQ(Json::parse(rows[1].payload).at("error"), "step s1: \ufffd");
  EXPECT_TRUE(rows[1].terminal);
}

// ---- artefact URLs -----------------------------------------------------------

constexpr const char* kUrlRequest =
    R"({"artifact_id":"a1","attempt":3,"deployment_id":"d1","kind":"artifact_url","step_id":"s1"})";

TEST_F(EngineReports, UrlRequestIsAnsweredByTheGrant) {
  EngineArtifactUrlClient client(engine_->grants(), *engine_);
  std::optional<zorvik::Result<std::string>> answer;
  std::thread asker([&] { answer = client.request_artifact_url("d1", "a1", "s1", 3); });
  ASSERT_TRUE(eventually([&] { return engine_->grants()->waiting() == 1; }));
  engine_->handle_url_grant(R"({"deployment_id":"d1","artifact_id":"a1","url":"https://cdn/a1"})");
  asker.join();

  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().render() : "no answer");
  EXPECT_EQ(**answer, "https://cdn/a1");
  EXPECT_EQ(request_bytes(), std::vector<std::string>{kUrlRequest});
}

TEST_F(EngineReports, UrlWaitGivesUpAfterTenRequestsWithTheSameAttempt) {
  EngineArtifactUrlClient client(engine_->grants(), *engine_);  // 200 ms per wait
  LogFileCapture log;

  auto answer = client.request_artifact_url("d1", "a1", "s1", 3);

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().render(),
            "artifact_url grant for deployment_id=d1 artifact_id=a1 timed out after 10 attempts (~10 min)");
  EXPECT_EQ(request_bytes(), std::vector<std::string>(10, kUrlRequest));
  const std::string text = log.text();
  for (int n = 1; n <= 10; ++n) {
    EXPECT_NE(text.find("artifact_url grant not received within 60s; re-requesting deployment_id=d1 artifact_id=a1 "
                        "grant_attempt=" +
                        std::to_string(n) + "\n"),
              std::string::npos)
        << n;
  }
  EXPECT_EQ(text.find("grant_attempt=11"), std::string::npos);
}

TEST_F(EngineReports, CancelEndsTheUrlWaitWithoutANewRequest) {
  auto seeded = zorvik_agent::ota::executor::seed_session_from_manifest(*store_, shell_manifest("d1"),
                                                                        store_->tenant_stamp("dev-1"));
  ASSERT_TRUE(seeded) << seeded.error().render();
  // A wait long enough that the cancel lands inside the first one.
  auto d = deps();
  d.grant_wait = 2s;
  auto engine = OtaEngine::create(std::move(d));
  EngineArtifactUrlClient client(engine->grants(), *engine);

  std::optional<zorvik::Result<std::string>> answer;
  std::thread asker([&] { answer = client.request_artifact_url("d1", "a1", "s1", 3); });
  ASSERT_TRUE(eventually([&] { return engine->grants()->waiting() == 1; }));
  ASSERT_TRUE(store_->set_cancel_requested("d1", true));
  asker.join();

  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().render(),
            "artifact_url wait aborted for deployment_id=d1 artifact_id=a1: session cancel requested");
  EXPECT_EQ(request_bytes(), std::vector<std::string>{kUrlRequest});
}

}  // namespace
