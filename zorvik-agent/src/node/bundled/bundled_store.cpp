#include "node/bundled/bundled_store.hpp"

#include "common/sqlite.hpp"
#include "common/text.hpp"

namespace zorvik_agent::node::bundled {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

namespace {

constexpr std::string_view kCreateBundled =
    "CREATE TABLE IF NOT EXISTS ota_bundled_nodes (sha256 TEXT NOT NULL PRIMARY KEY, domain TEXT NOT NULL, "
    "node_version TEXT NOT NULL, state TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL)";

}  // namespace

Result<std::optional<BundledNodeRow>> BundledNodeStore::get_bundled_node(std::string_view sha256) {
  auto guard = lock();
  ZV_TRY(with_context(db_.exec(kCreateBundled), "create bundled node table"));
  auto run = [&]() -> Result<std::optional<BundledNodeRow>> {
    auto stmt = ZV_TRY(prepare_bound(
        db_, "SELECT sha256, domain, node_version, state, detail, updated_at FROM ota_bundled_nodes WHERE sha256 = ?1",
        zorvik::ascii_lower(sha256)));
    return query_optional(stmt, [](const Statement& s) -> Result<BundledNodeRow> {
      ColumnReader c(s);
      BundledNodeRow r;
      ZV_READ_COL(c, r, sha256);
      ZV_READ_COL(c, r, domain);
      ZV_READ_COL(c, r, node_version);
      ZV_READ_COL(c, r, state);
      ZV_READ_COL(c, r, detail);
      ZV_READ_COL(c, r, updated_at);
      return r;
    });
  };
  return with_context(run(), "load bundled node");
}

Status BundledNodeStore::put_bundled_node(std::string_view sha256, std::string_view domain,
                                          std::string_view node_version, std::string_view state,
                                          std::string_view detail) {
  auto guard = lock();
  ZV_TRY(with_context(db_.exec(kCreateBundled), "create bundled node table"));
  return with_context(
      exec_bound(db_,
                 "INSERT INTO ota_bundled_nodes (sha256, domain, node_version, state, detail, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%SZ','now')) "
                 "ON CONFLICT(sha256) DO UPDATE SET domain = excluded.domain, "
                 "node_version = excluded.node_version, state = excluded.state, detail = excluded.detail, "
                 "updated_at = excluded.updated_at WHERE ota_bundled_nodes.state != 'installed'",
                 zorvik::ascii_lower(sha256), domain, node_version, state, detail),
      "record bundled node");
}

}  // namespace zorvik_agent::node::bundled
