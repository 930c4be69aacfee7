#include "source/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>
#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/profile_sections.hpp"
#include "config/yaml_decode.hpp"
#include "managed_config/envelope.hpp"

namespace zorvik::sqlite_replication {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "sqlite_replication::config";

bool blank(std::string_view text) {
  return trim(text).empty();
}

// The trimmed value of the variable `name`, when it is set to non-blank text.
std::optional<std::string> env_twin(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto value = env_text(name.c_str());
  if (!value) return std::nullopt;
  std::string_view t = trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An extra source never gets the alias "default": in managed mode an
// unnamed extra source is a fault the init check reports, not a second
// "default".
void resolve_in_place(SqliteReplicationConfig& c, bool main_source) {
  if (auto v = env_twin(c.source_db_path_env)) c.source_db_path = *v;
  if (auto v = env_twin(c.state_db_path_env)) c.state_db_path = *v;
  if (!c.flush_interval || c.flush_interval->count() == 0) c.flush_interval = kDefaultFlushInterval;
  if (c.local_retention_bytes <= 0) c.local_retention_bytes = kDefaultLocalRetentionBytes;
  if (main_source && c.managed && blank(c.source_alias)) c.source_alias = "default";
  for (auto& extra : c.extra_sources) {
    if (c.managed) {
      extra.managed = true;
      if (extra.config_generation == 0) {
        extra.config_generation = c.config_generation;
        extra.config_policy_id = c.config_policy_id;
        extra.config_policy_revision = c.config_policy_revision;
      }
    }
    resolve_in_place(extra, false);
  }
}

// A managed alias names a state file, so it must be one plain component.
bool safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::string alias_or_default(const SqliteReplicationConfig& c) {
  return c.source_alias.empty() ? std::string("default") : c.source_alias;
}

bool known_strategy(std::string_view s) {
  return s == "rows" || s == "telemetry" || s == "ignore";
}

// A managed configuration comes from the cloud: its state files stay inside
// the agent's own folder, whatever the section says.
Status check_state_paths_inside(const SqliteReplicationConfig& config, const fs::path& data_dir) {
  const fs::path folder = state_db_folder(data_dir);
  std::error_code ec;
  fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) base = fs::absolute(folder).lexically_normal();
  for (const SqliteReplicationConfig* c : source_configs(config)) {
    fs::path p = fs::weakly_canonical(fs::path(c->state_db_path), ec);
    if (ec) p = fs::absolute(fs::path(c->state_db_path)).lexically_normal();
    const fs::path rel = p.lexically_relative(base);
    if (rel.empty() || rel == "." || *rel.begin() == "..")
      return fail(fmt::format("managed sqlite state path {} lies outside {}", zorvik::quoted(c->state_db_path),
                              zorvik::quoted(folder.string())));
  }
  return {};
}

std::string extra_path(std::size_t i, std::string_view field) {
  return fmt::format("sqlite-replication.extra_sources[{}].{}", i, field);
}

}  // namespace

std::string default_strategy() {
  return "rows";
}

std::string table_strategy_json(const TableStrategy& s) {
  JsonWriter w;
  w.begin_object()
      .member("strategy", s.strategy)
      .member("ts_column", s.ts_column)
      .member("include_columns", s.include_columns)
      .end_object();
  return w.take();
}

Result<TableStrategy> read_table_strategy(const JsonNode& node) {
  auto rec = ZV_TRY(JsonRecord::open(node, {"strategy", "ts_column", "include_columns"}, "struct TableStrategy"));
  TableStrategy out;
  out.strategy = ZV_TRY(rec.or_default(0, json_string, default_strategy()));
  out.ts_column = ZV_TRY(rec.or_default(1, json_string, std::string()));
  out.include_columns = ZV_TRY(rec.list(2, json_string));
  return out;
}

Result<TableStrategy> parse_table_strategy(std::string_view json_text) {
  auto node = ZV_TRY(parse_json_node(json_text));
  return read_table_strategy(node);
}

