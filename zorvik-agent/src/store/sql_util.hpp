#pragma once
// Statement helpers shared by the store's operations (internal).

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"

namespace zorvik_agent::store::detail {

using zorvik::Result;
using zorvik::Status;
using zorvik::sqlite::Database;
using zorvik::sqlite::Statement;

// Prepares `sql` and binds the arguments to ?1, ?2, ...
template <class... Args>
Result<Statement> prepare_bound(Database& db, std::string_view sql, Args&&... args) {
  auto stmt = ZV_TRY(db.prepare_cached(sql));
  ZV_TRY(stmt.bind_all(std::forward<Args>(args)...));
  return stmt;
}

// Runs a statement that returns no rows.
template <class... Args>
Status exec_bound(Database& db, std::string_view sql, Args&&... args) {
  auto stmt = ZV_TRY(prepare_bound(db, sql, std::forward<Args>(args)...));
  return stmt.run();
}

// Artefact digests are keys in ASCII lower case whatever case the caller used.
inline std::string lower_digest(std::string_view digest) {
  return zorvik::ascii_lower(digest);
}

// Adds the operation's context text to a failure.
template <class T>
Result<T> ctx(Result<T> r, std::string_view context) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::string(context)));
  return r;
}

// Reads the first row with `read`, or none.
template <class F>
auto query_optional(Statement& stmt, F read) -> Result<std::optional<typename decltype(read(stmt))::value_type>> {
  using T = typename decltype(read(stmt))::value_type;
  if (!ZV_TRY(stmt.step())) return std::optional<T>();
  T row = ZV_TRY(read(stmt));
  return std::optional<T>(std::move(row));
}

// Reads every row with `read`.
template <class F>
auto query_all(Statement& stmt, F read) -> Result<std::vector<typename decltype(read(stmt))::value_type>> {
  std::vector<typename decltype(read(stmt))::value_type> rows;
  while (ZV_TRY(stmt.step())) rows.push_back(ZV_TRY(read(stmt)));
  return rows;
}

// Typed reader that advances a column index.
class Cols {
 public:
  explicit Cols(const Statement& s) : s_(s) {}
  template <class T>
  Result<T> next() {
    return s_.column<T>(i_++);
  }

 private:
  const Statement& s_;
  int i_ = 0;
};

}  // namespace zorvik_agent::store::detail

// Reads the next column into `row.field`, typed by the field (inside a function returning a Result).
#define ZV_READ_COL(cols, row, field) (row).field = ZV_TRY((cols).template next<decltype((row).field)>())
