// The node registry on real SQLite files; older files are made with the
// sqlite3 tool, and the tool reads back what the registry wrote.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "node/registry/registry.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::node::registry;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using zorvik::testing::run_process;
using zorvik::testing::TempDir;

namespace {

// Runs SQL through the sqlite3 tool; returns its output (rows as "a|b" lines).
std::string cli(const std::filesystem::path& db, const std::string& sql) {
  auto r = run_process({.args = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", db.string(), sql}});
  EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
  return r.out;
}

// The `nodes` table of files written before install records and the two late columns.
constexpr const char* kOldNodesTable =
    "CREATE TABLE nodes (domain TEXT PRIMARY KEY, version TEXT NOT NULL, abi_version INTEGER NOT NULL,"
    " path TEXT NOT NULL, signer TEXT NOT NULL DEFAULT '', capabilities_json TEXT NOT NULL DEFAULT '{}',"
    " health TEXT NOT NULL DEFAULT 'unknown', last_health_at TEXT, source TEXT NOT NULL DEFAULT '',"
    " enabled INTEGER NOT NULL DEFAULT 1, installed_at TEXT NOT NULL, updated_at TEXT NOT NULL);";

NodeRecord plugin(std::string domain, std::string version = "1.0.0") {
  NodeRecord r;
  r.domain = std::move(domain);
  r.version = std::move(version);
  r.path = "/opt/nodes/lib" + r.domain + ".so";
  r.signer = "vendor";
  r.capabilities_json = R"({"abi_version":1,"domain":")" + r.domain + R"(","ops":[]})";
  r.source = "ota";
  return r;
}

NodeRecord projection(std::string domain) {
  NodeRecord r;
  r.domain = std::move(domain);
  r.version = "builtin";
  r.source = "builtin";
  return r;
}

InstallRecord install(std::string sha, std::int64_t trust_version = 4) {
  return InstallRecord{std::move(sha), "Example Publisher", {"leaf-a", "leaf-b"}, trust_version};
}

std::vector<std::string> domains(const std::vector<NodeRecord>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.domain);
  return out;
}

std::string error_of(const Status& st) {
  return st ? std::string("success") : st.error().render();
}

struct RegistryFile : ::testing::Test {
  TempDir dir;
  std::filesystem::path path = dir / "data/registry.db";
  Registry open() {
    auto r = Registry::open(path);
    EXPECT_TRUE(r) << r.error().render();
    return std::move(*r);
  }
};

}  // namespace

TEST_F(RegistryFile, NewFileInAMissingFolderHasTheThreeTablesInWalMode) {
  auto reg = open();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
  EXPECT_EQ(cli(path, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(cli(path, "SELECT name FROM sqlite_master ORDER BY name"),
            "legacy_node_domains\nnode_install_records\nnodes\n"
            "sqlite_autoindex_legacy_node_domains_1\nsqlite_autoindex_node_install_records_1\n"
            "sqlite_autoindex_nodes_1\n");
  // name|type|notnull|default|pk, in column order.
  EXPECT_EQ(cli(path, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('nodes')"),
            "domain|TEXT|0||1\nversion|TEXT|1||0\nabi_version|INTEGER|1||0\npath|TEXT|1||0\n"
            "signer|TEXT|1|''|0\ncapabilities_json|TEXT|1|'{}'|0\nhealth|TEXT|1|'unknown'|0\n"
            "last_health_at|TEXT|0||0\nsource|TEXT|1|''|0\nenabled|INTEGER|1|1|0\ninstalled_at|TEXT|1||0\n"
            "updated_at|TEXT|1||0\nsignatures_json|TEXT|1|'[]'|0\nclsid|TEXT|0||0\n");
  EXPECT_EQ(cli(path, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('node_install_records')"),
            "domain|TEXT|0||1\nsha256|TEXT|1||0\npublisher|TEXT|1|''|0\nsigners_json|TEXT|1|'[]'|0\n"
            "trust_list_version_at_install|INTEGER|1|0|0\nrecorded_at|TEXT|1||0\n");
  EXPECT_EQ(cli(path, "SELECT name, type, pk FROM pragma_table_info('legacy_node_domains')"), "domain|TEXT|1\n");
  EXPECT_EQ(cli(path, "SELECT count(*) FROM legacy_node_domains"), "0\n");
  EXPECT_THAT(*reg.list(), ::testing::IsEmpty());
}

// Registry on real files: a file from before install records lists its
// domains as legacy once, never again on reopen; missing late columns are added.
TEST_F(RegistryFile, FileFromBeforeInstallRecordsListsItsDomainsAsLegacyOnce) {
  std::filesystem::create_directories(path.parent_path());
  cli(path, std::string(kOldNodesTable) +
                "INSERT INTO nodes (domain, version, abi_version, path, installed_at, updated_at, enabled)"
                " VALUES ('scan', '0.9', 1, '/opt/libscan.so', 't0', 't0', 1), ('beta', '2', 1, '/opt/b.so', 't0', "
                "'t0', 0);");
  {
    auto reg = open();
    EXPECT_EQ(cli(path, "SELECT domain FROM legacy_node_domains ORDER BY domain"), "beta\nscan\n");
    EXPECT_TRUE(*reg.legacy_migration_allowed("scan"));
    EXPECT_FALSE(*reg.legacy_migration_allowed("other"));
    // The late columns are there, old rows filled with their defaults.
    auto row = *reg.get("scan");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->signatures_json, "[]");
    EXPECT_FALSE(row->clsid);
    EXPECT_EQ(row->path, "/opt/libscan.so");
    EXPECT_EQ(row->signer, "");
    EXPECT_EQ(row->health, "unknown");
    EXPECT_FALSE((*reg.get("beta"))->enabled);
  }
  // A domain added after the first open is never legacy, whatever reopens follow.
  cli(path,
      "INSERT INTO nodes (domain, version, abi_version, path, installed_at, updated_at)"
      " VALUES ('late', '1', 1, '/opt/late.so', 't1', 't1'); DELETE FROM legacy_node_domains WHERE domain = 'beta';");
  open();
  open();
  EXPECT_EQ(cli(path, "SELECT domain FROM legacy_node_domains ORDER BY domain"), "scan\n");
  EXPECT_EQ(cli(path, "SELECT count(*) FROM pragma_table_info('nodes')"), "14\n");
}

// Opening a file whose schema is complete only reads: it goes on while
// another connection holds the write lock, as a node child's open does while
// the agent writes.
TEST_F(RegistryFile, CompleteFileOpensAndReadsWhileAnotherConnectionWrites) {
  ASSERT_TRUE(open().upsert_preserving_enabled_with_install(plugin("scan"), install("aa")));
  auto writer = zorvik::sqlite::Database::open(path);
  ASSERT_TRUE(writer) << writer.error().render();
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  auto reg = Registry::open(path);
  ASSERT_TRUE(reg) << reg.error().render();
  auto row = reg->get("scan");
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().render());
  EXPECT_EQ((*row)->path, "/opt/nodes/libscan.so");
  ASSERT_TRUE(writer->exec("COMMIT"));
}

TEST_F(RegistryFile, FileThatHadInstallRecordsGainsNoLegacyDomains) {
  std::filesystem::create_directories(path.parent_path());
  cli(path, std::string(kOldNodesTable) +
                "CREATE TABLE node_install_records (domain TEXT PRIMARY KEY, sha256 TEXT NOT NULL);"
                "INSERT INTO nodes (domain, version, abi_version, path, installed_at, updated_at)"
                " VALUES ('scan', '1', 1, '/opt/libscan.so', 't0', 't0');");
  auto reg = open();
  EXPECT_EQ(cli(path, "SELECT count(*) FROM legacy_node_domains"), "0\n");
  EXPECT_FALSE(*reg.legacy_migration_allowed("scan"));
  EXPECT_EQ((*reg.get("scan"))->signatures_json, "[]");
}

TEST_F(RegistryFile, OpenFailuresNameWhatFailed) {
  dir.write("blocker", "a file where a folder should be");
  auto r = Registry::open(dir / "blocker/data/registry.db");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().render(), StartsWith("create " + (dir / "blocker/data").string() + ": "));

  auto nul = Registry::open(dir / std::string("reg\0istry.db", 12));
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().render(), StartsWith("open "));
  EXPECT_FALSE(std::filesystem::exists(dir / "reg"));

  std::filesystem::create_directories(dir / "adir.db");
  auto folder = Registry::open(dir / "adir.db");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().render(), StartsWith("open " + (dir / "adir.db").string() + ": "));
}