SqliteReplicationConfig SqliteReplicationConfig::resolve() && {
  resolve_in_place(*this, true);
  return std::move(*this);
}

TableStrategy SqliteReplicationConfig::strategy_for(std::string_view table) const {
  if (auto it = table_strategies.find(std::string(table)); it != table_strategies.end()) return it->second;
  TableStrategy out;
  out.strategy = managed ? "ignore" : "rows";
  return out;
}

std::string SqliteReplicationConfig::label(std::size_t position) const {
  if (managed) return alias_or_default(*this);
  if (!source_alias.empty()) return source_alias;
  return fmt::format("__legacy_{}", position);
}

std::vector<const SqliteReplicationConfig*> source_configs(const SqliteReplicationConfig& config) {
  std::vector<const SqliteReplicationConfig*> out{&config};
  for (const auto& extra : config.extra_sources) out.push_back(&extra);
  return out;
}

Result<SqliteReplicationConfig> decode_replication_config(const zorvik_core::Profile& profile) {
  auto section = ZV_TRY(profile.decode_section<SqliteReplicationConfig>(std::string(kConfigSection)));
  return section ? std::move(*section) : SqliteReplicationConfig{};
}

fs::path state_db_folder(const fs::path& data_dir) {
  return data_dir / "sqlite-replication";
}

void default_state_db_path(SqliteReplicationConfig& config, const fs::path& data_dir, std::string_view file_name) {
  if (!blank(config.state_db_path)) return;
  config.state_db_path = (state_db_folder(data_dir) / fs::path(std::string(file_name))).string();
}

std::string state_db_file_name(const SqliteReplicationConfig& extra, std::size_t index) {
  if (extra.managed) return fmt::format("state-{}.db", extra.source_alias);
  return fmt::format("state-{}.db", index);
}

std::string physical_path_key(const fs::path& path) {
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0)
    return fmt::format("physical:{}:{}", static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino));
  if (path.has_filename()) {
    // A bare file name lives in the current folder, so "x.db" and "./x.db"
    // name one file.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::path canon = fs::canonical(parent, ec);
    if (!ec) return (canon / path.filename()).string();
  }
  return path.string();
}

Status validate_source_configs(const SqliteReplicationConfig& config) {
  const auto sources = source_configs(config);
  std::set<std::string> aliases;
  std::set<std::string> source_keys;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const SqliteReplicationConfig* c = sources[i];
    if (config.managed) {
      const std::string alias = alias_or_default(*c);
      if (!safe_file_name(alias))
        return fail(fmt::format("sqlite source_alias {} is not a safe file name", zorvik::quoted(alias)));
      if (!aliases.insert(alias).second)
        return fail(fmt::format("duplicate sqlite source_alias {}", zorvik::quoted(alias)));
    } else if (const std::string label = c->label(i); !aliases.insert(label).second) {
      // A label keys a source's controls: a second source under it would
      // take the first one's away.
      return fail(fmt::format("duplicate sqlite source_alias {}", zorvik::quoted(label)));
    }
    if (!source_keys.insert(physical_path_key(c->source_db_path)).second)
      return fail(fmt::format("duplicate sqlite source path {}", zorvik::quoted(c->source_db_path)));
    const auto interval = c->flush_interval.value_or(kDefaultFlushInterval);
    if (interval < kMinFlushInterval)
      return fail(fmt::format("sqlite flush_interval {} of {} is below the minimum of {}", format_duration(interval),
                              c->label(i), format_duration(kMinFlushInterval)));
  }
  std::set<std::string> state_keys;
  for (const SqliteReplicationConfig* c : sources) {
    if (!c->state_db_path.empty()) {
      const std::string key = physical_path_key(c->state_db_path);
      if (source_keys.contains(key)) return fail("sqlite state path overlaps a source database");
      if (!state_keys.insert(key).second)
        return fail(fmt::format("duplicate sqlite state path {}", zorvik::quoted(c->state_db_path)));
    }
    for (const auto& [table, strategy] : c->table_strategies) {
      if (!known_strategy(strategy.strategy))
        return fail(fmt::format("unknown replication strategy {} for {}/{}", zorvik::quoted(strategy.strategy),
                                alias_or_default(*c), table));
    }
  }
  return {};
}

