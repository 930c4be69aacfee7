#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/profile.hpp"
#include "managed_config/envelope.hpp"
#include "source/config.hpp"
#include "testing/env.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

namespace {

Result<SqliteReplicationConfig> decode(const std::string& section_yaml) {
  auto profile = zorvik_core::Profile::from_yaml_text("connection: {}\nsqlite-replication:\n" + section_yaml);
  if (!profile) return std::unexpected(profile.error());
  return decode_replication_config(*profile);
}

SqliteReplicationConfig decoded(const std::string& section_yaml) {
  auto c = decode(section_yaml);
  EXPECT_TRUE(c) << c.error().render();
  return c ? std::move(*c).resolve() : SqliteReplicationConfig{};
}

zorvik_core::managed_config::ConfigProvenance provenance() {
  zorvik_core::managed_config::ConfigProvenance p;
  p.policy_id = "pol-7";
  p.generation = 42;
  p.policy_revision = 3;
  return p;
}

}  // namespace

TEST(ReplicationConfigDecode, FieldsDefaultsAndDurations) {
  auto none = zorvik_core::Profile::from_yaml_text("connection: {}\n");
  ASSERT_TRUE(none);
  auto absent = decode_replication_config(*none);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, SqliteReplicationConfig{});

  auto c = decoded(
      "  source_alias: shop\n"
      "  source_db_path: /tmp/shop.db\n"
      "  config_generation: 9\n"
      "  config_policy_id: '0042'\n"
      "  flush_interval: 1h 30m\n"
      "  local_retention_bytes: 4096\n"
      "  snapshot_on_first_run: true\n"
      "  surprise: ignored\n"
      "  table_strategies:\n"
      "    zeta: {strategy: telemetry, ts_column: at}\n"
      "    alpha: {include_columns: [id, name]}\n");
  EXPECT_EQ(c.source_alias, "shop");
  EXPECT_EQ(c.config_generation, 9u);
  EXPECT_EQ(c.config_policy_id, "0042");
  EXPECT_EQ(c.flush_interval, std::chrono::minutes(90));
  EXPECT_EQ(c.local_retention_bytes, 4096);
  EXPECT_TRUE(c.snapshot_on_first_run);
  ASSERT_EQ(c.table_strategies.size(), 2u);
  EXPECT_EQ(c.table_strategies.begin()->first, "alpha");
  EXPECT_EQ(c.table_strategies.at("alpha").strategy, "rows");
  EXPECT_EQ(c.table_strategies.at("alpha").include_columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(c.table_strategies.at("zeta").ts_column, "at");

  struct Case {
    std::string yaml;
    std::chrono::nanoseconds flush;
    std::int64_t retention;
  };
  for (const Case& k :
       std::vector<Case>{{"  flush_interval: 0s\n", std::chrono::seconds(5), kDefaultLocalRetentionBytes},
                         {"  flush_interval: null\n", std::chrono::seconds(5), kDefaultLocalRetentionBytes},
                         {"  flush_interval: 250ms\n", std::chrono::milliseconds(250), kDefaultLocalRetentionBytes},
                         {"  local_retention_bytes: -1\n", std::chrono::seconds(5), 268435456},
                         {"  local_retention_bytes: 0\n", std::chrono::seconds(5), 268435456}}) {
    auto r = decoded(k.yaml);
    EXPECT_EQ(r.flush_interval, k.flush) << k.yaml;
    EXPECT_EQ(r.local_retention_bytes, k.retention) << k.yaml;
  }
}

TEST(ReplicationConfigDecode, BadFieldsNameTheirPath) {
  struct Case {
    std::string yaml;
    std::string field;
  };
  for (const Case& k : std::vector<Case>{
           {"  flush_interval: 5\n", "field flush_interval: "},
           {"  local_retention_bytes: lots\n", "field local_retention_bytes: "},
           {"  table_strategies: {t: rows}\n", "field table_strategies.t: "},
           {"  extra_sources:\n    - {source_db_path: /a.db}\n    - {flush_interval: 12}\n",
            "field extra_sources[1].flush_interval: "},
       }) {
    auto r = decode(k.yaml);
    ASSERT_FALSE(r) << k.yaml;
    EXPECT_EQ(r.error().message(), "decode profile section sqlite-replication") << k.yaml;
    EXPECT_THAT(r.error().render(), ::testing::HasSubstr(k.field)) << k.yaml;
  }
  auto strategy = decode("  table_strategies: {t: rows}\n");
  EXPECT_THAT(strategy.error().render(), ::testing::HasSubstr("struct TableStrategy"));
}

