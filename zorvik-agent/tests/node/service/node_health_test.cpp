// Node health: the `__node-health` child end to end, the reading of its
// line, and the health service over a real registry.db and state.db, with
// the real agent executable as the child and a test plug-in whose health
// the test sets through a file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node/health_child.hpp"
#include "node/node_invoke_fixture.hpp"
#include "node/service/health_service.hpp"
#include "support/outbox_fixture.hpp"
#include "support/process_probe.hpp"

namespace zorvik_agent::node::testing {
namespace {

using node_abi::HealthStatus;
using namespace std::chrono_literals;

constexpr const char* kTopic = "zorvik/dev-1/node/report/health";

class NodeHealth : public InvokeChildTest {
 protected:
  void SetUp() override {
    env_.set("ZORVIK_ROOT", root().string())
        .unset("ZORVIK_DATA_DIR")
        .set("TEST_NODE_HEALTH", health_file().string())
        .set("TEST_NODE_MARKERS", markers_.path().string())
        .unset("TEST_NODE_CAPABILITIES");
  }

  fs::path health_file() const { return root_ / "health.json"; }

  // `zorvik-agent __node-health` with `args`.
  zorvik::testing::ProcessResult run_health_child(const std::vector<std::string>& args) const {
    zorvik::testing::RunOptions o;
    o.args = {zorvik::testing::bin_path("zorvik-agent").string(), "__node-health"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"ZORVIK_LOG_FILE", std::nullopt}, {"NO_COLOR", "1"}};
    return zorvik::testing::run_process(o);
  }

  std::shared_ptr<zorvik_agent::outbox::Outbox> outbox() {
    if (!outbox_) outbox_ = zorvik_agent::testing::open_outbox(root_ / "data/state.db");
    return outbox_;
  }

  std::shared_ptr<NodeHealthService> service(const fs::path& executable = zorvik::testing::bin_path("zorvik-agent"),
                                             std::chrono::nanoseconds limit = NodeHealthService::kChildLimit) {
    return NodeHealthService::with_executable(executable, limit, outbox(), root(), "dev-1", kTopic);
  }

  // The queued health reports, oldest first, as parsed JSON.
  std::vector<zorvik::Json> reports() {
    std::vector<zorvik::Json> out;
    for (const auto& row : must(outbox()->outbox_drain_due(1000))) {
      EXPECT_EQ(row.topic, kTopic);
      EXPECT_EQ(row.device_id, "dev-1");
      EXPECT_FALSE(row.deployment_id);
      EXPECT_FALSE(row.terminal);
      out.push_back(must(zorvik::parse_json_strict(row.payload)));
    }
    return out;
  }

  zorvik_agent::node::registry::NodeRecord row(const std::string& domain) const {
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
    auto found = must(registry.get(domain));
    EXPECT_TRUE(found) << domain;
    return found.value_or(zorvik_agent::node::registry::NodeRecord{});
  }

