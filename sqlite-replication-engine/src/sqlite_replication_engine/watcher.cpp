#include "sqlite_replication_engine/watcher.hpp"

namespace zorvik::sqlite_replication_engine {

Result<std::int64_t> current_data_version(sqlite::Database& db) {
  return with_context(db.data_version(), "read the data version of the source");
}

Result<SourceChangeWatcher> SourceChangeWatcher::create(sqlite::Database& db) {
  return SourceChangeWatcher(ZV_TRY(current_data_version(db)));
}

Result<bool> SourceChangeWatcher::has_changed(sqlite::Database& db) {
  std::int64_t now = ZV_TRY(current_data_version(db));
  if (now == last_version_) return false;
  last_version_ = now;
  return true;
}

}  // namespace zorvik::sqlite_replication_engine
