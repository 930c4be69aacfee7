// Step transcripts: spooled as they are, sent as "log" chunk reports cut on
// character boundaries, retried with growing pauses and given up; upload
// grants; the HTTPS PUT of a gzip body.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/diagnostics/diagnostics_fixture.hpp"
#include "support/log_file_capture.hpp"
#include "testing/eventually.hpp"
#include "testing/https_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik_agent::ota::diagnostics::HttpsBundlePutClient;
using zorvik_agent::ota::diagnostics::LogUploadGrant;
using zorvik_agent::ota::diagnostics::StepLogContext;
using zorvik_agent::ota::diagnostics::testing::DiagnosticsTest;
using zorvik_agent::ota::diagnostics::testing::drained;
using zorvik_agent::ota::diagnostics::testing::kReportTopic;

StepLogContext step_log(std::string deployment_id, std::string transcript, std::uint64_t records = 2500) {
  return StepLogContext{std::move(deployment_id), "comp-1", "install", "failed", 1, std::move(transcript), records};
}

TEST_F(DiagnosticsTest, LongTranscriptLeavesAsThreeChunksCutOnCharacterBoundaries) {
  ASSERT_TRUE(service_->enqueue_step_log(step_log("dep-1", "")));
  EXPECT_FALSE(fs::exists(base() / "ota"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_log_spool"), 0);

  // The euro sign's three bytes straddle the first 131,072-byte boundary.
  std::string transcript = std::string(131'071, 'a') + "\u20ac";
  transcript += std::string(300'000 - transcript.size(), 'b');
  ASSERT_EQ(transcript.size(), 300'000u);
  ASSERT_TRUE(service_->enqueue_step_log(step_log("dep-1", transcript)));
  const fs::path file = base() / "ota" / "logs" / "dep-1_install_1.log";
  EXPECT_EQ(zorvik::read_file(file).value_or(""), transcript);
  EXPECT_EQ(text("SELECT seq_from || '-' || seq_to || ' ' || status || ' ' || upload_state FROM ota_log_spool"),
            "1-2500 failed pending");

  const auto before = zorvik::now() - 1s;
  EXPECT_EQ(drained(service_->drain_one_log_pending()), "more");
  EXPECT_EQ(drained(service_->drain_one_log_pending()), "none");
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& p = rows[i].payload;
    EXPECT_EQ(rows[i].topic, kReportTopic);
    EXPECT_EQ(p["kind"], "log");
    EXPECT_EQ(p["deployment_id"], "dep-1");
    EXPECT_EQ(p["component_id"], "comp-1");
    EXPECT_EQ(p["step_id"], "install");
    EXPECT_EQ(p["attempt"], 1);
    EXPECT_EQ(p["status"], "failed");
    EXPECT_EQ(p["report_id"], "dep-1_install_1");
    EXPECT_EQ(p["chunk_index"], i);
    EXPECT_EQ(p["chunk_count"], 3);
    EXPECT_EQ(p["seq_range"], (nlohmann::json{{"from", 1}, {"to", 2500}}));
    auto ts = zorvik::parse_rfc3339(p["ts"].get<std::string>());
    ASSERT_TRUE(ts) << p["ts"];
    EXPECT_GE(*ts, before);
    const auto content = p["content"].get<std::string>();
    EXPECT_LE(content.size(), 131'072u);
    EXPECT_TRUE(zorvik::is_valid_utf8(content));
    joined += content;
  }
  EXPECT_EQ(rows[0].payload["content"].get<std::string>().size(), 131'071u);
  EXPECT_TRUE(rows[1].payload["content"].get<std::string>().starts_with("\u20ac"));
  EXPECT_EQ(joined, transcript);
  EXPECT_EQ(text("SELECT upload_state || ' ' || object_key FROM ota_log_spool"), "uploaded dep-1_install_1");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DiagnosticsTest, UnreadableTranscriptIsRetriedWithGrowingPausesThenGivenUp) {
  zorvik::testing::LogFileCapture log;
  struct Case {
    const char* deployment_id;
    bool remove;  // else the file is made invalid UTF-8
  };
  for (const Case c : {Case{"dep-bad", false}, Case{"dep-gone", true}}) {
    SCOPED_TRACE(c.deployment_id);
    ASSERT_TRUE(service_->enqueue_step_log(step_log(c.deployment_id, "line one\n", 1)));
    const fs::path file = base() / "ota" / "logs" / (std::string(c.deployment_id) + "_install_1.log");
    if (c.remove)
      fs::remove(file);
    else
      ASSERT_TRUE(zorvik::write_file_atomic(file, "line \xff\xfe\n"));
    const std::string row = std::string("FROM ota_log_spool WHERE deployment_id = '") + c.deployment_id + "'";
    for (int n = 1; n <= 7; ++n) {
      const auto at = zorvik::now();
      EXPECT_EQ(drained(service_->drain_one_log_pending()), "more");
      EXPECT_EQ(number("SELECT upload_attempts " + row), n);
      EXPECT_EQ(text("SELECT upload_state " + row), "pending");
      auto next = zorvik::parse_rfc3339(text("SELECT next_at " + row));
      ASSERT_TRUE(next);
      const auto pause = std::chrono::duration_cast<std::chrono::seconds>(*next - at).count();
      EXPECT_GE(pause, (1 << n) - 1) << n;
      EXPECT_LE(pause, 1 << n) << n;
      // Not due before its pause is over.
      EXPECT_EQ(drained(service_->drain_one_log_pending()), "none");
      exec("UPDATE ota_log_spool SET next_at = '1970-01-01T00:00:00Z' WHERE deployment_id = '" +
           std::string(c.deployment_id) + "'");
    }
    EXPECT_EQ(drained(service_->drain_one_log_pending()), "more");
    EXPECT_EQ(text("SELECT upload_state " + row), "exhausted");
    EXPECT_TRUE(log.has("log spool upload exhausted, giving up: read log spool bundle " + file.string())) << log.text();
    EXPECT_EQ(fs::exists(file), !c.remove);  // an exhausted row keeps its file
  }
  EXPECT_TRUE(outbox().empty());
}

TEST_F(DiagnosticsTest, TranscriptOfAClosedDeploymentIsDroppedWithAWarning) {
  zorvik::testing::LogFileCapture log;
  close_deployment("dep-1");
  const auto before = outbox().size();
  ASSERT_TRUE(service_->enqueue_step_log(step_log("dep-1", "only line\n", 0)));
  EXPECT_EQ(number("SELECT seq_to FROM ota_log_spool"), 1);
  EXPECT_EQ(drained(service_->drain_one_log_pending()), "more");
  EXPECT_EQ(outbox().size(), before);
  EXPECT_TRUE(log.has("step transcript dropped: its deployment has already reported its outcome")) << log.text();
  EXPECT_EQ(text("SELECT upload_state FROM ota_log_spool"), "exhausted");
  EXPECT_FALSE(fs::exists(base() / "ota" / "logs" / "dep-1_install_1.log"));
}

TEST_F(DiagnosticsTest, UnsafeTranscriptNamesAreRefused) {
  for (const char* dep : {"..", "a/b", "dep\n1"}) {
    auto r = service_->enqueue_step_log(step_log(dep, "line\n"));
    ASSERT_FALSE(r) << dep;
    EXPECT_NE(r.error().render().find("is not one safe path component"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(base() / "ota"));
}

TEST_F(DiagnosticsTest, UploadGrantsAreCheckedStoredAndReplaced) {
  struct Case {
    std::string deployment_id;
    std::string body;
    std::int32_t attempt;  // where the grant lands
    std::optional<LogUploadGrant> expected;
  };
  const Case cases[] = {
      {"d1", R"({"deployment_id":"d1","step_id":"s","attempt":1,"url":"https://u/1"})", 1,
       LogUploadGrant{"https://u/1", "", "PUT"}},
      {"d2",
       R"({"deployment_id":"d2","step_id":"s","attempt":3,"url":"https://u/2","object_key":"k/2","method":"POST"})", 3,
       LogUploadGrant{"https://u/2", "k/2", "POST"}},
      {"d3", R"({"deployment_id":"d3","step_id":"s","attempt":1,"url":"https://u/3","object_key":7,"method":null})", 1,
       LogUploadGrant{"https://u/3", "", "PUT"}},
      {"d4", R"({"deployment_id":"d4","step_id":"s","attempt":4294967298,"url":"https://u/4"})", 2,
       LogUploadGrant{"https://u/4", "", "PUT"}},
      {"d5", R"({"deployment_id":"d5","step_id":"s","attempt":-1,"url":"https://u/5"})", -1,
       LogUploadGrant{"https://u/5", "", "PUT"}},
      {"d6", R"({"deployment_id":"d6","step_id":"s","attempt":1.0,"url":"https://u/6"})", 1, std::nullopt},
      {"d7", R"({"deployment_id":"d7","step_id":"s","attempt":"1","url":"https://u/7"})", 1, std::nullopt},
      {"d8", R"({"deployment_id":"d8","step_id":"s","attempt":1})", 1, std::nullopt},
      {"d9", R"({"deployment_id":"d9","step_id":"s","attempt":9223372036854775808,"url":"https://u/9"})", 0,
       std::nullopt},
      {"d10", R"({"deployment_id":"d10","attempt":1,"url":"https://u/10"})", 1, std::nullopt},
      {"d11", R"({"deployment_id":"d11","step_id":"s","attempt":1,"url":"https://u/11")", 1, std::nullopt},
  };
  auto& grants = service_->grants();
  for (const auto& c : cases) {
    service_->handle_upload_grant(c.body);
    EXPECT_EQ(grants.latest(c.deployment_id, "s", c.attempt), c.expected) << c.body;
  }
  // A later grant for the same key replaces the earlier one.
  service_->handle_upload_grant(R"({"deployment_id":"d1","step_id":"s","attempt":1,"url":"https://u/new"})");
  EXPECT_EQ(grants.latest("d1", "s", 1), (LogUploadGrant{"https://u/new", "", "PUT"}));

  // A waiter gets the next grant of its own key only.
  auto waiting = std::async(std::launch::async, [&] { return grants.wait_for_next("w", "s", 5, 15s); });
  EXPECT_EQ(grants.wait_for_next("w", "s", 6, 20ms), std::nullopt);
  ASSERT_TRUE(eventually([&] {
    service_->handle_upload_grant(R"({"deployment_id":"w","step_id":"s","attempt":5,"url":"https://u/w"})");
    return waiting.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(waiting.get(), (LogUploadGrant{"https://u/w", "", "PUT"}));
}

TEST(DiagnosticsPut, PutsGzipBodiesAndReportsRefusals) {
  auto server = zorvik::testing::HttpsServer::start();
  ASSERT_TRUE(server) << server.error().render();
  zorvik::testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", (*server)->ca_cert_path().string());
  auto answer = [](int status) {
    return [status](const zorvik::testing::HttpRequest&) {
      zorvik::testing::HttpResponse r;
      r.status = status;
      return r;
    };
  };
  (*server)->handle("PUT", "/up", answer(201));
  (*server)->handle("PUT", "/denied", answer(403));
  auto body =
      zorvik_agent::ota::diagnostics::build_bundle("step_id=\n", "out", "err", "", std::chrono::system_clock::now());
  ASSERT_TRUE(body) << body.error().render();

  HttpsBundlePutClient client;
  auto ok = client.put((*server)->url("/up"), *body);
  ASSERT_TRUE(ok) << ok.error().render();
  auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/gzip");
  EXPECT_EQ(requests[0].body, *body);

  auto denied = client.put((*server)->url("/denied"), *body);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().render().starts_with("diagnostics PUT status")) << denied.error().render();
  EXPECT_NE(denied.error().render().find("403"), std::string::npos);

  const std::string gone = (*server)->url("/up");
  (*server)->stop();
  auto unreachable = client.put(gone, *body);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().render().starts_with("diagnostics PUT: ")) << unreachable.error().render();
}

}  // namespace