// Registry on real files: upserting a disabled row keeps it disabled with its `installed_at`.
TEST_F(RegistryFile, UpsertKeepsEnabledAndInstalledAtAndReplacesTheRest) {
  auto reg = open();
  auto first = plugin("scan", "1.0.0");
  first.installed_at = "ignored";
  first.updated_at = "ignored";
  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(first, std::nullopt));
  auto stored = **reg.get("scan");
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.installed_at, stored.updated_at);
  EXPECT_THAT(stored.installed_at, ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\.[0-9]+)?Z)"));

  ASSERT_TRUE(reg.set_enabled("scan", false));
  cli(path, "UPDATE nodes SET installed_at = '2001-01-01T00:00:00Z', updated_at = '2001-01-01T00:00:00Z'");

  NodeRecord second{"scan",
                    "2.0.0",
                    3,
                    "/opt/v2/libscan.so",
                    "other-signer",
                    R"({"ops":[1]})",
                    "degraded",
                    "2024-05-05T00:00:00Z",
                    "bundled",
                    true,
                    "x",
                    "y",
                    R"(["sig"])",
                    "{c1a55}"};
  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(second, std::nullopt));
  auto now = **reg.get("scan");
  EXPECT_FALSE(now.enabled);
  EXPECT_EQ(now.installed_at, "2001-01-01T00:00:00Z");
  EXPECT_NE(now.updated_at, "2001-01-01T00:00:00Z");
  NodeRecord expected = second;
  expected.enabled = false;
  expected.installed_at = now.installed_at;
  expected.updated_at = now.updated_at;
  EXPECT_EQ(now, expected);

  // A new row takes the record's own flag.
  auto off = plugin("off");
  off.enabled = false;
  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(off, std::nullopt));
  EXPECT_EQ(cli(path, "SELECT enabled, typeof(abi_version), typeof(enabled) FROM nodes WHERE domain = 'off'"),
            "0|integer|integer\n");
}

