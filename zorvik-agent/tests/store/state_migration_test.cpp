#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <thread>

#include "common/fs.hpp"
#include "common/sqlite.hpp"
#include "inventory/store/inventory_store.hpp"
#include "ota/state/state_store.hpp"
#include "store/legacy_update_file.hpp"
#include "store/migrations.hpp"
#include "support/legacy_update_table.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using namespace zorvik_agent::inventory::store;
using zorvik::sqlite::Database;
using zorvik::testing::TempDir;
using zorvik_agent::ota::state::testing::open_store;
using zorvik_agent::store::kStateSchemaVersion;
using zorvik_agent::store::migrate_state_db;

namespace {

Database raw(const std::filesystem::path& p) {
  auto db = Database::open(p, {.busy_timeout = std::chrono::milliseconds(5000)});
  EXPECT_TRUE(db) << db.error().render();
  return std::move(*db);
}

std::vector<std::string> strings(Database& db, const std::string& sql) {
  auto stmt = *db.prepare(sql);
  std::vector<std::string> out;
  while (*stmt.step()) {
    std::string row;
    for (int i = 0; i < stmt.column_count(); ++i) {
      if (i) row += '|';
      if (stmt.is_null(i)) {
        row += "NULL";
      } else if (auto n = stmt.column<std::int64_t>(i)) {
        row += std::to_string(*n);
      } else {
        row += *zorvik::sqlite::column_blob(stmt, i);
      }
    }
    out.push_back(row);
  }
  return out;
}

std::vector<std::string> schema(const std::filesystem::path& p) {
  auto db = raw(p);
  return strings(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

std::int32_t version_of(const std::filesystem::path& p) {
  auto db = raw(p);
  return *db.user_version();
}

// Every table at version 34 with its columns in order.
const std::map<std::string, std::string> kTables = {
    {"ota_sessions",
     "deployment_id,release_id,manifest_hash,status,current_step,device_id,project_id,fleet_id,queued_at,started_at,"
     "finished_at,cancel_requested,scheduled_at"},
    {"ota_session_components",
     "deployment_id,component_id,name,position,status,skip_reason,confirm_deadline,device_id,project_id,fleet_id,"
     "started_at,finished_at"},
    {"ota_session_steps",
     "deployment_id,step_id,component_id,role,position,status,attempt,exit_code,error,idempotency_key,"
     "remediation_depth,device_id,project_id,fleet_id,started_at,finished_at,last_activity_at"},
    {"ota_step_interrupts", "deployment_id,step_id,count"},
    {"ota_tenant", "id,project_id,fleet_id,updated_at"},
    {"ota_hold_state",
     "deployment_id,component_id,hold_name,step_id,started_at,timeout_hours,on_timeout,released,ended_at"},
    {"ota_windows", "window_id,timezone,days_of_week_json,start_time,duration_minutes"},
    {"ota_windows_meta", "id,windows_rev,computed_at"},
    {"ota_retention_meta", "id,retention_rev,computed_at,keep_per_provides"},
    {"ota_report_outbox",
     "id,topic,payload,created_at,attempts,next_at,device_id,project_id,fleet_id,deployment_id,terminal"},
    {"ota_deployment_closed", "deployment_id,reported_at"},
    {"ota_diagnostics_spool",
     "id,deployment_id,step_id,attempt,bundle_path,stdout_tail,stderr_tail,exit_code,signal,duration_ms,timed_out,"
     "host_agent_version,host_os_build,host_uptime_secs,host_disk_free_bytes,host_mem_available_bytes,collected_at,"
     "upload_attempts,upload_state,object_key,next_at,device_id,project_id,fleet_id"},
    {"ota_log_spool",
     "id,deployment_id,component_id,step_id,attempt,status,seq_from,seq_to,bundle_path,collected_at,upload_attempts,"
     "upload_state,object_key,next_at,device_id,project_id,fleet_id"},
    {"node_invoke_dedup", "request_id,seen_at,result_json"},
    {"ota_trust_keys", "key_id,fingerprint,algorithm,pem,active,role,continuity_sig,expires_at"},
    {"ota_trust_meta", "id,trust_version,org_id,remote_trust_version"},
    {"ota_trust_policy", "id,version,required_roles_json,loosen_role,loosen_key_id,loosen_signature"},
    {"ota_release_meta", "id,last_accepted_issued_at"},
    {"codesign_anchors", "role,fingerprint,cert_b64,position"},
    {"codesign_meta",
     "id,root_sequence,recovery_sequence,effective_trust_list_version,remote_trust_list_version,"
     "enrollment_bundle_sha256,revocation_snapshot_json"},
    {"codesign_crls", "issuer_sha256,crl_number,crl_b64,received_at"},
    {"codesign_trust_lists", "version,envelope_json,received_at"},
    {"codesign_revocations", "kind,sha256,effective_from_version,source_version,reason"},
    {"ota_chunk_progress", "artifact_id,chunk_index,verified_at"},
    {"ota_manifests", "deployment_id,payload,updated_at"},
    {"ota_staged_artifacts", "sha256,artifact_id,path,size_bytes,verified_at,gc_protected"},
    {"ota_staged_session_pins", "deployment_id,sha256"},
    {"ota_installed_components",
     "deployment_id,component_id,name,provides_name,provides_version,depends_on_json,pin,installed_at"},
    {"ota_retained_artifacts",
     "sha256,provides_name,provides_version,pin,superseded,installed_at,deployment_id,component_id"},
    {"sw_inventory",
     "kind,source,name,version,arch,vendor,installed_at,collected_at,device_id,project_id,fleet_id,superseded,scope,"
     "scope_id,scope_label,registry_subkey,installer,product_code,appx_package_full_name,appx_package_family_name,"
     "appx_scope,purl,cpe,license_spdx,supplier"},
    {"sw_inventory_meta", "id,digest,report_seq,last_collected_at,last_reported_digest,device_id,project_id,fleet_id"},
    {"hw_inventory",
     "kind,name,identifier,vendor,model,version,capacity,properties_json,collected_at,device_id,project_id,fleet_id,"
     "superseded"},
    {"hw_inventory_meta", "id,digest,report_seq,last_collected_at,last_reported_digest,device_id,project_id,fleet_id"},
    {"policy_inventory",
     "kind,source,scope,identifier,name,category,value,enforced,authority,properties_json,collected_at,device_id,"
     "project_id,fleet_id,superseded"},
    {"policy_inventory_meta",
     "id,digest,report_seq,last_collected_at,last_reported_digest,device_id,project_id,fleet_id"},
    {"inventory_reports",
     "id,kind,report_id,local_seq,digest,chunk_count,state,created_at,topic,send_attempts,inquiry_attempts,"
     "next_inquiry_at,all_acked_at,rejection_reason,consecutive_unknown,device_id,project_id,fleet_id"},
    {"inventory_report_chunks", "report_pk,chunk_index,payload,acked"},
    {"inventory_report_history", "kind,report_id,local_seq,digest,created_at"},
    {"inventory_receipt_mode",
     "kind,mode,legacy_concluded_at,committed_digest,committed_device_id,committed_project_id,committed_fleet_id"},
    {"ota_module_cache", "name,version,path,sha256,size_bytes,last_used_at"},
    {"ota_module_pins", "deployment_id,name,version"},
    {"agent_slots",
     "id,active_slot,active_version,pending_slot,pending_version,pending_deadline,boot_attempts,updated_at,device_id,"
     "project_id,fleet_id,self_update_deployment_id,self_update_component_id,self_update_step_id,self_update_attempt"},
};

// Opens `path` from `count` threads at once; each one's error text, or "".
std::vector<std::string> open_together(const std::filesystem::path& path, std::size_t count) {
  std::vector<std::thread> threads;
  std::vector<std::string> errors(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      auto s = OtaStateStore::open(path);
      if (!s) errors[i] = s.error().render();
    });
  }
  for (auto& t : threads) t.join();
  return errors;
}

}  // namespace