Result<bool> prepare_running_config(SqliteReplicationConfig& config, const fs::path& data_dir, bool check_state_root) {
  if (blank(config.source_db_path)) {
    log::debug(kLogTarget, "sqlite-replication.source_db_path is unset; replication is off");
    return false;
  }
  if (config.managed && blank(config.source_alias)) config.source_alias = "default";
  default_state_db_path(config, data_dir, "state.db");
  for (std::size_t i = 0; i < config.extra_sources.size(); ++i) {
    SqliteReplicationConfig& extra = config.extra_sources[i];
    if (blank(extra.source_db_path)) return fail(extra_path(i, "source_db_path") + " is required");
    if (config.managed && blank(extra.source_alias)) return fail(extra_path(i, "source_alias") + " is required");
    default_state_db_path(extra, data_dir, state_db_file_name(extra, i));
  }
  ZV_TRY(validate_source_configs(config));
  if (config.managed && check_state_root) ZV_TRY(check_state_paths_inside(config, data_dir));
  return true;
}

Result<SqliteReplicationConfig> managed_config_from_profile(
    const zorvik_core::Profile& profile, const zorvik_core::managed_config::ConfigProvenance& provenance,
    const std::optional<fs::path>& data_dir) {
  SqliteReplicationConfig config = ZV_TRY(decode_replication_config(profile)).resolve();
  config.managed = true;
  if (config.source_alias.empty()) config.source_alias = "default";
  auto stamp = [&](SqliteReplicationConfig& c) {
    c.managed = true;
    c.config_generation = provenance.generation;
    c.config_policy_id = provenance.policy_id;
    c.config_policy_revision = provenance.policy_revision;
  };
  stamp(config);
  for (auto& extra : config.extra_sources) stamp(extra);
  if (data_dir) {
    default_state_db_path(config, *data_dir, "state.db");
    for (std::size_t i = 0; i < config.extra_sources.size(); ++i) {
      SqliteReplicationConfig& extra = config.extra_sources[i];
      if (extra.source_alias.empty()) return fail(extra_path(i, "source_alias") + " is required");
      default_state_db_path(extra, *data_dir, state_db_file_name(extra, i));
    }
  }
  ZV_TRY(validate_source_configs(config));
  if (data_dir) ZV_TRY(check_state_paths_inside(config, *data_dir));
  return config;
}

void decode_yaml(const YAML::Node& node, TableStrategy& out, zorvik_core::yaml::Ctx& ctx) {
  zorvik_core::yaml::MapReader m(node, ctx, "struct TableStrategy");
  m.field("strategy", out.strategy).field("ts_column", out.ts_column).field("include_columns", out.include_columns);
  m.finish();
}

void decode_yaml(const YAML::Node& node, SqliteReplicationConfig& out, zorvik_core::yaml::Ctx& ctx) {
  zorvik_core::yaml::MapReader m(node, ctx, "struct SqliteReplicationConfig");
  std::optional<zorvik_core::yaml::DurationText> flush;
  m.field("managed", out.managed)
      .field("source_alias", out.source_alias)
      .field("config_generation", out.config_generation)
      .field("config_policy_id", out.config_policy_id)
      .field("config_policy_revision", out.config_policy_revision)
      .field("source_db_path", out.source_db_path)
      .field("source_db_path_env", out.source_db_path_env)
      .field("state_db_path", out.state_db_path)
      .field("state_db_path_env", out.state_db_path_env)
      .field("flush_interval", flush)
      .field("local_retention_bytes", out.local_retention_bytes)
      .field("snapshot_on_first_run", out.snapshot_on_first_run)
      .field("table_strategies", out.table_strategies)
      .field("extra_sources", out.extra_sources);
  m.finish();
  if (flush) out.flush_interval = flush->value;
}

}  // namespace zorvik::sqlite_replication
