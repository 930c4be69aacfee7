// The managed configuration cache over real database files: creation, the
// receive rules, marks and promotion, repairs at open and older schemas.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/sqlite.hpp"
#include "managed_config/cache.hpp"
#include "managed_config_fixtures.hpp"
#include "testing/env.hpp"

using namespace zorvik_core::managed_config;
using mc_fixtures::disabled_envelope;
using mc_fixtures::envelope;
using mc_fixtures::sqlite3_cli;
using zorvik::sqlite::quote_literal;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRowQuery =
    "SELECT mode, candidate IS NOT NULL, healthy IS NOT NULL, latest IS NOT NULL, attempting, prepared, error "
    "FROM managed_config WHERE id=1;";

// The stored row as "mode|candidate?|healthy?|latest?|attempting|prepared|error".
std::string row(const fs::path& dir) {
  return sqlite3_cli(dir / kCacheFileName, kRowQuery);
}

ConfigCache open_ok(const fs::path& dir, ConfigurationMode mode = ConfigurationMode::legacy) {
  auto c = ConfigCache::open(dir, mode);
  if (!c) throw std::runtime_error(c.error().render());
  return std::move(*c);
}

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class CacheTest : public ::testing::Test {
 protected:
  zorvik::testing::TempDir tmp;
  fs::path dir = tmp / "root/config";
  fs::path db = dir / kCacheFileName;
};

TEST_F(CacheTest, FreshFolderCreatesOwnerOnlyFileAndKeepsTheFirstMode) {
  mode_t old = ::umask(0);  // even a permissive umask must not widen the file
  auto cache = ConfigCache::open(dir, ConfigurationMode::waiting);
  ::umask(old);
  ASSERT_TRUE(cache) << cache.error().render();
  EXPECT_EQ(file_mode(db), 0600u);
  for (const char* side : {"-wal", "-shm"}) {
    if (fs::exists(db.string() + side)) {
      EXPECT_EQ(file_mode(db.string() + side), 0600u) << side;
    }
  }
  EXPECT_EQ(cache->mode(), ConfigurationMode::waiting);
  EXPECT_FALSE(cache->candidate() || cache->healthy() || cache->latest());
  EXPECT_EQ(cache->error(), "");
  EXPECT_EQ(row(dir), "waiting|0|0|0|0|0|\n");

  // The exact table, with every column of the current version.
  EXPECT_EQ(sqlite3_cli(db, "SELECT group_concat(name, ',') FROM pragma_table_info('managed_config');"),
            "id,mode,candidate,healthy,latest,attempting,prepared,error,discarded_generation,discarded_hash\n");

  auto again = ConfigCache::open(dir, ConfigurationMode::legacy);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mode(), ConfigurationMode::waiting);
}

TEST_F(CacheTest, AnExistingWiderFileIsMadeOwnerOnly) {
  fs::create_directories(dir);
  sqlite3_cli(db, "CREATE TABLE t(x);");
  ::chmod(db.c_str(), 0644);
  ASSERT_TRUE(ConfigCache::open(dir, ConfigurationMode::legacy));
  EXPECT_EQ(file_mode(db), 0600u);
}