TEST_F(RegistryFile, UpsertWithInstallRecordStoresProvenanceAndClearsTheLegacyMark) {
  std::filesystem::create_directories(path.parent_path());
  cli(path, std::string(kOldNodesTable) +
                "INSERT INTO nodes (domain, version, abi_version, path, installed_at, updated_at)"
                " VALUES ('scan', '1', 1, '/opt/libscan.so', 't0', 't0'), ('keep', '1', 1, '/k.so', 't0', 't0');");
  auto reg = open();
  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(plugin("scan", "2"), install("ab12", 9)));
  EXPECT_EQ(cli(path, "SELECT domain FROM legacy_node_domains"), "keep\n");
  EXPECT_EQ(*reg.install_record("scan"), install("ab12", 9));
  EXPECT_EQ(cli(path, "SELECT signers_json, publisher FROM node_install_records"),
            "[\"leaf-a\",\"leaf-b\"]|Example Publisher\n");

  // A later install replaces the provenance whole.
  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(plugin("scan", "3"), InstallRecord{"cd34", "", {}, 10}));
  EXPECT_EQ(*reg.install_record("scan"), (InstallRecord{"cd34", "", {}, 10}));
  EXPECT_FALSE(*reg.install_record("keep"));
}

// Registry on real files: a record shadowing a reserved domain, or "builtin"
// for another domain, is refused before any write.
TEST_F(RegistryFile, ReservedDomainsAreRefusedBeforeAnyWrite) {
  auto reg = open();
  // Another connection holds the write lock: a refusal that reached the
  // file would wait out the lock and fail with a different text.
  auto other = *zorvik::sqlite::Database::open(path);
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));

  auto rtc_external = plugin("rtc");
  auto rtc_with_path = projection("rtc");
  rtc_with_path.path = "/opt/librtc.so";
  auto rtc_with_clsid = projection("rtc");
  rtc_with_clsid.clsid = "{1}";
  auto builtin_elsewhere = projection("scan");
  auto rtc_capitalised = projection("RTC");
  struct Case {
    NodeRecord record;
    std::optional<InstallRecord> install;
    std::string error;
  } cases[] = {
      {rtc_external, std::nullopt, "NATIVE_DOMAIN_RESERVED: external record cannot shadow rtc"},
      {rtc_with_path, std::nullopt, "NATIVE_DOMAIN_RESERVED: external record cannot shadow rtc"},
      {rtc_with_clsid, std::nullopt, "NATIVE_DOMAIN_RESERVED: external record cannot shadow rtc"},
      {builtin_elsewhere, std::nullopt, "NATIVE_DOMAIN_RESERVED: unknown native domain scan"},
      {rtc_capitalised, std::nullopt, "NATIVE_DOMAIN_RESERVED: unknown native domain RTC"},
      {projection("sbom"), install("ab"),
       "NATIVE_DOMAIN_RESERVED: sbom is implemented by Zorvik, not an external node"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(reg.upsert_preserving_enabled_with_install(c.record, c.install)), c.error) << c.record.domain;
  }
  EXPECT_EQ(error_of(reg.reconcile_native_projection({projection("sbom"), rtc_external})),
            "NATIVE_DOMAIN_RESERVED: external record cannot shadow rtc");
  EXPECT_EQ(error_of(reg.remove("ai-access")),
            "NATIVE_CAPABILITY_UNREGISTER_FORBIDDEN: ai-access is part of the Zorvik binary; disconnect or pause "
            "access instead");
  ASSERT_TRUE(other.exec("ROLLBACK"));
  EXPECT_EQ(cli(path, "SELECT count(*) FROM nodes"), "0\n");
  EXPECT_EQ(cli(path, "SELECT count(*) FROM node_install_records"), "0\n");
}

