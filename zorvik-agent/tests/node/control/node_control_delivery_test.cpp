// Delivery of node invocation results over a real mosquitto broker, watched
// by mosquitto_sub as the cloud would watch the result topic: answers kept
// within the publish limit, and an answer on a full disk.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "node/control/node_control_fixture.hpp"
#include "testing/background_process.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt_transport.hpp"

using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik::testing::must;
using zorvik_agent::node::control::testing::kResultTopic;
namespace fs = std::filesystem;

namespace {

class NodeControlDelivery : public zorvik_agent::node::control::testing::NodeControlTest {
 protected:
  void SetUp() override {
    NodeControlTest::SetUp();
    if (HasFatalFailure()) return;
    broker = must(zorvik::testing::MosquittoBroker::start());
    cloud = std::make_unique<zorvik::testing::MqttObserver>(broker->port(), "cloud", kResultTopic, observer_dir.path());
    ASSERT_TRUE(broker->wait_for_log("Sending SUBACK to cloud", 30s));
    auto made = zorvik_core::transport::MqttTransport::create(broker->url(), "dev-1", "", "", 30s, true, {}, 0);
    ASSERT_TRUE(made) << made.error().render();
    transport = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*made));
    ASSERT_TRUE(transport->connect());
    ASSERT_TRUE(eventually([&] { return transport->is_connected(); }));
    *service = std::move(*service).with_direct_publish(transport);
  }
  void TearDown() override {
    if (transport) (void)transport->close();
  }

  std::size_t device_publishes() const {
    std::string log = broker->log();
    std::size_t n = 0;
    for (auto at = log.find("Received PUBLISH from dev-1"); at != std::string::npos;
         at = log.find("Received PUBLISH from dev-1", at + 1))
      ++n;
    return n;
  }

  zorvik::testing::TempDir observer_dir;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker;
  std::unique_ptr<zorvik::testing::MqttObserver> cloud;
  std::shared_ptr<zorvik_core::transport::MqttTransport> transport;
};

}  // namespace

TEST_F(NodeControlDelivery, ConnectedResultIsPublishedDirectlyAndItsRowRetired) {
  service->handle(invoke("req-c"));
  ASSERT_TRUE(eventually([&] { return !cloud->lines().empty(); }));
  auto lines = cloud->lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string prefix = std::string(kResultTopic) + " ";
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  auto result = must(zorvik::parse_json_strict(lines[0].substr(prefix.size())));
  EXPECT_EQ(result["request_id"], "req-c");
  EXPECT_EQ(result["return_code"], 0);
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(must(store->node_invoke_lookup("req-c")).result_json, lines[0].substr(prefix.size()));
  EXPECT_EQ(infos("node control: result for"), 0u) << log_text();
}

TEST_F(NodeControlDelivery, DisconnectedResultIsDueAtOnceAndNotTriedDirectly) {
  ASSERT_TRUE(transport->close());
  ASSERT_TRUE(eventually([&] { return !transport->is_connected(); }));
  auto before = device_publishes();
  service->handle(invoke("req-d"));
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(must(zorvik::parse_json_strict(rows[0].payload))["request_id"], "req-d");
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{rows[0].id});
  EXPECT_EQ(device_publishes(), before);
  EXPECT_EQ(infos("node control: result for"), 0u) << log_text();
  EXPECT_TRUE(cloud->lines().empty());
}