TEST_F(CacheTest, ReceiveOrdersByGenerationAndIdentity) {
  auto cache = open_ok(dir);
  auto g7 = envelope(7);
  ASSERT_EQ(cache.receive(g7).value(), ReceiveOutcome::accepted);
  EXPECT_EQ(cache.candidate(), g7);
  EXPECT_EQ(cache.latest(), g7);
  EXPECT_EQ(sqlite3_cli(db, "SELECT candidate = latest, candidate FROM managed_config;"), "1|" + g7.to_json() + "\n");

  auto other_hash = envelope(7, R"({"name":"other"})");
  auto other_secrets = envelope(7, R"({"name":"managed"})", R"({})");
  struct Case {
    const char* what;
    DesiredConfig env;
    std::optional<ReceiveOutcome> outcome;
    std::string error;
  } cases[] = {
      {"older generation", envelope(5), ReceiveOutcome::stale, ""},
      {"same identity", g7, ReceiveOutcome::duplicate, ""},
      {"same generation, other content", other_hash, std::nullopt,
       "configuration identity changed at the same generation"},
      {"same generation, other secrets hash", other_secrets, std::nullopt,
       "configuration identity changed at the same generation"},
  };
  for (const auto& c : cases) {
    auto r = cache.receive(c.env);
    if (c.outcome) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().render();
      EXPECT_EQ(*r, *c.outcome) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().render(), c.error) << c.what;
    }
    EXPECT_EQ(cache.latest(), g7) << c.what;
  }

  // An invalid envelope is refused before anything is compared or stored.
  auto bad = envelope(9);
  bad.content_hash[0] = bad.content_hash[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(cache.receive(bad).error().render(), "content_hash does not match exact wire bytes");

  // A newer generation replaces the candidate and clears error, attempting and prepared.
  ASSERT_TRUE(cache.mark_prepared());
  ASSERT_TRUE(cache.mark_attempting());
  sqlite3_cli(db, "UPDATE managed_config SET error='old' WHERE id=1;");
  auto g8 = envelope(8);
  ASSERT_EQ(cache.receive(g8).value(), ReceiveOutcome::accepted);
  EXPECT_EQ(cache.candidate(), g8);
  EXPECT_FALSE(cache.prepared());
  EXPECT_EQ(row(dir), "legacy|1|0|1|0|0|\n");

  // The stored candidate survives a reopen as it was received.
  auto reopened = open_ok(dir);
  EXPECT_EQ(reopened.candidate(), g8);
  EXPECT_EQ(reopened.latest(), g8);
}

TEST_F(CacheTest, MarksWithoutCandidateFailAndChangeNothing) {
  auto cache = open_ok(dir);
  EXPECT_EQ(cache.mark_prepared().error().render(), "no managed candidate to prepare");
  EXPECT_EQ(cache.mark_attempting().error().render(), "no managed candidate to apply");
  EXPECT_EQ(cache.promote_healthy().error().render(), "no managed candidate to promote");
  EXPECT_EQ(row(dir), "legacy|0|0|0|0|0|\n");
}

TEST_F(CacheTest, MarkFailedKeepsHealthyAndStoresOneRedactedLine) {
  auto cache = open_ok(dir);
  ASSERT_TRUE(cache.receive(envelope(1)));
  ASSERT_TRUE(cache.promote_healthy());
  ASSERT_TRUE(cache.receive(envelope(2)));
  ASSERT_TRUE(cache.mark_prepared());
  ASSERT_TRUE(cache.mark_failed("  start ota: boom\r\nback-trace line\n"));
  EXPECT_FALSE(cache.candidate());
  EXPECT_FALSE(cache.prepared());
  EXPECT_EQ(cache.healthy(), envelope(1));
  EXPECT_EQ(cache.latest(), envelope(2));
  EXPECT_EQ(cache.error(), "start ota: boom");
  EXPECT_EQ(row(dir), "managed|0|1|1|0|0|start ota: boom\n");

  for (const char* blank : {"", " \t \n second line"}) {
    ASSERT_TRUE(cache.receive(envelope(cache.latest()->generation + 1)));
    ASSERT_TRUE(cache.mark_failed(blank));
    EXPECT_EQ(cache.error(), "configuration apply failed");
  }
  EXPECT_EQ(open_ok(dir).error(), "configuration apply failed");
}

TEST_F(CacheTest, PromotionByModeAndDisabledFlag) {
  struct Case {
    const char* what;
    ConfigurationMode start;
    bool managed_first;  // promote an enabled envelope first, to reach "managed"
    DesiredConfig candidate;
    std::string row_after;
    bool becomes_healthy;
  } cases[] = {
      {"legacy, enabled", ConfigurationMode::legacy, false, envelope(3), "managed|0|1|1|0|0|", true},
      {"legacy, disabled", ConfigurationMode::legacy, false, disabled_envelope(3), "legacy|0|0|1|0|0|", false},
      {"waiting, enabled", ConfigurationMode::waiting, false, envelope(3), "managed|0|1|1|0|0|", true},
      {"waiting, disabled", ConfigurationMode::waiting, false, disabled_envelope(3), "waiting|0|0|1|0|0|", false},
      {"managed, disabled", ConfigurationMode::legacy, true, disabled_envelope(3), "managed|0|1|1|0|0|", true},
  };
  for (const auto& c : cases) {
    zorvik::testing::TempDir t;
    auto cache = open_ok(t.path(), c.start);
    if (c.managed_first) {
      ASSERT_TRUE(cache.receive(envelope(1)));
      ASSERT_TRUE(cache.promote_healthy());
    }
    ASSERT_TRUE(cache.receive(c.candidate)) << c.what;
    ASSERT_TRUE(cache.mark_attempting());
    ASSERT_TRUE(cache.promote_healthy()) << c.what;
    EXPECT_FALSE(cache.candidate()) << c.what;
    EXPECT_EQ(row(t.path()), c.row_after + "\n") << c.what;
    if (c.becomes_healthy) {
      EXPECT_EQ(cache.healthy(), c.candidate) << c.what;
    }
    auto reopened = open_ok(t.path());
    // The next start finds no candidate to try again, and no repair text.
    EXPECT_FALSE(reopened.candidate()) << c.what;
    EXPECT_EQ(reopened.error(), "") << c.what;
    EXPECT_EQ(reopened.mode(), cache.mode()) << c.what;
  }
}

