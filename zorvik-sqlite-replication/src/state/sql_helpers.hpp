#pragma once
// Statement helpers shared by the state store's source files.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace zorvik::sqlite_replication::state::detail {

// A per-table key of `meta`: the prefix followed directly by the table name.
inline std::string key_for(std::string_view prefix, std::string_view table) {
  std::string k(prefix);
  k += table;
  return k;
}

template <class... A>
Status run(sqlite::Database& db, std::string_view sql, A&&... args) {
  auto stmt = ZV_TRY(db.prepare_cached(sql));
  ZV_TRY(stmt.bind_all(std::forward<A>(args)...));
  return stmt.run();
}

// The first column of the first row, or none when there is no row (or it is NULL).
template <class T, class... A>
Result<std::optional<T>> first(sqlite::Database& db, std::string_view sql, A&&... args) {
  auto stmt = ZV_TRY(db.prepare_cached(sql));
  ZV_TRY(stmt.bind_all(std::forward<A>(args)...));
  if (!ZV_TRY(stmt.step())) return std::optional<T>();
  return ZV_TRY(stmt.column<std::optional<T>>(0));
}

}  // namespace zorvik::sqlite_replication::state::detail