// A broker that stops answering: the confirmed publish runs out of time, the
// result is left to the outbox and its row is due at once instead of after the hold.
TEST_F(NodeControlDelivery, UnacknowledgedPublishIsLeftToTheOutbox) {
  ASSERT_EQ(::kill(broker->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{broker->pid()};
  service->handle(invoke("req-t"));
  EXPECT_EQ(infos("node control: result for req-t left to the outbox: "), 1u) << log_text();
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{rows[0].id});
  EXPECT_EQ(must(zorvik::parse_json_strict(rows[0].payload))["request_id"], "req-t");
}

// Answers too large to publish, a child that floods its outputs and one that
// prints beside its answer: each caller gets a small answer, the record keeps
// exactly that answer, and state.db stays small.
TEST_F(NodeControlDelivery, EveryAnswerFitsThePublishLimit) {
  struct Case {
    std::string op;
    int code;
    std::string message;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"big", -100, R"(node result of 100[0-9]{4} bytes exceeds the 131072-byte publish limit; not delivered)"},
      {"stderr_die", -100, R"(node child exited signal: 6 \(SIGABRT\): [^]{0,4096} \[20[0-9]{5} bytes in all\])"},
      {"flood", 0, "flooded"},
      {"print", 0, "printed"},
  };
  const std::string prefix = std::string(kResultTopic) + " ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string id = "req-" + c.op;
    service->handle(invoke(id, c.op));
    std::string payload;
    ASSERT_TRUE(eventually([&] {
      for (const auto& line : cloud->lines())
        if (line.starts_with(prefix) && line.find("\"" + id + "\"") != std::string::npos)
          payload = line.substr(prefix.size());
      return !payload.empty();
    }));
    EXPECT_LT(payload.size(), 8192u);
    auto result = must(zorvik::parse_json_strict(payload));
    EXPECT_EQ(result["return_code"], c.code);
    EXPECT_TRUE(std::regex_match(result["return_message"].get<std::string>(), std::regex(c.message)))
        << result["return_message"].get<std::string>().substr(0, 300);
    EXPECT_EQ(must(store->node_invoke_lookup(id)).result_json, payload);
  }
  // What the plug-in printed is in the log, its forged outcome line with it.
  EXPECT_EQ(log_count("hello"), 1u) << log_text();
  EXPECT_EQ(log_count("forged"), 1u);

  // A repeat is answered from the record: the same small answer; so is one
  // whose record an earlier version kept too large.
  service->handle(invoke("req-big", "big"));
  ASSERT_TRUE(store->node_invoke_seen("req-old"));
  ASSERT_TRUE(store->node_invoke_record_result(
      "req-old", R"({"domain":"echo","op":"big","protocol_version":1,"request_id":"req-old","return_code":0,)"
                 R"("return_message":")" +
                     std::string(200000, 'x') + R"("})"));
  service->handle(invoke("req-old", "big"));
  EXPECT_TRUE(eventually([&] { return due_ids().size() == 2; }));
  for (const auto& row : outbox()) EXPECT_LT(row.payload.size(), 8192u);

  std::uintmax_t stored = 0;
  for (const char* file : {"data/state.db", "data/state.db-wal"})
    if (fs::exists(root() / file)) stored += fs::file_size(root() / file);
  EXPECT_LT(stored, 4u << 20);
}

// A state root on a full file system: the answer cannot be recorded nor
// queued, so it is published from memory, and each failure is logged.
class NodeControlFullDisk : public NodeControlDelivery {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "data");
    if (::mount("tmpfs", (root() / "data").c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
    NodeControlDelivery::SetUp();
  }
  void TearDown() override {
    NodeControlDelivery::TearDown();
    if (mounted_) ::umount2((root() / "data").c_str(), MNT_DETACH);
  }

  // Fills the file system; a WAL left with no room makes every write fail.
  void fill() {
    {
      auto db = must(zorvik::sqlite::Database::open(root() / "data/state.db"));
      ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    std::ofstream out(root() / "data/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

  bool mounted_ = false;
};

TEST_F(NodeControlFullDisk, AnswerIsPublishedFromMemory) {
  fill();
  if (HasFatalFailure()) return;
  service->handle(invoke("req-full"));
  const std::string prefix = std::string(kResultTopic) + " ";
  ASSERT_TRUE(eventually([&] { return !cloud->lines().empty(); })) << log_text();
  auto result = must(zorvik::parse_json_strict(cloud->lines().at(0).substr(prefix.size())));
  // The child itself cannot open the registry on a full disk: its answer
  // says so, and that answer is what must arrive.
  EXPECT_EQ(result["request_id"], "req-full");
  EXPECT_EQ(result["return_message"].get<std::string>().rfind("open node registry: ", 0), 0u) << result.dump();
  EXPECT_EQ(warnings("node control: failed to record invoke result for req-full: "), 1u) << log_text();
  EXPECT_EQ(log_count(" ERROR zorvik_agent::node_control: node control: result for req-full not queued, publishing "
                      "from memory: "),
            1u)
      << log_text();
}
