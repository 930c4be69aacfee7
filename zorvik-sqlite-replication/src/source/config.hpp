#pragma once
// The replication configuration: the "sqlite-replication" profile section,
// one source database with its state database, and further sources under
// `extra_sources`; defaults, environment twins, state paths and validation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"

namespace YAML {
class Node;
}

namespace zorvik_core {
struct Profile;
namespace yaml {
class Ctx;
}
namespace managed_config {
struct ConfigProvenance;
}
}  // namespace zorvik_core

namespace zorvik::sqlite_replication {

inline constexpr std::string_view kConfigSection = "sqlite-replication";
inline constexpr std::chrono::seconds kDefaultFlushInterval{5};
// A shorter turn would keep a quiet worker busy.
inline constexpr std::chrono::milliseconds kMinFlushInterval{10};
inline constexpr std::int64_t kDefaultLocalRetentionBytes = 268435456;  // 256 MiB

// "rows": what a strategy entry without `strategy` captures with.
std::string default_strategy();

struct TableStrategy {
  std::string strategy = default_strategy();  // "rows", "telemetry" or "ignore"
  std::string ts_column;
  std::vector<std::string> include_columns;  // empty: every column

  bool operator==(const TableStrategy&) const = default;
};

// Compact JSON object, keys in the order strategy, ts_column, include_columns.
std::string table_strategy_json(const TableStrategy& strategy);
// The object above (absent keys default, unknown keys skipped, a repeated key
// refused) or an array of up to three members in that order.
Result<TableStrategy> read_table_strategy(const JsonNode& node);
Result<TableStrategy> parse_table_strategy(std::string_view json_text);

struct SqliteReplicationConfig {
  bool managed = false;
  std::string source_alias;
  std::uint64_t config_generation = 0;
  std::string config_policy_id;
  std::uint64_t config_policy_revision = 0;
  std::string source_db_path;
  std::string source_db_path_env;
  std::string state_db_path;
  std::string state_db_path_env;
  std::optional<std::chrono::nanoseconds> flush_interval;
  std::int64_t local_retention_bytes = 0;
  bool snapshot_on_first_run = false;
  std::map<std::string, TableStrategy> table_strategies;
  std::vector<SqliteReplicationConfig> extra_sources;

  // Environment twins and defaults, here and in every extra source.
  SqliteReplicationConfig resolve() &&;
  // The configured entry for exactly `table`, else the default: "ignore"
  // when managed (only listed tables are captured), "rows" otherwise.
  TableStrategy strategy_for(std::string_view table) const;
  // The label of this configuration as the source at `position` (0 for the
  // main source): the alias ("default" when managed and empty), else
  // "__legacy_<position>".
  std::string label(std::size_t position) const;

  bool operator==(const SqliteReplicationConfig&) const = default;
};

// The sources the module runs: the main configuration, then its extra
// sources in list order (never an extra source's own extra sources).
std::vector<const SqliteReplicationConfig*> source_configs(const SqliteReplicationConfig& config);

// The "sqlite-replication" section of `profile`; absent gives the default
// configuration. Not resolved.
Result<SqliteReplicationConfig> decode_replication_config(const zorvik_core::Profile& profile);

// Fills a blank `state_db_path` with <data_dir>/sqlite-replication/<file_name>.
void default_state_db_path(SqliteReplicationConfig& config, const std::filesystem::path& data_dir,
                           std::string_view file_name);
// "state.db" for the main source; "state-<alias>.db" (managed) or
// "state-<index>.db" for the extra source at `index`.
std::string state_db_file_name(const SqliteReplicationConfig& extra, std::size_t index);

// The folder that holds the state databases of managed sources.
std::filesystem::path state_db_folder(const std::filesystem::path& data_dir);

// A text that is equal for two paths of one file: "physical:<dev>:<inode>"
// for an existing file, else the canonical folder joined with the name.
std::string physical_path_key(const std::filesystem::path& path);

// Checks a resolved configuration whose state paths are filled: safe and
// distinct aliases (managed) or distinct labels, distinct source and state
// files, flush intervals not below the minimum, and known strategies.
Status validate_source_configs(const SqliteReplicationConfig& config);

// The running configuration as the module's init prepares it: false when no
// main source is configured (replication off, nothing else checked); else
// aliases and state paths filled, the extra sources' required fields
// checked, and the whole validated.
// `check_state_root` false leaves out the check that managed state paths lie
// inside the data folder.
Result<bool> prepare_running_config(SqliteReplicationConfig& config, const std::filesystem::path& data_dir,
                                    bool check_state_root = true);

// The managed configuration of a candidate profile: decoded, resolved,
// marked managed and stamped with `provenance`; with a data directory the
// state paths are filled (each extra source then needs an alias) and must
// lie inside its "sqlite-replication" folder. Validated.
Result<SqliteReplicationConfig> managed_config_from_profile(
    const zorvik_core::Profile& profile, const zorvik_core::managed_config::ConfigProvenance& provenance,
    const std::optional<std::filesystem::path>& data_dir);

void decode_yaml(const YAML::Node& node, TableStrategy& out, zorvik_core::yaml::Ctx& ctx);
void decode_yaml(const YAML::Node& node, SqliteReplicationConfig& out, zorvik_core::yaml::Ctx& ctx);

}  // namespace zorvik::sqlite_replication