  zorvik::testing::ScopedEnv env_;
  std::shared_ptr<zorvik_agent::outbox::Outbox> outbox_;
};

TEST_F(NodeHealth, ChildCommandLineAndOutcomes) {
  install("test.echo", "echo");
  install("test.abi2", "abi2");
  fs::path tampered = install("test.tampered", "echo");
  fs::copy_file(built_plugin("abi2"), tampered, fs::copy_options::overwrite_existing);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string health;  // what the plug-in answers, its own answer when empty
    int status;
    std::string out;  // the whole of standard output, or its beginning for an `Err` that ends in a reader's text
    std::string err;  // the beginning of standard error
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, "", 1, "", "Error: __node-health requires --domain\n"},
      {"a bare --domain", {"--domain"}, "", 1, "", "Error: __node-health requires --domain\n"},
      {"an unknown word", {"--bogus"}, "", 1, "", "Error: unknown __node-health arg: --bogus\n"},
      {"a word after the domain",
       {"--domain", "test.echo", "extra"},
       "",
       1,
       "",
       "Error: unknown __node-health arg: extra\n"},
      {"a domain without row",
       {"--domain", "nope"},
       "",
       0,
       R"({"Err":{"code":-101,"message":"no node registered for domain nope"}})"
       "\n",
       ""},
      {"the later domain",
       {"--domain", "nope", "--domain", "test.echo"},
       "",
       0,
       R"({"Ok":{"health":{"status":"healthy","detail":"ok"}}})"
       "\n",
       ""},
      {"the plug-in's own health",
       {"--domain", "test.echo"},
       R"({"detail":"slow","status":"degraded","x":1})",
       0,
       R"({"Ok":{"health":{"status":"degraded","detail":"slow"}}})"
       "\n",
       ""},
      {"health that is no Health",
       {"--domain", "test.echo"},
       R"({"status":"sick","detail":""})",
       0,
       R"({"Err":{"code":-100,"message":"parse node health: )",
       ""},
      {"a plug-in that does not load",
       {"--domain", "test.abi2"},
       "",
       0,
       R"x({"Err":{"code":-100,"message":"node ABI 2 unsupported (zorvik loads 1..=1)"}})x"
       "\n",
       ""},
      {"a changed file",
       {"--domain", "test.tampered"},
       "",
       0,
       R"({"Err":{"code":-105,"message":"INTEGRITY_CHANGED: )",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(health_file());
    if (!c.health.empty()) root_.write("health.json", c.health);
    auto r = run_health_child(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out.ends_with("\n"))
      EXPECT_EQ(r.out, c.out);
    else
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

TEST(HealthChildLine, Reading) {
  struct Case {
    const char* text;
    std::optional<HealthChildOutcome> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {R"({"Ok":{"health":{"status":"degraded","detail":"d"},"extra":1}})",
       node_abi::Health{HealthStatus::degraded, "d"}},
      {R"({"Err":{"code":-101,"message":"m","extra":null}})", ChildOutcome{-101, "m"}},
      {R"({"Ok":{}})", std::nullopt},
      {R"({"Err":{"code":-100}})", std::nullopt},
      {R"({"Err":{"message":"m"}})", std::nullopt},
      {R"({"Err":{"code":-100,"message":"a","message":"b"}})", std::nullopt},
      {R"({"Err":{"code":2.5,"message":"m"}})", std::nullopt},
      {R"({"Ok":{"health":{"status":"healthy","detail":""}},"Err":{"code":1,"message":"m"}})", std::nullopt},
      {R"({"Maybe":{"health":{"status":"healthy","detail":""}}})", std::nullopt},
      {R"("Ok")", std::nullopt},
      {R"({})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_health_outcome(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().render());
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST_F(NodeHealth, OnlyStatusChangesAreStoredAndReported) {
  install("test.flip", "echo");
  auto health = service();
  struct Step {
    const char* status;
    const char* detail;
    bool reported;
  };
  const std::vector<Step> steps = {
      {"healthy", "ok", true},       {"healthy", "still ok", false}, {"degraded", "slow", true},
      {"degraded", "slower", false}, {"healthy", "ok again", true},
  };
  std::vector<zorvik::Json> want;
  std::optional<std::string> stored_at;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.status) + " " + step.detail);
    root_.write("health.json", R"({"status":")" + std::string(step.status) + R"(","detail":")" + step.detail + R"("})");
    ASSERT_TRUE(health->poll_once());
    const auto stored = row("test.flip");
    if (step.reported) {
      EXPECT_NE(stored.last_health_at, stored_at) << "the registry is written on a change";
      stored_at = stored.last_health_at;
      want.push_back(zorvik::Json{{"protocol_version", 1},
                                  {"domain", "test.flip"},
                                  {"status", step.status},
                                  {"detail", step.detail},
                                  {"ts", stored_at.value_or("")}});
    }
    EXPECT_EQ(stored.health, want.back()["status"]);
    EXPECT_EQ(stored.last_health_at, stored_at) << "and only then";
    EXPECT_EQ(reports(), want);
  }
}

