#include "platform/registry_listing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace zorvik_core::platform::registry_listing {

using zorvik::Error;
using zorvik::fail;
namespace sql = zorvik::sqlite;

namespace {

constexpr std::string_view kNodesQuery =
    "SELECT domain, version, abi_version, source, health, enabled, installed_at, updated_at FROM nodes"
    " ORDER BY domain";

bool listable(const fs::path& path, const ListingOpen& options) {
  struct stat st {};
  if (!options.owned_file_only) return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

fs::path registry_path(const fs::path& root) {
  return root / "data" / "registry.db";
}

Result<std::optional<sql::Database>> open_for_listing(const fs::path& path, const ListingOpen& options) {
  if (!listable(path, options)) return std::nullopt;
  // Read-only but not immutable: the agent keeps writing the file in WAL
  // mode, and an immutable open would read past its latest commits.
  auto db = sql::Database::open(path, {.read_only = true,
                                       .create = false,
                                       .no_mutex = true,
                                       .busy_timeout = std::chrono::milliseconds(2000),
                                       .no_follow = options.owned_file_only});
  if (!db) {
    // The opener's error is "open <path>" over SQLite's reason.
    const Error& e = db.error();
    Error reason(e.causes().empty() ? e.message() : e.causes().front(), e.code());
    return fail(std::move(reason).context("open " + path.string() + " read-only"));
  }
  return std::optional<sql::Database>(std::move(*db));
}

Result<std::optional<sql::Statement>> prepare_listing(sql::Database& db, std::string_view query) {
  auto stmt = db.prepare(query);
  if (!stmt) {
    if (stmt.error().message().starts_with("no such table")) return std::nullopt;
    return fail(std::move(stmt.error()));
  }
  return std::optional<sql::Statement>(std::move(*stmt));
}

Result<std::string_view> NodeRow::text(NodeColumn column) const {
  return statement_.column<std::string_view>(index(column));
}

Result<std::int64_t> NodeRow::integer(NodeColumn column) const {
  return statement_.column<std::int64_t>(index(column));
}

bool NodeRow::is_null(NodeColumn column) const {
  return statement_.is_null(index(column));
}

std::string NodeRow::name(NodeColumn column) const {
  return statement_.column_name(index(column));
}

Status for_each_node(sql::Database& db, const std::function<Result<bool>(const NodeRow&)>& visit) {
  auto stmt = ZV_TRY(prepare_listing(db, kNodesQuery));
  if (!stmt) return {};
  const NodeRow row(*stmt);
  while (ZV_TRY(stmt->step())) {
    if (!ZV_TRY(visit(row))) break;
  }
  return {};
}

}  // namespace zorvik_core::platform::registry_listing
