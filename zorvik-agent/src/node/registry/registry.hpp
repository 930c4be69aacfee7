#pragma once
// The agent's catalogue of nodes: data/registry.db under the agent root.
//
// Three tables: `nodes` (one row per node domain), `node_install_records`
// (the provenance of each externally installed plug-in) and
// `legacy_node_domains` (domains that were present before provenance was
// recorded, each of which may receive one install record later). Other
// programs read `nodes` with SQL of their own, so its table and column names
// must not change.
//
// Every user opens its own Registry on the file; within one Registry a mutex
// serialises the operations, so it may be shared between threads. The file is
// in WAL mode and each connection waits up to 5 s on a lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "node_abi/records.hpp"

namespace zorvik_agent::node::registry {

using zorvik::Result;
using zorvik::Status;

// One `nodes` row, fields in column order.
struct NodeRecord {
  std::string domain;
  std::string version;
  std::uint32_t abi_version = 1;
  std::string path;  // empty for a native projection
  std::string signer;
  std::string capabilities_json = "{}";
  // "unknown" (the default only), "healthy", "degraded" or "unavailable".
  std::string health = "unknown";
  std::optional<std::string> last_health_at;
  // "builtin" marks a native projection; other values are installer labels.
  std::string source;
  bool enabled = true;
  // Set by the registry when writing; a record's own values are ignored.
  std::string installed_at;
  std::string updated_at;
  std::string signatures_json = "[]";
  std::optional<std::string> clsid;

  bool operator==(const NodeRecord&) const = default;
};

// The provenance of one installed plug-in (without its domain and time).
struct InstallRecord {
  std::string sha256;  // hex digest of the plug-in file as the installer computed it
  std::string publisher;
  std::vector<std::string> signers;
  // The code-signing trust-list version in force when the plug-in was accepted.
  std::int64_t trust_list_version_at_install = 0;

  bool operator==(const InstallRecord&) const = default;
};

class Registry {
 public:
  // Creates the parent folder when missing, opens or creates the file and
  // brings its schema up to date. Domains already in `nodes` become legacy
  // domains only when the file had no `node_install_records` table yet.
  static Result<Registry> open(const std::filesystem::path& path);

  Registry(Registry&&) noexcept;
  Registry& operator=(Registry&&) noexcept;
  ~Registry();

  // Validates the record (and, with an install record, that the domain is
  // external) before touching the file; then inserts or updates the row,
  // keeping an existing row's `enabled` and `installed_at`. With an install
  // record also stores the domain's provenance and clears its legacy mark.
  Status upsert_preserving_enabled_with_install(const NodeRecord& record, const std::optional<InstallRecord>& install);

  // Makes the native projections in `nodes` equal to `records`: each is
  // upserted (keeping its flag), and the built-in rows of reserved domains
  // not named are deleted. Rows of other sources are never deleted.
  Status reconcile_native_projection(const std::vector<NodeRecord>& records);

  Result<std::optional<NodeRecord>> get(std::string_view domain);
  // All rows, by domain ascending.
  Result<std::vector<NodeRecord>> list();
  // Rows with `enabled` = 1, by domain ascending.
  Result<std::vector<NodeRecord>> list_enabled();

  // An unknown domain is no error and changes nothing.
  Status set_enabled(std::string_view domain, bool enabled);
  // Sets `health` and `last_health_at`; `updated_at` is left alone.
  Status set_health(std::string_view domain, node_abi::HealthStatus status, std::string_view checked_at);

  // Deletes the domain from all three tables; refused for a reserved native
  // domain. A domain with no rows is no error.
  Status remove(std::string_view domain);

  Result<std::optional<InstallRecord>> install_record(std::string_view domain);
  // True when the domain is listed in `legacy_node_domains`.
  Result<bool> legacy_migration_allowed(std::string_view domain);
  // Under an immediate transaction: the stored record when there is one
  // (stored provenance wins); otherwise stores `record` for a legacy domain,
  // clears its legacy mark and returns it; none for a domain that is not
  // legacy. A legacy domain thus gets exactly one install record this way.
  Result<std::optional<InstallRecord>> migrate_legacy_install_record(std::string_view domain,
                                                                     const InstallRecord& record);

 private:
  struct State;
  explicit Registry(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The domains served inside the agent, which no external plug-in may serve,
// shadow or remove.
namespace native {

inline constexpr std::string_view kReservedDomains[] = {"sbom", "hbom", "pbom", "rtc", "ai-access"};
// The `source` of a native projection row.
inline constexpr std::string_view kBuiltinSource = "builtin";

// Exact, case-sensitive.
bool is_reserved(std::string_view domain);
// "NATIVE_DOMAIN_RESERVED: {domain} is implemented by Zorvik, not an external node"
Status require_external(std::string_view domain);
// "NATIVE_CAPABILITY_UNREGISTER_FORBIDDEN: {domain} is part of the Zorvik binary; disconnect or pause access instead"
Status require_removable(std::string_view domain);
// A reserved domain only as a "builtin" row with an empty path and no clsid;
// no "builtin" row for any other domain.
Status validate_record(const NodeRecord& record);

}  // namespace native

}  // namespace zorvik_agent::node::registry