TEST(ReplicationConfigResolve, EnvironmentTwinsReplaceOnlyWithText) {
  ScopedEnv env;
  env.set("ZV_TEST_SRC", "  /tmp/a.db \t").set("ZV_TEST_STATE", "   ").unset("ZV_TEST_UNSET");
  auto c = decoded(
      "  source_db_path: /written.db\n"
      "  source_db_path_env: ZV_TEST_SRC\n"
      "  state_db_path: /written-state.db\n"
      "  state_db_path_env: ZV_TEST_STATE\n"
      "  extra_sources:\n"
      "    - {source_db_path: /extra.db, source_db_path_env: ZV_TEST_UNSET, state_db_path_env: ZV_TEST_SRC}\n");
  EXPECT_EQ(c.source_db_path, "/tmp/a.db");
  EXPECT_EQ(c.state_db_path, "/written-state.db");
  ASSERT_EQ(c.extra_sources.size(), 1u);
  EXPECT_EQ(c.extra_sources[0].source_db_path, "/extra.db");
  EXPECT_EQ(c.extra_sources[0].state_db_path, "/tmp/a.db");
  EXPECT_EQ(c.extra_sources[0].flush_interval, std::chrono::seconds(5));
}

TEST(ReplicationConfigResolve, ManagedExtrasInheritProvenanceAsAWhole) {
  auto c = decoded(
      "  managed: true\n"
      "  config_generation: 5\n"
      "  config_policy_id: p\n"
      "  config_policy_revision: 2\n"
      "  extra_sources:\n"
      "    - {source_db_path: /a.db}\n"
      "    - {source_db_path: /b.db, config_generation: 8, config_policy_revision: 1}\n");
  EXPECT_EQ(c.source_alias, "default");
  ASSERT_EQ(c.extra_sources.size(), 2u);
  EXPECT_TRUE(c.extra_sources[0].managed);
  EXPECT_EQ(c.extra_sources[0].source_alias, "");  // only the main source becomes "default"
  EXPECT_EQ(c.extra_sources[0].config_generation, 5u);
  EXPECT_EQ(c.extra_sources[0].config_policy_id, "p");
  EXPECT_EQ(c.extra_sources[0].config_policy_revision, 2u);
  EXPECT_EQ(c.extra_sources[1].config_generation, 8u);
  EXPECT_EQ(c.extra_sources[1].config_policy_id, "");
  EXPECT_EQ(c.extra_sources[1].config_policy_revision, 1u);
}

TEST(ReplicationConfigPrepare, StatePathsAndLabels) {
  TempDir dir;
  auto c = decoded(
      "  source_db_path: /src/main.db\n"
      "  extra_sources:\n"
      "    - {source_db_path: /src/one.db}\n"
      "    - {source_db_path: /src/two.db, state_db_path: ' /mine.db'}\n"
      "    - {source_db_path: /src/three.db, source_alias: named}\n");
  auto ok = prepare_running_config(c, dir.path());
  ASSERT_TRUE(ok) << ok.error().render();
  EXPECT_TRUE(*ok);
  const fs::path folder = dir.path() / "sqlite-replication";
  EXPECT_EQ(c.state_db_path, (folder / "state.db").string());
  EXPECT_EQ(c.extra_sources[0].state_db_path, (folder / "state-0.db").string());
  EXPECT_EQ(c.extra_sources[1].state_db_path, " /mine.db");  // written paths stay as written
  EXPECT_EQ(c.extra_sources[2].state_db_path, (folder / "state-2.db").string());
  std::vector<std::string> labels;
  auto sources = source_configs(c);
  for (std::size_t i = 0; i < sources.size(); ++i) labels.push_back(sources[i]->label(i));
  EXPECT_EQ(labels, (std::vector<std::string>{"__legacy_0", "__legacy_1", "__legacy_2", "named"}));
  EXPECT_FALSE(fs::exists(folder));  // configuration creates nothing

  auto m = decoded(
      "  managed: true\n  source_db_path: /src/main.db\n"
      "  extra_sources: [{source_db_path: /src/x.db, source_alias: sales}]\n");
  ASSERT_TRUE(prepare_running_config(m, dir.path()));
  EXPECT_EQ(m.extra_sources[0].state_db_path, (folder / "state-sales.db").string());
  EXPECT_EQ(m.label(0), "default");
  EXPECT_EQ(m.extra_sources[0].label(1), "sales");

  auto off = decoded("  extra_sources: [{source_alias: x}]\n");
  auto r = prepare_running_config(off, dir.path());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // no main source: the extra source, which has no path, is never checked
}

