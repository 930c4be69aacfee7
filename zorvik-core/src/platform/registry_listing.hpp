#pragma once
// The node catalogue as the programs beside the agent list it: the `nodes`
// table of data/registry.db read through a read-only connection while the
// agent may be writing the file in WAL mode. The agent's `nodes` command and
// the helper's fallback listing both read it here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace zorvik_core::platform::registry_listing {

using zorvik::Result;
using zorvik::Status;
namespace fs = std::filesystem;

// <root>/data/registry.db
fs::path registry_path(const fs::path& root);

struct ListingOpen {
  // Only a regular file of the effective user, never through a link.
  bool owned_file_only = false;
};

// Opens `path` read-only without the connection's mutex, waiting up to 2 s
// on a lock; none when it is not a regular file (or, with owned_file_only,
// is a link or another user's). A failed open reads "open <path> read-only"
// over SQLite's reason.
Result<std::optional<zorvik::sqlite::Database>> open_for_listing(const fs::path& path, const ListingOpen& options = {});

// `sql` prepared, or none when a table it reads does not exist.
Result<std::optional<zorvik::sqlite::Statement>> prepare_listing(zorvik::sqlite::Database& db, std::string_view sql);

// The columns a listing reads, in their order in the query.
enum class NodeColumn { domain, version, abi_version, source, health, enabled, installed_at, updated_at };

// The row of `nodes` the listing is on; each column is read when asked for,
// so that a caller fails or skips only on the columns it uses.
class NodeRow {
 public:
  explicit NodeRow(const zorvik::sqlite::Statement& statement) : statement_(statement) {}

  // TEXT without a copy, valid until the next row.
  Result<std::string_view> text(NodeColumn column) const;
  Result<std::int64_t> integer(NodeColumn column) const;
  bool is_null(NodeColumn column) const;
  static int index(NodeColumn column) { return static_cast<int>(column); }
  std::string name(NodeColumn column) const;

 private:
  const zorvik::sqlite::Statement& statement_;
};

// Visits the rows of `nodes` in domain order while `visit` answers true. A
// database without the table has no rows.
Status for_each_node(zorvik::sqlite::Database& db, const std::function<Result<bool>(const NodeRow&)>& visit);

}  // namespace zorvik_core::platform::registry_listing