TEST_F(CacheTest, InterruptedCandidateIsDiscardedAtOpen) {
  {
    auto cache = open_ok(dir);
    ASSERT_TRUE(cache.receive(envelope(1)));
    ASSERT_TRUE(cache.promote_healthy());
    ASSERT_TRUE(cache.receive(envelope(2)));
  }
  // What a process leaves when it died after starting the candidate.
  sqlite3_cli(db, "UPDATE managed_config SET attempting=1, prepared=1 WHERE id=1;");
  auto cache = open_ok(dir);
  EXPECT_FALSE(cache.candidate());
  EXPECT_FALSE(cache.prepared());
  EXPECT_EQ(cache.error(), "candidate failed before healthy promotion");
  EXPECT_EQ(cache.healthy(), envelope(1));
  EXPECT_EQ(cache.latest(), envelope(2));
  EXPECT_EQ(row(dir), "managed|0|1|1|0|0|candidate failed before healthy promotion\n");

  // The discarded candidate is kept until its failure was delivered, across opens.
  const DiscardedCandidate expected{2, envelope(2).content_hash};
  EXPECT_EQ(cache.discarded(), expected);
  auto reopened = open_ok(dir);
  EXPECT_EQ(reopened.discarded(), expected);
  ASSERT_TRUE(reopened.clear_discarded());
  EXPECT_FALSE(reopened.discarded());
  EXPECT_FALSE(open_ok(dir).discarded());
  EXPECT_EQ(sqlite3_cli(db, "SELECT discarded_generation IS NULL, discarded_hash IS NULL FROM managed_config;"),
            "1|1\n");
}

TEST_F(CacheTest, CorruptSlotsAreRepairedNotReturned) {
  {
    auto cache = open_ok(dir);
    ASSERT_TRUE(cache.receive(envelope(1)));
    ASSERT_TRUE(cache.promote_healthy());
    ASSERT_TRUE(cache.receive(envelope(2)));
  }
  auto tampered = envelope(1);
  tampered.content_hash = std::string(64, '0');  // decodes, but no longer validates
  // An unreadable candidate is named by the latest slot written with it, if that one reads.
  const DiscardedCandidate second{2, envelope(2).content_hash}, unknown{0, ""};
  struct Case {
    const char* what;
    std::string sql;
    std::string error;
    std::string row_after;
    std::optional<DiscardedCandidate> discarded;
  } cases[] = {
      {"garbage healthy", "UPDATE managed_config SET healthy='{not json' WHERE id=1;", "healthy cache is corrupt",
       "managed|1|0|1|0|0|healthy cache is corrupt", std::nullopt},
      {"healthy that no longer validates",
       "UPDATE managed_config SET healthy=" + quote_literal(tampered.to_json()) + ";", "healthy cache is corrupt",
       "managed|1|0|1|0|0|healthy cache is corrupt", std::nullopt},
      {"healthy of another storage class", "UPDATE managed_config SET healthy=42;", "healthy cache is corrupt",
       "managed|1|0|1|0|0|healthy cache is corrupt", std::nullopt},
      {"garbage candidate", "UPDATE managed_config SET candidate='[]';", "candidate failed before healthy promotion",
       "managed|0|1|1|0|0|candidate failed before healthy promotion", second},
      {"both", "UPDATE managed_config SET candidate='x', healthy='y';", "candidate failed before healthy promotion",
       "managed|0|0|1|0|0|healthy cache is corrupt", second},
      {"garbage candidate and latest", "UPDATE managed_config SET candidate='x', latest='x';",
       "candidate failed before healthy promotion", "managed|0|1|1|0|0|candidate failed before healthy promotion",
       unknown},
  };
  const std::string good =
      sqlite3_cli(db, "SELECT quote(candidate), quote(healthy), quote(latest) FROM managed_config;");
  const auto first = good.find('|'), second_bar = good.find('|', first + 1);
  for (const auto& c : cases) {
    sqlite3_cli(db, "UPDATE managed_config SET candidate=" + good.substr(0, first) +
                        ", healthy=" + good.substr(first + 1, second_bar - first - 1) +
                        ", latest=" + good.substr(second_bar + 1, good.size() - second_bar - 2) +
                        ", error='', discarded_generation=NULL, discarded_hash=NULL;");
    sqlite3_cli(db, c.sql);
    auto cache = ConfigCache::open(dir, ConfigurationMode::legacy);
    ASSERT_TRUE(cache) << c.what << ": " << cache.error().render();
    EXPECT_EQ(cache->error(), c.error) << c.what;
    EXPECT_EQ(row(dir), c.row_after + "\n") << c.what;
    EXPECT_EQ(cache->discarded(), c.discarded) << c.what;
    if (c.discarded != unknown) {
      EXPECT_EQ(cache->latest(), envelope(2)) << c.what;
    }
  }
}