TEST(ReplicationConfigPrepare, EveryFaultIsAMessageAndNothingIsCreated) {
  TempDir dir;
  const fs::path target = dir.write("real.db", "");
  fs::create_symlink(target, dir / "link.db");
  const std::string real = target.string();
  const std::string link = (dir / "link.db").string();
  const std::string outside = (dir / "elsewhere" / "s.db").string();
  struct Case {
    std::string yaml;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"  source_db_path: /s/a.db\n  extra_sources: [{source_db_path: /s/b.db}, {source_db_path: ' '}]\n",
       "sqlite-replication.extra_sources[1].source_db_path is required"},
      {"  managed: true\n  source_db_path: /s/a.db\n"
       "  extra_sources: [{source_db_path: /s/b.db}, {source_db_path: /s/c.db}]\n",
       "sqlite-replication.extra_sources[0].source_alias is required"},
      {"  managed: true\n  source_db_path: /s/a.db\n  extra_sources: [{source_db_path: /s/b.db, source_alias: "
       "default}]\n",
       "duplicate sqlite source_alias \"default\""},
      {"  source_db_path: " + real + "\n  extra_sources: [{source_db_path: " + link + "}]\n",
       "duplicate sqlite source path \"" + link + "\""},
      {"  source_db_path: " + real + "\n  state_db_path: " + link + "\n",
       "sqlite state path overlaps a source database"},
      {"  source_db_path: /s/a.db\n  state_db_path: " + (dir / "st.db").string() +
           "\n  extra_sources: [{source_db_path: /s/b.db, state_db_path: " + (dir / "." / "st.db").string() + "}]\n",
       "duplicate sqlite state path \"" + (dir / "." / "st.db").string() + "\""},
      {"  source_db_path: /s/a.db\n  table_strategies: {orders: {strategy: ROWS}}\n",
       "unknown replication strategy \"ROWS\" for default/orders"},
      {"  source_db_path: /s/a.db\n  source_alias: shop\n  table_strategies: {t: {strategy: \"tele\\\"m\"}}\n",
       "unknown replication strategy \"tele\\\"m\" for shop/t"},
      {"  managed: true\n  source_db_path: /s/a.db\n  extra_sources: [{source_db_path: /s/b.db, source_alias: a/b}]\n",
       "sqlite source_alias \"a/b\" is not a safe file name"},
      {"  managed: true\n  source_alias: '..'\n  source_db_path: /s/a.db\n",
       "sqlite source_alias \"..\" is not a safe file name"},
      {"  source_db_path: /s/a.db\n  source_alias: shop\n  extra_sources: [{source_db_path: /s/b.db, source_alias: "
       "shop}]\n",
       "duplicate sqlite source_alias \"shop\""},
      {"  source_db_path: /s/a.db\n  extra_sources: [{source_db_path: /s/b.db, source_alias: __legacy_0}]\n",
       "duplicate sqlite source_alias \"__legacy_0\""},
      {"  source_db_path: /s/a.db\n  flush_interval: 1ns\n",
       "sqlite flush_interval 1ns of __legacy_0 is below the minimum of 10ms"},
      {"  source_db_path: /s/a.db\n  extra_sources: [{source_db_path: /s/b.db, flush_interval: 9ms}]\n",
       "sqlite flush_interval 9ms of __legacy_1 is below the minimum of 10ms"},
      {"  managed: true\n  source_db_path: /s/a.db\n  state_db_path: " + outside + "\n",
       "managed sqlite state path \"" + outside + "\" lies outside \"" +
           (dir / "data" / "sqlite-replication").string() + "\""},
  };
  for (const Case& k : cases) {
    auto c = decoded(k.yaml);
    auto r = prepare_running_config(c, dir / "data");
    ASSERT_FALSE(r) << k.yaml;
    EXPECT_EQ(r.error().render(), k.message) << k.yaml;
  }
  EXPECT_FALSE(fs::exists(dir / "data"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A worker's turn is never shorter than the floor, in a managed candidate
// neither; the floor itself is a valid interval.
TEST(ReplicationConfigPrepare, FlushIntervalsHaveAFloor) {
  TempDir dir;
  auto at_floor = decoded("  source_db_path: /s/a.db\n  flush_interval: 10ms\n");
  auto ok = prepare_running_config(at_floor, dir / "data");
  ASSERT_TRUE(ok) << ok.error().render();
  auto candidate = zorvik_core::Profile::from_yaml_text(
      "connection: {}\nsqlite-replication:\n  source_db_path: /s/a.db\n  flush_interval: 500us\n");
  ASSERT_TRUE(candidate);
  auto refused = managed_config_from_profile(*candidate, provenance(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "sqlite flush_interval 500µs of default is below the minimum of 10ms");
}

TEST(ReplicationConfigStrategy, LookupIsExactAndDefaultFollowsMode) {
  auto c = decoded("  table_strategies: {Orders: {strategy: telemetry, ts_column: at}}\n");
  EXPECT_EQ(c.strategy_for("Orders").strategy, "telemetry");
  EXPECT_EQ(c.strategy_for("orders"), TableStrategy{});
  c.managed = true;
  EXPECT_EQ(c.strategy_for("orders").strategy, "ignore");
  EXPECT_EQ(c.strategy_for("Orders").ts_column, "at");
  EXPECT_EQ(default_strategy(), "rows");
}

TEST(TableStrategyJson, WritesTheStoredFormAndReadsBothShapes) {
  TableStrategy s{"telemetry", "ts", {"a", "b\"c"}};
  EXPECT_EQ(table_strategy_json(s), R"({"strategy":"telemetry","ts_column":"ts","include_columns":["a","b\"c"]})");
  EXPECT_EQ(table_strategy_json(TableStrategy{}), R"({"strategy":"rows","ts_column":"","include_columns":[]})");
  EXPECT_EQ(parse_table_strategy(table_strategy_json(s)), s);

  auto extra = parse_table_strategy(R"({"strategy":"telemetry","colour":"red"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (TableStrategy{"telemetry", "", {}}));
  EXPECT_EQ(parse_table_strategy(R"(["ignore"])"), (TableStrategy{"ignore", "", {}}));
  EXPECT_EQ(parse_table_strategy(R"(["rows","t",["x"]])"), (TableStrategy{"rows", "t", {"x"}}));
  EXPECT_EQ(parse_table_strategy("{}"), TableStrategy{});

  struct Bad {
    std::string json;
    std::string part;
  };
  for (const Bad& b : std::vector<Bad>{{R"({"strategy":"rows","strategy":"ignore"})", "duplicate field `strategy`"},
                                       {R"("rows")", "struct TableStrategy"},
                                       {R"(["rows","t",[],1])", "struct TableStrategy"},
                                       {R"({"include_columns":"x"})", "invalid type"},
                                       {R"({"strategy":null})", "invalid type"}}) {
    auto r = parse_table_strategy(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_THAT(r.error().render(), ::testing::HasSubstr(b.part)) << b.json;
  }
}

TEST(PhysicalPathKey, PathsOfOneFileShareAKey) {
  TempDir dir;
  const fs::path file = dir.write("f.db", "x");
  fs::create_symlink(file, dir / "sym.db");
  fs::create_hard_link(file, dir / "hard.db");
  const std::string key = physical_path_key(file);
  EXPECT_THAT(key, ::testing::StartsWith("physical:"));
  EXPECT_EQ(physical_path_key(dir / "sym.db"), key);
  EXPECT_EQ(physical_path_key(dir / "hard.db"), key);

  fs::create_directory(dir / "sub");
  EXPECT_EQ(physical_path_key(dir / "sub" / ".." / "f.db"), key);
  fs::create_directory_symlink(dir / "sub", dir / "alias");
  const std::string missing = physical_path_key(dir / "sub" / "new.db");
  EXPECT_EQ(missing, (fs::canonical(dir / "sub") / "new.db").string());
  EXPECT_EQ(physical_path_key(dir / "alias" / "new.db"), missing);
  EXPECT_EQ(physical_path_key(dir / "none" / "new.db"), (dir / "none" / "new.db").string());
  EXPECT_EQ(physical_path_key(""), "");
}

TEST(ManagedConfigFromProfile, StampsProvenanceFillsPathsAndRefusesUnsafeNames) {
  TempDir dir;
  auto profile = zorvik_core::Profile::from_yaml_text(
      "connection: {}\nsqlite-replication:\n"
      "  config_generation: 1\n  config_policy_id: old\n"
      "  source_db_path: /s/a.db\n"
      "  extra_sources: [{source_db_path: /s/b.db, source_alias: sales, config_generation: 7}]\n");
  ASSERT_TRUE(profile);
  auto c = managed_config_from_profile(*profile, provenance(), dir.path());
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_TRUE(c->managed);
  EXPECT_EQ(c->source_alias, "default");
  for (const SqliteReplicationConfig* s : source_configs(*c)) {
    EXPECT_TRUE(s->managed);
    EXPECT_EQ(s->config_generation, 42u);
    EXPECT_EQ(s->config_policy_id, "pol-7");
    EXPECT_EQ(s->config_policy_revision, 3u);
  }
  EXPECT_EQ(c->state_db_path, (dir / "sqlite-replication" / "state.db").string());
  EXPECT_EQ(c->extra_sources[0].state_db_path, (dir / "sqlite-replication" / "state-sales.db").string());

  // Without a data directory no state path is filled and no alias is
  // required, but an unnamed extra source still counts as a second "default".
  auto unnamed = zorvik_core::Profile::from_yaml_text(
      "connection: {}\nsqlite-replication:\n  extra_sources: [{source_db_path: /s/b.db}]\n");
  ASSERT_TRUE(unnamed);
  auto bare = managed_config_from_profile(*profile, provenance(), std::nullopt);
  ASSERT_TRUE(bare) << bare.error().render();
  EXPECT_EQ(bare->state_db_path, "");
  EXPECT_EQ(bare->extra_sources[0].state_db_path, "");
  auto twice = managed_config_from_profile(*unnamed, provenance(), std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().render(), "duplicate sqlite source_alias \"default\"");
  auto needs = managed_config_from_profile(*unnamed, provenance(), dir.path());
  ASSERT_FALSE(needs);
  EXPECT_EQ(needs.error().render(), "sqlite-replication.extra_sources[0].source_alias is required");

  auto absent = zorvik_core::Profile::from_yaml_text("connection: {}\n");
  ASSERT_TRUE(absent);
  auto empty = managed_config_from_profile(*absent, provenance(), dir.path());
  ASSERT_TRUE(empty) << empty.error().render();
  EXPECT_EQ(empty->source_db_path, "");

  for (const std::string alias : {"a/b", "..", "."}) {
    auto p = zorvik_core::Profile::from_yaml_text(
        "connection: {}\nsqlite-replication:\n  source_db_path: /s/a.db\n"
        "  extra_sources: [{source_db_path: /s/b.db, source_alias: '" +
        alias + "'}]\n");
    ASSERT_TRUE(p);
    auto r = managed_config_from_profile(*p, provenance(), dir / "data");
    ASSERT_FALSE(r) << alias;
    EXPECT_EQ(r.error().render(), "sqlite source_alias \"" + alias + "\" is not a safe file name");
  }
  auto far = zorvik_core::Profile::from_yaml_text(
      "connection: {}\nsqlite-replication:\n  source_db_path: /s/a.db\n"
      "  state_db_path: " +
      (dir / "data" / "x" / ".." / ".." / "s.db").string() + "\n");
  ASSERT_TRUE(far);
  auto r = managed_config_from_profile(*far, provenance(), dir / "data");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().render(), ::testing::HasSubstr("lies outside"));
  EXPECT_FALSE(fs::exists(dir / "data"));

  auto bad = zorvik_core::Profile::from_yaml_text("connection: {}\nsqlite-replication:\n  flush_interval: 5\n");
  ASSERT_TRUE(bad);
  auto decode_error = managed_config_from_profile(*bad, provenance(), dir.path());
  ASSERT_FALSE(decode_error);
  EXPECT_THAT(decode_error.error().render(), ::testing::HasSubstr("field flush_interval"));
}