TEST(StateMigration, FreshFileReachesCurrentVersionInWalWithEveryTableAndIndex) {
  TempDir dir;
  auto path = default_state_db_path(dir.path());
  EXPECT_EQ(path, dir.path() / "data" / "state.db");
  ASSERT_TRUE(open_store(path));

  auto db = raw(path);
  EXPECT_EQ(*db.user_version(), 34);
  EXPECT_EQ(strings(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  auto tables =
      strings(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY name");
  std::vector<std::string> expected_tables;
  for (const auto& [name, _] : kTables) expected_tables.push_back(name);
  EXPECT_EQ(tables, expected_tables);
  for (const auto& [table, columns] : kTables) {
    auto cols = strings(db, "SELECT group_concat(name) FROM (SELECT name FROM pragma_table_info('" + table + "'))");
    EXPECT_EQ(cols.at(0), columns) << table;
  }
  EXPECT_EQ(strings(db,
                    "SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT "
                    "NULL ORDER BY name"),
            (std::vector<std::string>{
                "idx_ota_diagnostics_spool_due ON ota_diagnostics_spool",
                "idx_ota_log_spool_due ON ota_log_spool",
                "idx_ota_report_outbox_deployment ON ota_report_outbox",
                "idx_ota_report_outbox_due ON ota_report_outbox",
                "idx_ota_sessions_status ON ota_sessions",
                "inventory_report_history_kind_seq ON inventory_report_history",
                "inventory_reports_kind_state ON inventory_reports",
                "node_invoke_dedup_seen_at ON node_invoke_dedup",
            }));
  // Reopening a current file runs no step and changes nothing.
  auto before = schema(path);
  ASSERT_TRUE(open_store(path));
  EXPECT_EQ(schema(path), before);
}

TEST(StateMigration, SchemaIsTheSameWhicheverVersionAFileStartsFrom) {
  TempDir dir;
  auto fresh = dir / "fresh.db";
  ASSERT_TRUE(open_store(fresh));
  auto expected = schema(fresh);
  for (std::int32_t v = 0; v < kStateSchemaVersion; ++v) {
    auto path = dir / ("from-" + std::to_string(v) + ".db");
    {
      auto db = raw(path);
      ASSERT_TRUE(migrate_state_db(db, v));
      ASSERT_EQ(*db.user_version(), v);
    }
    ASSERT_TRUE(open_store(path)) << "from version " << v;
    EXPECT_EQ(version_of(path), 34);
    EXPECT_EQ(schema(path), expected) << "from version " << v;
  }
}

// A file at the current version that lost tables (or an index) gets them
// back, empty and in the current shape, at the next open; the rows of the
// tables still there are kept.
TEST(StateMigration, TablesMissingAtTheCurrentVersionAreRecreatedAtOpen) {
  TempDir dir;
  auto fresh = dir / "fresh.db";
  ASSERT_TRUE(open_store(fresh));
  const auto expected = schema(fresh);
  const std::vector<std::vector<std::string>> cases = {
      {"DROP TABLE sw_inventory"},
      {"DROP TABLE sw_inventory_meta"},
      {"DROP TABLE sw_inventory", "DROP TABLE sw_inventory_meta", "DROP TABLE inventory_reports"},
      {"DROP TABLE ota_report_outbox"},
      {"DROP INDEX idx_ota_log_spool_due"},
      // Files of agents from before the read indexes.
      {"DROP INDEX idx_ota_sessions_status"},
      {"DROP INDEX node_invoke_dedup_seen_at"},
  };
  for (const auto& drops : cases) {
    SCOPED_TRACE(drops.front());
    auto path = dir / "state.db";
    std::filesystem::remove(path);
    ASSERT_TRUE(open_store(path));
    {
      auto db = raw(path);
      ASSERT_TRUE(db.exec("INSERT INTO ota_tenant (id, project_id, updated_at) VALUES (1, 'p-1', 't')"));
      for (const auto& drop : drops) ASSERT_TRUE(db.exec(drop));
      ASSERT_NE(schema(path), expected);
    }
    ASSERT_TRUE(open_store(path));
    EXPECT_EQ(version_of(path), 34);
    EXPECT_EQ(schema(path), expected);
    auto db = raw(path);
    EXPECT_EQ(strings(db, "SELECT project_id FROM ota_tenant"), std::vector<std::string>{"p-1"});
    EXPECT_TRUE(db.exec("INSERT INTO sw_inventory_meta (id) VALUES (1)"));
  }
}

TEST(StateMigration, SoftwareRowsSurviveTheKeyRebuilds) {
  TempDir dir;
  auto path = dir / "state.db";
  {
    auto db = raw(path);
    ASSERT_TRUE(migrate_state_db(db, 6));
    ASSERT_TRUE(
        db.exec("INSERT INTO sw_inventory (kind, source, name, version, arch, collected_at, device_id) VALUES "
                "('application', 'apps', 'Editor', '1.0', 'arm64', 't', 'dev'), ('os_package', 'pkg', 'lib', '', '', "
                "'t', 'dev')"));
  }
  auto store = open_store(path);
  ASSERT_TRUE(store);
  auto rows = *InventoryStore(store->outbox()).list_rows<zorvik_agent::inventory::store::InventoryRow>();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Editor");
  EXPECT_EQ(rows[0].version, "1.0");
  EXPECT_EQ(rows[0].scope, "machine");
  EXPECT_EQ(rows[0].scope_id, "");
  EXPECT_FALSE(rows[0].superseded);
  EXPECT_EQ(rows[1].name, "lib");
}

// Only the file the legacy update table's build wrote at 35 is brought back;
// a 35 without that table is as unknown as any newer version.
TEST(StateMigration, NewerFileIsRefusedAndLeftByteForByte) {
  for (const std::int32_t version : {36, 35}) {
    SCOPED_TRACE(version);
    TempDir dir;
    auto path = dir / "state.db";
    {
      auto db = raw(path);
      ASSERT_TRUE(db.exec("CREATE TABLE future (x TEXT); INSERT INTO future VALUES ('keep')"));
      ASSERT_TRUE(db.set_user_version(version));
    }
    auto before = *zorvik::read_file(path);
    auto s = OtaStateStore::open(path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().render(), fmt::format("ota/state.db user_version {} is newer than supported 34", version));
    auto read_only = zorvik_agent::store::Database::open_read_only(path);
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().render(), s.error().render());
    EXPECT_EQ(*zorvik::read_file(path), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "state.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(dir / "legacy-update.json"));
  }
}

// A file at 35 as the build that kept the single-image update's records in
// state.db left it: the first open moves them into their own file (the
// records the table holds win over what that file holds), drops the table
// and brings the file back to 34 with exactly the tables of a fresh one; the
// next open has nothing left to move. Readers that do not migrate read such
// a file as it is.
TEST(StateMigration, TheLegacyUpdateTableIsMovedOutOnceAndTheFileIsBackAt34) {
  using zorvik_agent::store::LegacyUpdateRecords;
  using zorvik_agent::store::read_legacy_update_file;
  TempDir dir;
  auto fresh = dir / "fresh" / "state.db";
  ASSERT_TRUE(open_store(fresh));
  const auto expected = schema(fresh);

  const std::string progress = R"({"state":"waiting_for_commit","kind":"firmware","version":"2.0.0",)"
                               R"("started_at":"2026-03-01T10:00:00Z"})";
  const std::string slots = R"({"active_slot":"b","slot_a":{},"slot_b":{"version":"2.0.0"}})";
  const std::string previous = R"({"version":"1.9.0","path":"/img/1.9.0"})";
  struct Case {
    const char* name;
    std::optional<LegacyUpdateRecords> file_before;  // the records file, when there is one
    LegacyUpdateRecords table;
    LegacyUpdateRecords after;
  };
  const Case cases[] = {
      {"every record in the table", std::nullopt, {progress, slots, previous}, {progress, slots, previous}},
      {"an empty table", std::nullopt, {}, {}},
      {"the table over a file",
       LegacyUpdateRecords{"{}", slots, std::nullopt},
       {progress, std::nullopt, previous},
       {progress, slots, previous}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const auto path = root / "data" / "state.db";
    const auto records_file = root / "data" / "legacy-update.json";
    zorvik_agent::testing::write_legacy_update_table(path, c.table);
    if (c.file_before) {
      ASSERT_TRUE(zorvik_agent::store::update_legacy_update_file(
          records_file, [&](LegacyUpdateRecords& records) { records = *c.file_before; }));
    }
    const auto file_before = zorvik::read_file(records_file);

    ASSERT_TRUE(zorvik_agent::store::Database::open_read_only(path));
    EXPECT_EQ(version_of(path), 35);
    EXPECT_EQ(zorvik::read_file(records_file).value_or("none"), file_before.value_or("none"));

    ASSERT_TRUE(open_store(path));
    EXPECT_EQ(version_of(path), 34);
    EXPECT_EQ(schema(path), expected);
    EXPECT_EQ(*read_legacy_update_file(records_file), c.after);
    struct stat st {};
    ASSERT_EQ(::stat(records_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Moved once: a record changed since stays as it is at the next open.
    ASSERT_TRUE(zorvik_agent::store::update_legacy_update_file(
        records_file, [](LegacyUpdateRecords& records) { records.progress = "changed"; }));
    const auto changed = *zorvik::read_file(records_file);
    ASSERT_TRUE(open_store(path));
    EXPECT_EQ(version_of(path), 34);
    EXPECT_EQ(*zorvik::read_file(records_file), changed);
  }
}

// Several processes opening such a file at once: one moves the records, the
// others find the file at 34.
TEST(StateMigration, ConcurrentOpenersOfALegacyUpdateFileEachSeeTheCurrentSchema) {
  using zorvik_agent::store::LegacyUpdateRecords;
  TempDir dir;
  auto fresh = dir / "fresh.db";
  ASSERT_TRUE(open_store(fresh));
  const auto expected = schema(fresh);
  const LegacyUpdateRecords records{R"({"state":"idle"})", std::nullopt, R"({"version":"1.9.0"})"};
  for (int round = 0; round < 5; ++round) {
    TempDir root;
    const auto path = root / "data" / "state.db";
    zorvik_agent::testing::write_legacy_update_table(path, records);
    for (const auto& e : open_together(path, 6)) EXPECT_EQ(e, "");
    EXPECT_EQ(version_of(path), 34);
    EXPECT_EQ(schema(path), expected);
    EXPECT_EQ(*zorvik_agent::store::read_legacy_update_file(root / "data" / "legacy-update.json"), records);
  }
}

TEST(StateMigration, NegativeVersionIsRefusedWithinARolledBackTransaction) {
  TempDir dir;
  auto path = dir / "state.db";
  {
    auto db = raw(path);
    ASSERT_TRUE(db.set_user_version(-1));
  }
  auto s = OtaStateStore::open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().render(), "unexpected ota/state.db user_version -1");
  EXPECT_EQ(version_of(path), -1);
  auto db = raw(path);
  EXPECT_TRUE(strings(db, "SELECT name FROM sqlite_master").empty());
}

TEST(StateMigration, FailingStepLeavesTheVersionAndTheNextOpenResumes) {
  struct Case {
    std::int32_t at;
    const char* blocker;
    const char* context;
  };
  const Case cases[] = {
      {10, "sw_inventory_v11", "create provides retention schema v11"},
      {28, "sw_inventory_v29", "fold scope into sw_inventory primary key v29 (statement 0)"},
      {31, "codesign_anchors", "create code-signing tables v32"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "state.db";
    {
      auto db = raw(path);
      ASSERT_TRUE(migrate_state_db(db, c.at));
      ASSERT_TRUE(db.exec(std::string("CREATE TABLE ") + c.blocker + " (x)"));
    }
    auto s = OtaStateStore::open(path);
    ASSERT_FALSE(s) << c.context;
    EXPECT_EQ(s.error().message(), c.context);
    EXPECT_EQ(s.error().causes().at(0), std::string("table ") + c.blocker + " already exists");
    EXPECT_EQ(version_of(path), c.at);
    {
      auto db = raw(path);
      ASSERT_TRUE(db.exec(std::string("DROP TABLE ") + c.blocker));
    }
    ASSERT_TRUE(open_store(path));
    EXPECT_EQ(version_of(path), 34);
  }
}

TEST(StateMigration, ConcurrentOpenersOfAFreshFileEachSeeTheCurrentSchema) {
  // Several connections migrating one new file at once must not apply a step twice.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    auto path = dir / "data" / "state.db";
    for (const auto& e : open_together(path, 6)) EXPECT_EQ(e, "");
    EXPECT_EQ(version_of(path), 34);
  }
}

TEST(StateSchema, ConstraintsHold) {
  TempDir dir;
  auto path = dir / "state.db";
  ASSERT_TRUE(open_store(path));
  auto db = raw(path);
  // A second row (id 2) of every single-row table fails on its CHECK.
  const std::map<std::string, std::string> single_row = {
      {"ota_tenant", "(id, updated_at) VALUES (2, 't')"},
      {"ota_trust_meta", "(id) VALUES (2)"},
      {"ota_trust_policy", "(id) VALUES (2)"},
      {"agent_slots", "(id, active_slot, active_version, updated_at, device_id) VALUES (2, 'a', '1', 't', 'd')"},
      {"sw_inventory_meta", "(id) VALUES (2)"},
      {"hw_inventory_meta", "(id) VALUES (2)"},
      {"policy_inventory_meta", "(id) VALUES (2)"},
      {"ota_windows_meta", "(id) VALUES (2)"},
      {"ota_retention_meta", "(id) VALUES (2)"},
      {"ota_release_meta", "(id) VALUES (2)"},
      {"codesign_meta", "(id) VALUES (2)"},
  };
  for (const auto& [table, values] : single_row) {
    auto st = db.exec("INSERT INTO " + table + " " + values);
    ASSERT_FALSE(st) << table;
    EXPECT_EQ(st.error().message(), "CHECK constraint failed: id = 1") << table;
    std::string one = values;
    one.replace(one.find("(2"), 2, "(1");
    EXPECT_TRUE(db.exec("INSERT INTO " + table + " " + one)) << table;
  }
  EXPECT_FALSE(db.exec("INSERT INTO codesign_anchors VALUES ('leaf', 'f', 'c', 0)"));
  EXPECT_TRUE(db.exec("INSERT INTO codesign_anchors VALUES ('recovery', 'f', 'c', 0)"));
  EXPECT_TRUE(
      db.exec("INSERT INTO sw_inventory (kind, source, name, collected_at, device_id, scope) VALUES "
              "('a', 's', 'n', 't', 'd', 'machine'), ('a', 's', 'n', 't', 'd', 'user')"));
  EXPECT_TRUE(
      db.exec("INSERT INTO sw_inventory (kind, source, name, collected_at, device_id, scope, scope_id) "
              "VALUES ('a', 's', 'n', 't', 'd', 'user', '501')"));
  EXPECT_FALSE(
      db.exec("INSERT INTO hw_inventory (kind, name, identifier, collected_at, device_id) VALUES "
              "('disk', 'n', 'i', 't', 'd'), ('disk', 'n', 'i', 't2', 'd')"));

  // Row ids of deleted rows are never handed out again.
  const std::map<std::string, std::string> autoinc = {
      {"ota_report_outbox", "(topic, payload, created_at, next_at, device_id) VALUES ('t', 'p', 'c', 'n', 'd')"},
      {"ota_diagnostics_spool",
       "(deployment_id, step_id, attempt, bundle_path, stdout_tail, stderr_tail, host_agent_version, host_os_build, "
       "collected_at, next_at, device_id) VALUES ('d', 's', 1, 'b', '', '', 'v', 'o', 'c', 'n', 'd')"},
      {"ota_log_spool",
       "(deployment_id, component_id, step_id, attempt, status, seq_from, seq_to, bundle_path, collected_at, next_at, "
       "device_id) VALUES ('d', 'c', 's', 1, 'x', 1, 2, 'b', 'c', 'n', 'd')"},
      {"inventory_reports",
       "(kind, report_id, local_seq, digest, chunk_count, state, created_at, device_id) VALUES ('software', 'r', 1, "
       "'g', 1, 's', 'c', 'd')"},
  };
  for (const auto& [table, values] : autoinc) {
    ASSERT_TRUE(db.exec("INSERT INTO " + table + " " + values)) << table;
    ASSERT_TRUE(db.exec("DELETE FROM " + table));
    ASSERT_TRUE(db.exec("INSERT INTO " + table + " " + values)) << table;
    EXPECT_EQ(strings(db, "SELECT id FROM " + table), std::vector<std::string>{"2"}) << table;
  }
}

TEST(StateStore, WithTxCommitsOrLeavesNoTrace) {
  TempDir dir;
  auto store = open_store(dir / "state.db");
  ASSERT_TRUE(store);
  auto failed = store->with_tx([](Database& db) -> zorvik::Result<int> {
    ZV_TRY(db.exec("INSERT INTO ota_deployment_closed VALUES ('a', 't')"));
    ZV_TRY(db.exec("INSERT INTO ota_windows_meta (id) VALUES (1)"));
    return zorvik::fail("body failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(), "body failed");
  auto ok = store->with_tx([](Database& db) -> zorvik::Result<int> {
    ZV_TRY(db.exec("INSERT INTO ota_deployment_closed VALUES ('b', 't')"));
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto db = raw(dir / "state.db");
  EXPECT_EQ(strings(db, "SELECT deployment_id FROM ota_deployment_closed"), std::vector<std::string>{"b"});
  EXPECT_TRUE(strings(db, "SELECT id FROM ota_windows_meta").empty());
}

TEST(StateStore, OpenFailuresNameWhatFailed) {
  TempDir dir;
  dir.write("file", "x");
  auto under_file = OtaStateStore::open(dir / "file" / "state.db");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "create " + (dir / "file").string());

  dir.write("garbage.db", std::string(4096, 'g'));
  auto garbage = OtaStateStore::open(dir / "garbage.db");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().render().find("file is not a database"), std::string::npos);
}

TEST(StateStore, SortableTimestampsHaveNineDigitsAndSortInTimeOrder) {
  using namespace std::chrono;
  zorvik::SystemTime t{seconds(1797280989) + nanoseconds(500000000)};  // 2026-12-14T20:43:09.5Z
  EXPECT_EQ(*rfc3339_sortable(t), "2026-12-14T20:43:09.500000000Z");
  EXPECT_EQ(*rfc3339_sortable(zorvik::SystemTime{seconds(1797280989)}), "2026-12-14T20:43:09.000000000Z");
  EXPECT_EQ(*rfc3339_sortable(zorvik::SystemTime{seconds(1797280989) + nanoseconds(123456000)}),
            "2026-12-14T20:43:09.123456000Z");
  std::vector<nanoseconds> offsets = {
      nanoseconds(0), nanoseconds(1), nanoseconds(999999999), seconds(1), seconds(1) + nanoseconds(5), hours(24 * 400)};
  for (size_t i = 1; i < offsets.size(); ++i) {
    EXPECT_LT(*rfc3339_sortable(t + offsets[i - 1]), *rfc3339_sortable(t + offsets[i]));
  }
}