TEST_F(CacheTest, OlderSchemaGainsColumnsAndLatestFallsBack) {
  fs::create_directories(dir);
  const std::string old_table =
      "CREATE TABLE managed_config (id INTEGER PRIMARY KEY CHECK(id=1), mode TEXT NOT NULL, candidate TEXT, healthy "
      "TEXT, attempting INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '');";
  struct Case {
    const char* what;
    std::optional<DesiredConfig> candidate, healthy;
    std::optional<DesiredConfig> latest;
  } cases[] = {
      {"candidate and healthy", envelope(4), envelope(3), envelope(4)},
      {"healthy only", std::nullopt, envelope(3), envelope(3)},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    zorvik::testing::TempDir t;
    auto text = [](const std::optional<DesiredConfig>& e) { return e ? quote_literal(e->to_json()) : "NULL"; };
    sqlite3_cli(t / kCacheFileName, old_table + "INSERT INTO managed_config(id,mode,candidate,healthy) VALUES(1," +
                                        "'managed'," + text(c.candidate) + "," + text(c.healthy) + ");");
    auto cache = open_ok(t.path(), ConfigurationMode::waiting);
    EXPECT_EQ(cache.mode(), ConfigurationMode::managed) << c.what;
    EXPECT_EQ(cache.candidate(), c.candidate) << c.what;
    EXPECT_EQ(cache.latest(), c.latest) << c.what;
    EXPECT_FALSE(cache.prepared()) << c.what;
    // The columns were added; the fallback is not written back.
    EXPECT_EQ(sqlite3_cli(t / kCacheFileName, "SELECT latest IS NULL, prepared FROM managed_config;"), "1|0\n")
        << c.what;
    // The later columns are usable.
    if (c.candidate) {
      ASSERT_TRUE(cache.mark_prepared()) << c.what;
    }
  }
}

TEST_F(CacheTest, OpenFailures) {
  fs::create_directories(dir);
  sqlite3_cli(db,
              "CREATE TABLE managed_config (id INTEGER PRIMARY KEY CHECK(id=1), mode TEXT NOT NULL, candidate TEXT, "
              "healthy TEXT, latest TEXT, attempting INTEGER NOT NULL DEFAULT 0, prepared INTEGER NOT NULL DEFAULT 0, "
              "error TEXT NOT NULL DEFAULT ''); INSERT INTO managed_config(id,mode) VALUES(1,'Managed');");
  auto r = ConfigCache::open(dir, ConfigurationMode::legacy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "invalid managed configuration mode");

  zorvik::testing::TempDir t;
  t.write(kCacheFileName, std::string(4096, 'x'));  // not a database
  r = ConfigCache::open(t.path(), ConfigurationMode::legacy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open managed configuration cache");
}

}  // namespace