TEST(NativeDomains, OnlyTheFiveExactNamesAreReserved) {
  for (const char* d : {"sbom", "hbom", "pbom", "rtc", "ai-access"}) {
    EXPECT_TRUE(native::is_reserved(d)) << d;
    EXPECT_EQ(error_of(native::require_external(d)),
              std::string("NATIVE_DOMAIN_RESERVED: ") + d + " is implemented by Zorvik, not an external node");
    EXPECT_EQ(error_of(native::require_removable(d)),
              std::string("NATIVE_CAPABILITY_UNREGISTER_FORBIDDEN: ") + d +
                  " is part of the Zorvik binary; disconnect or pause access instead");
  }
  for (const char* d : {"Sbom", "ai_access", "rtc ", "", "scan"}) {
    EXPECT_FALSE(native::is_reserved(d)) << d;
    EXPECT_TRUE(native::require_external(d));
    EXPECT_TRUE(native::require_removable(d));
  }
  EXPECT_TRUE(native::validate_record(projection("ai-access")));
  EXPECT_TRUE(native::validate_record(plugin("scan")));
}

// Registry on real files: reconcile removes only "builtin" rows.
TEST_F(RegistryFile, ReconcileMakesTheProjectionsEqualToTheGivenList) {
  auto reg = open();
  std::vector<NodeRecord> all;
  for (const char* d : {"sbom", "hbom", "pbom", "rtc", "ai-access"}) all.push_back(projection(d));
  ASSERT_TRUE(reg.reconcile_native_projection(all));
  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(plugin("scan"), std::nullopt));
  ASSERT_TRUE(reg.set_enabled("hbom", false));
  // A row of a reserved domain written by something other than the registry.
  cli(path, "UPDATE nodes SET source = 'legacy-installer', path = '/opt/libpbom.so' WHERE domain = 'pbom'");
  EXPECT_THAT(domains(*reg.list()), ElementsAre("ai-access", "hbom", "pbom", "rtc", "sbom", "scan"));

  ASSERT_TRUE(reg.reconcile_native_projection({projection("sbom"), projection("hbom")}));
  EXPECT_THAT(domains(*reg.list()), ElementsAre("hbom", "pbom", "sbom", "scan"));
  EXPECT_FALSE((*reg.get("hbom"))->enabled);  // the flag survives a restart's reconcile
  EXPECT_EQ((*reg.get("pbom"))->source, "legacy-installer");

  // A list holding anything but projections writes nothing.
  auto foreign = plugin("scan2");
  EXPECT_EQ(error_of(reg.reconcile_native_projection({projection("rtc"), foreign})), "not a native projection");
  EXPECT_FALSE(*reg.get("rtc"));

  ASSERT_TRUE(reg.reconcile_native_projection({}));
  EXPECT_THAT(domains(*reg.list()), ElementsAre("pbom", "scan"));
}

