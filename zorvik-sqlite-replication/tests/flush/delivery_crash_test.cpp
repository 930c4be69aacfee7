// Nothing lost: a flusher process killed at any moment between building,
// publishing and completing a batch delivers it again after its restart, and
// a broker that goes away and comes back mid-flush loses nothing either. The
// capture tests' writer plays the application throughout.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <string>

#include "../source/source_fixture.hpp"
#include "common/json.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"

using namespace std::chrono_literals;
using namespace zorvik;
using zorvik::sqlite_replication::testing::SourceFileTest;
using zorvik::testing::BackgroundProcess;
using zorvik::testing::eventually;
using zorvik::testing::must;

namespace {

// Enough commits to keep batches under way through the first kills at
// normal speed, and a bound on the work where the machine is slow.
constexpr int kMaxCommits = 6000;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class DeliveryCrash : public SourceFileTest {
 protected:
  std::unique_ptr<BackgroundProcess> start_flusher(int run) {
    return std::make_unique<BackgroundProcess>(BackgroundProcess::Options{
        .args = {zorvik::testing::bin_path("zorvik-replication-flusher").string(), (dir / "source.db").string(),
                 (dir / "state.db").string(), broker->url(), (dir / "stop").string()},
        .out = dir / ("flusher-" + std::to_string(run) + ".out"),
        .err = dir / ("flusher-" + std::to_string(run) + ".err"),
    });
  }

  // The commit sequence numbers of every row operation the cloud received.
  std::multiset<std::int64_t> received() {
    std::multiset<std::int64_t> out;
    const std::string prefix = "root/sync/rows/batch ";
    for (auto& line : cloud->lines()) {
      if (!line.starts_with(prefix)) continue;
      auto batch = parse_json_strict(std::string_view(line).substr(prefix.size()));
      if (!batch) continue;
      for (auto& op : (*batch)["rows"]) out.insert(op["commit_seq"].get<std::int64_t>());
    }
    return out;
  }

  std::int64_t journalled() {
    auto stmt =
        must(conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = '__zorvik_journal_seq'"));
    EXPECT_TRUE(stmt.step().value_or(false));
    return stmt.column<std::int64_t>(0).value_or(-1);
  }

  zorvik::testing::TempDir observer_dir;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker;
  std::unique_ptr<zorvik::testing::MqttObserver> cloud;
};

}  // namespace

TEST_F(DeliveryCrash, KilledFlushersAndABrokerRestartLoseNoJournalRow) {
  zorvik::testing::BrokerOptions options;
  options.persistence = true;
  broker = must(zorvik::testing::MosquittoBroker::start(options));
  cloud = std::make_unique<zorvik::testing::MqttObserver>(broker->port(), "cloud", "root/#", observer_dir.path(), true);
  ASSERT_TRUE(broker->wait_for_log("Sending SUBACK to cloud", 30s));

  BackgroundProcess writer({
      .args = {zorvik::testing::bin_path("zorvik-source-writer").string(), (dir / "source.db").string(),
               (dir / "stop").string(), "1", std::to_string(kMaxCommits)},
      .out = dir / "writer.out",
      .err = dir / "writer.err",
  });
  ASSERT_TRUE(eventually([&] { return occurrences(writer.out(), "committed ") >= 5 || !writer.running(); }))
      << writer.err();

  // Each flusher is killed after a few passes: at whatever point of a batch
  // it happens to be.
  for (int run = 0; run < 6; ++run) {
    auto flusher = start_flusher(run);
    ASSERT_TRUE(eventually([&] { return occurrences(flusher->out(), "pass ") >= 3 || !flusher->running(); }, 60s))
        << flusher->err();
    ASSERT_TRUE(flusher->running()) << flusher->err();
    if (run == 2) {
      // Mid-flush the broker goes away; the flusher keeps its batch and goes on once it is back.
      ASSERT_TRUE(broker->stop());
      const auto passes = occurrences(flusher->out(), "pass ");
      ASSERT_TRUE(eventually([&] { return occurrences(flusher->out(), "pass ") >= passes + 3; }, 60s));
      ASSERT_TRUE(broker->start_again());
      const auto after = occurrences(flusher->out(), "pass ");
      ASSERT_TRUE(eventually([&] { return occurrences(flusher->out(), "pass ") >= after + 3; }, 60s));
    }
    flusher->signal(SIGKILL);
    ASSERT_TRUE(flusher->wait_exit(30s));
  }

  std::ofstream(dir / "stop") << "stop";
  ASSERT_EQ(writer.wait_exit(60s), std::optional<int>(0)) << writer.err();
  auto last = start_flusher(99);
  ASSERT_EQ(last->wait_exit(120s), std::optional<int>(0)) << last->err();

  const std::int64_t total = journalled();
  ASSERT_GT(total, 100);
  auto distinct = [&] {
    const auto all = received();
    return std::set<std::int64_t>(all.begin(), all.end()).size();
  };
  ASSERT_TRUE(eventually([&] { return distinct() >= static_cast<std::size_t>(total); }, 60s));
  const auto got = received();
  for (std::int64_t seq = 1; seq <= total; ++seq) ASSERT_TRUE(got.contains(seq)) << "commit " << seq << " was lost";
  auto rows = must(conn.prepare("SELECT count(*) FROM __zorvik_journal"));
  ASSERT_TRUE(rows.step().value_or(false));
  EXPECT_EQ(rows.column<std::int64_t>(0).value_or(-1), 0);
}