TEST_F(NodeHealth, BuiltinAndDisabledRowsAreNotPolled) {
  auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
  zorvik_agent::node::registry::NodeRecord builtin;
  builtin.domain = "sbom";
  builtin.version = "1.0.0";
  builtin.source = "builtin";
  ASSERT_TRUE(registry.upsert_preserving_enabled_with_install(builtin, std::nullopt));
  install("test.off", "echo", {.enabled = false});
  install("test.on", "echo");

  ASSERT_TRUE(service()->poll_once());
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["domain"], "test.on");
  EXPECT_EQ(row("sbom").health, "unknown");
  EXPECT_EQ(row("test.off").health, "unknown");
  EXPECT_FALSE(row("test.off").last_health_at);
}

// Children that do not give a health: the node becomes unavailable with the
// reason in the detail.
TEST_F(NodeHealth, FailedChecksMakeTheNodeUnavailable) {
  install("test.x", "echo");
  auto script = [&](const std::string& name, const std::string& body) {
    return zorvik::testing::write_sh_script(root_ / "bin" / name, body);
  };
  struct Case {
    const char* name;
    fs::path executable;
    std::string detail;  // its beginning
    std::string also = "";
  };
  const std::vector<Case> cases = {
      {"nothing printed", script("silent", "exit 0"), "[dispatch -100] health check failed: parse health outcome: "},
      {"a failed child", script("fail", "echo ' boom ' >&2; exit 3"),
       "[dispatch -100] health check failed: health child exited exit status: 3: boom"},
      {"the child's Err", script("err", R"(echo '{"Err":{"code":-107,"message":"ARTIFACT_REVOKED: x"}}')"),
       "[dispatch -107] health check failed: ARTIFACT_REVOKED: x"},
      {"not startable", root_ / "bin/absent", "[dispatch -106] health check failed: spawn child: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
    ASSERT_TRUE(registry.set_health("test.x", HealthStatus::healthy, "2026-01-01T00:00:00Z"));
    const std::size_t before = reports().size();
    ASSERT_TRUE(service(c.executable)->poll_once());
    const auto sent = reports();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back()["status"], "unavailable");
    const std::string detail = sent.back()["detail"];
    EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << detail;
    EXPECT_EQ(row("test.x").health, "unavailable");
  }

  // A plug-in that hangs is stopped at the limit and reported with the runner's message.
  auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
  ASSERT_TRUE(registry.set_health("test.x", HealthStatus::healthy, "2026-01-01T00:00:00Z"));
  root_.write("health.json", "hang");
  ASSERT_TRUE(service(zorvik::testing::bin_path("zorvik-agent"), 1s)->poll_once());
  const std::string detail = reports().back()["detail"];
  EXPECT_EQ(detail.rfind("[dispatch -104] health check failed: node child timed out after ", 0), 0u) << detail;
  EXPECT_NE(detail.find("(limit 1.0s), killed"), std::string::npos) << detail;
}

TEST_F(NodeHealth, AnUnreadableRegistryEndsThePass) {
  fs::create_directories(registry_path());  // a folder where the file should be
  EXPECT_FALSE(service()->poll_once());
  EXPECT_TRUE(reports().empty());
}

TEST(HealthPollWait, PeriodPlusADeviceFixedOffset) {
  // Offsets from the first 8 bytes of SHA-256 of the id, big-endian.
  struct Case {
    const char* device;
    std::chrono::nanoseconds period, wait;
  };
  const std::vector<Case> cases = {
      {"device-1", 600s, 620s},         {"dev-A", 600s, 603s}, {"", 600s, 652s}, {"device-1", 30s, 32s},
      {"device-1", 600500ms, 620500ms}, {"device-1", 5s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(health_poll_wait(c.device, c.period), c.wait);
  }
}

}  // namespace
}  // namespace zorvik_agent::node::testing