TEST_F(RegistryFile, ReadsAndSingleStatementWrites) {
  auto reg = open();
  for (const char* d : {"b", "a", "B", "_", "a-b"}) {
    auto r = plugin(d);
    r.enabled = std::string(d) != "a";
    ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(r, std::nullopt));
  }
  EXPECT_THAT(domains(*reg.list()), ElementsAre("B", "_", "a", "a-b", "b"));
  EXPECT_THAT(domains(*reg.list_enabled()), ElementsAre("B", "_", "a-b", "b"));
  EXPECT_FALSE(*reg.get("c"));

  cli(path, "UPDATE nodes SET updated_at = 'old'");
  ASSERT_TRUE(reg.set_health("b", node_abi::HealthStatus::unavailable, "2025-01-01T00:00:00Z"));
  auto b = **reg.get("b");
  EXPECT_EQ(b.health, "unavailable");
  EXPECT_EQ(b.last_health_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(b.updated_at, "old");

  ASSERT_TRUE(reg.set_enabled("a", true));
  EXPECT_TRUE((*reg.get("a"))->enabled);
  EXPECT_NE((*reg.get("a"))->updated_at, "old");

  const std::string before = cli(path, "SELECT * FROM nodes ORDER BY domain");
  EXPECT_TRUE(reg.set_enabled("nope", false));
  EXPECT_TRUE(reg.set_health("nope", node_abi::HealthStatus::healthy, "t"));
  EXPECT_EQ(cli(path, "SELECT * FROM nodes ORDER BY domain"), before);
}

TEST_F(RegistryFile, RowsAreReadStrictly) {
  auto reg = open();
  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(plugin("scan"), std::nullopt));
  cli(path, "UPDATE nodes SET enabled = 7");
  EXPECT_TRUE((*reg.get("scan"))->enabled);

  // Column affinity would turn a number into text: a BLOB stays what it is.
  cli(path, "UPDATE nodes SET signer = x'3132'");
  auto bad = reg.get("scan");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().render(), StartsWith("get node: "));
  auto listed = reg.list();
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().render(), StartsWith("list nodes: "));

  cli(path, "UPDATE nodes SET signer = '', abi_version = 'one'");
  EXPECT_FALSE(reg.get("scan"));
  cli(path, "UPDATE nodes SET abi_version = 4294967296");
  EXPECT_FALSE(reg.get("scan"));

  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(plugin("scan"), install("ab")));
  cli(path, "UPDATE node_install_records SET signers_json = '[1]'");
  auto signers = reg.install_record("scan");
  ASSERT_FALSE(signers);
  EXPECT_THAT(signers.error().render(), StartsWith("get node install record: "));
}

TEST_F(RegistryFile, RemoveDeletesTheDomainFromAllThreeTables) {
  std::filesystem::create_directories(path.parent_path());
  cli(path, std::string(kOldNodesTable) +
                "INSERT INTO nodes (domain, version, abi_version, path, installed_at, updated_at)"
                " VALUES ('old', '1', 1, '/o.so', 't0', 't0'), ('kept', '1', 1, '/k.so', 't0', 't0');");
  auto reg = open();
  ASSERT_TRUE(reg.reconcile_native_projection({projection("sbom")}));
  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(plugin("scan"), install("ab")));
  ASSERT_TRUE(*reg.migrate_legacy_install_record("kept", install("cd")));

  // Registry on real files: removing a reserved domain is refused.
  EXPECT_EQ(error_of(reg.remove("sbom")),
            "NATIVE_CAPABILITY_UNREGISTER_FORBIDDEN: sbom is part of the Zorvik binary; disconnect or pause access "
            "instead");
  EXPECT_TRUE(*reg.get("sbom"));

  ASSERT_TRUE(reg.remove("scan"));
  ASSERT_TRUE(reg.remove("old"));
  ASSERT_TRUE(reg.remove("never-there"));
  EXPECT_THAT(domains(*reg.list()), ElementsAre("kept", "sbom"));
  EXPECT_EQ(cli(path, "SELECT domain FROM node_install_records"), "kept\n");
  EXPECT_EQ(cli(path, "SELECT count(*) FROM legacy_node_domains"), "0\n");
}

TEST_F(RegistryFile, LegacyMigrationStoresOneRecordPerLegacyDomain) {
  std::filesystem::create_directories(path.parent_path());
  cli(path, std::string(kOldNodesTable) +
                "INSERT INTO nodes (domain, version, abi_version, path, installed_at, updated_at)"
                " VALUES ('old', '1', 1, '/o.so', 't0', 't0'), ('old2', '1', 1, '/o2.so', 't0', 't0');");
  auto reg = open();
  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(plugin("new"), install("n1")));

  // Not legacy: nothing stored, none returned.
  EXPECT_EQ(*reg.migrate_legacy_install_record("stranger", install("s1")), std::nullopt);
  EXPECT_FALSE(*reg.install_record("stranger"));
  // Already has a record: the stored one wins.
  EXPECT_EQ(*reg.migrate_legacy_install_record("new", install("other")), install("n1"));

  EXPECT_EQ(*reg.migrate_legacy_install_record("old", install("first", 3)), install("first", 3));
  EXPECT_FALSE(*reg.legacy_migration_allowed("old"));
  EXPECT_EQ(*reg.migrate_legacy_install_record("old", install("second", 5)), install("first", 3));
  EXPECT_EQ(cli(path, "SELECT sha256, trust_list_version_at_install FROM node_install_records WHERE domain = 'old'"),
            "first|3\n");
  EXPECT_TRUE(*reg.legacy_migration_allowed("old2"));
}

