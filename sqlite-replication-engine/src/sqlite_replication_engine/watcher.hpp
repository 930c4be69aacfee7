#pragma once
// Tells a worker cheaply whether anything was committed to a source since it
// last looked. The data version it reads is per connection, so the watcher
// must be asked with the same connection every time; that connection's own
// commits do not count.

#include <cstdint>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace zorvik::sqlite_replication_engine {

Result<std::int64_t> current_data_version(sqlite::Database& db);

class SourceChangeWatcher {
 public:
  // A watcher holding the connection's current data version.
  static Result<SourceChangeWatcher> create(sqlite::Database& db);

  // True when another connection has committed since the last call (or since
  // create); the new version is kept. On an error nothing is kept.
  Result<bool> has_changed(sqlite::Database& db);

  std::int64_t last_version() const { return last_version_; }

 private:
  explicit SourceChangeWatcher(std::int64_t version) : last_version_(version) {}
  std::int64_t last_version_;
};

}  // namespace zorvik::sqlite_replication_engine