TEST_F(RegistryFile, RacingMigrationsOnSeparateConnectionsAgreeOnOneRecord) {
  constexpr int kDomains = 20;
  constexpr int kOpeners = 6;
  std::filesystem::create_directories(path.parent_path());
  std::string seed = kOldNodesTable;
  for (int d = 0; d < kDomains; ++d) {
    seed += "INSERT INTO nodes (domain, version, abi_version, path, installed_at, updated_at) VALUES ('old" +
            std::to_string(d) + "', '1', 1, '/o.so', 't0', 't0');";
  }
  cli(path, seed);
  open();
  std::vector<Registry> regs;
  for (int i = 0; i < kOpeners; ++i) regs.push_back(open());
  // got[opener][domain]: what each opener was told is the domain's record.
  std::vector<std::vector<std::optional<InstallRecord>>> got(kOpeners,
                                                             std::vector<std::optional<InstallRecord>>(kDomains));
  std::vector<std::string> errors(kOpeners);
  {
    std::latch start(kOpeners);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int d = 0; d < kDomains; ++d) {
          auto r =
              regs[i].migrate_legacy_install_record("old" + std::to_string(d), install("sha-" + std::to_string(i)));
          if (!r) {
            errors[i] = r.error().render();
            return;
          }
          got[i][d] = *r;
        }
      });
    }
  }
  for (int d = 0; d < kDomains; ++d) {
    auto stored = **regs[0].install_record("old" + std::to_string(d));
    for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(got[i][d], stored) << "opener " << i << " domain " << d;
  }
  for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(errors[i], "") << i;
  EXPECT_EQ(cli(path, "SELECT count(*) FROM node_install_records"), std::to_string(kDomains) + "\n");
  EXPECT_EQ(cli(path, "SELECT count(*) FROM legacy_node_domains"), "0\n");
}

TEST_F(RegistryFile, OneRegistrySharedBetweenThreads) {
  auto reg = open();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          const std::string d = fmt::format("n{}-{}", t, i);
          EXPECT_TRUE(reg.upsert_preserving_enabled_with_install(plugin(d), install(d)));
          EXPECT_TRUE(reg.set_health(d, node_abi::HealthStatus::healthy, "t"));
          EXPECT_TRUE(reg.get(d));
        }
      });
    }
  }
  EXPECT_EQ(reg.list()->size(), 80u);
  EXPECT_EQ(cli(path, "SELECT count(*) FROM node_install_records"), "80\n");
}

// Several node children may be the first to open a new or pre-install-record
// file at the same moment; every one of them must get a usable registry, and
// the old file's domains become legacy exactly once.
TEST_F(RegistryFile, ConcurrentFirstOpensAllSucceed) {
  constexpr int kOpeners = 8;
  for (const bool old_file : {false, true}) {
    for (int round = 0; round < 10; ++round) {
      std::filesystem::remove_all(path.parent_path());
      std::filesystem::create_directories(path.parent_path());
      if (old_file) {
        cli(path, std::string(kOldNodesTable) +
                      "INSERT INTO nodes (domain, version, abi_version, path, installed_at, updated_at) "
                      "VALUES ('old', '1', 1, '/o.so', 't0', 't0');");
      }
      std::vector<std::string> errors(kOpeners);
      {
        std::latch start(kOpeners);
        std::vector<std::jthread> threads;
        for (int i = 0; i < kOpeners; ++i) {
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto r = Registry::open(path);
            if (!r) errors[i] = r.error().render();
          });
        }
      }
      for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(errors[i], "") << "old file " << old_file << " opener " << i;
      EXPECT_EQ(cli(path, "SELECT group_concat(domain) FROM legacy_node_domains"), old_file ? "old\n" : "\n");
    }
  }
}
