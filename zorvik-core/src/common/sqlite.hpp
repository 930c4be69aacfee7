#pragma once
// A small RAII layer over SQLite: a connection, prepared statements with typed
// binding and checked column reads, a per-connection cache of prepared
// statements, transactions that roll back unless committed, the statement
// helpers every repository uses and the quoting of names and texts written
// into SQL. Failures are
// zorvik::Error values carrying SQLite's message and, as their code, SQLite's
// extended result code (category "sqlite").
//
// The SQLite handles stay opaque here so that sqlite3.h is included only by
// the implementation.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zorvik::sqlite {

// Category of SQLite result codes in Error::code().
const std::error_category& category();
// Primary result codes callers branch on (the low byte of an extended code).
inline constexpr int kBusy = 5;
inline constexpr int kConstraint = 19;
// True when `err` carries a SQLite code whose primary code is `primary`.
bool has_primary_code(const Error& err, int primary);

struct OpenOptions {
  bool read_only = false;
  bool create = true;     // create the file when missing (ignored when read-only)
  bool uri = false;       // accept "file:" URIs
  bool no_mutex = false;  // caller serialises all use of the connection
  std::chrono::milliseconds busy_timeout{0};
  bool wal = false;        // switch the journal to write-ahead logging
  bool no_follow = false;  // refuse a database path that is a symbolic link
};

// Bytes bound or read as a BLOB rather than TEXT.
struct BlobView {
  std::string_view bytes;
};

class Statement;

namespace detail {
class StatementCache;
struct CacheSlot;
}  // namespace detail

// How many distinct SQL texts a connection keeps prepared between uses.
inline constexpr std::size_t kStatementCacheCapacity = 64;

class Database {
 public:
  // Opens (and, with options.wal, switches to WAL). Errors read
  // "open <path>: <sqlite message>" or "enable WAL: ...".
  static Result<Database> open(const std::filesystem::path& path, const OpenOptions& options = {});

  Database() = default;
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool is_open() const { return db_ != nullptr; }
  // Finalises the cached statements, then closes; a statement still held by
  // a caller keeps the connection alive until it is destroyed.
  void close();

  // Runs one or more statements separated by semicolons, stopping at the first failure.
  Status exec(std::string_view sql);
  // A statement of its own, finalised when destroyed.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache, keyed by the exact SQL text:
  // prepared on first use and, when destroyed, reset with its bindings
  // cleared and kept for the next caller of the same text. A text already in
  // use (a nested use) gets a statement of its own. At most
  // kStatementCacheCapacity texts are kept, the least recently used going
  // first. Schema changes need nothing: SQLite prepares the statement again
  // when the schema it was compiled against has changed.
  Result<Statement> prepare_cached(std::string_view sql);
  // Runs one statement (no rows expected) through the cache.
  Status run_cached(std::string_view sql);

  Result<std::int32_t> user_version();
  Status set_user_version(std::int32_t version);
  // The journal mode after asking for `mode` (SQLite may refuse, e.g. for in-memory files).
  Result<std::string> set_journal_mode(std::string_view mode);

  // PRAGMA data_version: changes when another connection has committed to the
  // file since this connection last read it; this connection's own commits
  // leave it alone.
  Result<std::int64_t> data_version();
  // True when the main database file is no longer at the path it was opened
  // under (renamed, unlinked or replaced).
  Result<bool> has_moved();

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // True when a transaction is open on this connection.
  bool in_transaction() const;

  // The error of the connection's last failure, as a value.
  Error last_error(int rc) const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        db_(std::exchange(other.db_, nullptr)),
        cache_(std::move(other.cache_)),
        slot_(std::exchange(other.slot_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding by 1-based index.
  Status bind(int index, std::nullptr_t);
  Status bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return text ? bind(index, std::string_view(text)) : bind(index, nullptr); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, BlobView blob);
  Status bind(int index, bool flag) { return bind_int64(index, flag ? 1 : 0); }
  template <std::integral I>
  requires(!std::same_as<I, bool>) Status bind(int index, I value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // Binding by parameter name as written in the SQL (":name", "@name", "$name", "?NNN").
  template <class T>
  Status bind(std::string_view name, T&& value) {
    int index = ZV_TRY(parameter_index(name));
    return bind(index, std::forward<T>(value));
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(Args&&... args) {
    [[maybe_unused]] int index = 0;
    Status st;
    ((st ? (st = bind(++index, std::forward<Args>(args)), 0) : 0), ...);
    return st;
  }

  // Advances: true when a row is available, false when done.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Status run();
  Status reset();
  Status clear_bindings();

  int column_count() const;
  std::string column_name(int index) const;
  bool is_null(int index) const;

  // Checked reads (0-based index). A NULL, a value of another storage class or
  // an integer outside the target type fails with a conversion error; the
  // optional forms read NULL as absent. Booleans read any non-zero integer as true.
  template <class T>
  Result<T> column(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  // Finalises the statement, or hands it back to the cache it came from.
  void release() noexcept;
  Status bind_int64(int index, std::int64_t value);
  Status check_bind(int rc, int index);
  Result<int> parameter_index(std::string_view name) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  // Set for a statement taken from a connection's cache.
  std::shared_ptr<detail::StatementCache> cache_;
  detail::CacheSlot* slot_ = nullptr;
};

template <>
Result<std::int64_t> Statement::column<std::int64_t>(int index) const;
template <>
Result<std::int32_t> Statement::column<std::int32_t>(int index) const;
template <>
Result<bool> Statement::column<bool>(int index) const;
template <>
Result<double> Statement::column<double>(int index) const;
template <>
Result<std::string> Statement::column<std::string>(int index) const;
template <>
Result<std::optional<std::int64_t>> Statement::column<std::optional<std::int64_t>>(int index) const;
template <>
Result<std::optional<std::int32_t>> Statement::column<std::optional<std::int32_t>>(int index) const;
template <>
Result<std::optional<bool>> Statement::column<std::optional<bool>>(int index) const;
template <>
Result<std::optional<double>> Statement::column<std::optional<double>>(int index) const;
template <>
Result<std::optional<std::string>> Statement::column<std::optional<std::string>>(int index) const;
// TEXT without a copy: the view is valid until the statement is stepped, reset or destroyed.
template <>
Result<std::string_view> Statement::column<std::string_view>(int index) const;
template <>
Result<std::optional<std::string_view>> Statement::column<std::optional<std::string_view>>(int index) const;

// BLOB bytes (a TEXT value is read as its bytes); NULL fails, as above.
Result<std::string> column_blob(const Statement& stmt, int index);

enum class TxKind { deferred, immediate, exclusive };

// A transaction on one connection: rolled back on destruction unless committed.
class Transaction {
 public:
  // Errors read "begin transaction: <sqlite message>".
  static Result<Transaction> begin(Database& db, TxKind kind = TxKind::deferred);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // Errors read "commit transaction: ..."; after a failed commit the
  // transaction is left to the destructor, which rolls back what remains.
  Status commit();
  // Rolls back when still open; a failure to roll back is ignored.
  void rollback();
  bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

// A savepoint on one connection: rolled back to and released on destruction
// unless released, so a failed statement inside it never leaves the
// connection in a transaction it did not have before. Outside a transaction
// the savepoint is the transaction and its release commits.
class Savepoint {
 public:
  // `name` is quoted as an identifier. Errors read "savepoint <name>: ...".
  static Result<Savepoint> begin(Database& db, std::string_view name);

  Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)), name_(std::move(other.name_)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint() { rollback(); }

  // RELEASE. Errors read "release savepoint <name>: ..."; after a failed
  // release the destructor rolls back what remains.
  Status release();
  // ROLLBACK TO and RELEASE when still open; failures are ignored.
  void rollback();
  bool active() const { return db_ != nullptr; }

 private:
  Savepoint(Database& db, std::string name) : db_(&db), name_(std::move(name)) {}
  Database* db_;
  std::string name_;  // quoted
};

// ---- Statement helpers ------------------------------------------------------

// A statement for `sql` from the connection's cache with the arguments bound
// to ?1, ?2, ...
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

// The first column of the first row, or none when there is no row (or it is NULL).
template <class T, class... Args>
Result<std::optional<T>> query_value(Database& db, std::string_view sql, Args&&... args) {
  Statement stmt = ZV_TRY(prepare_bound(db, sql, std::forward<Args>(args)...));
  if (!ZV_TRY(stmt.step())) return std::optional<T>();
  return ZV_TRY(stmt.column<std::optional<T>>(0));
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

// Checked column reads in column order, each advancing to the next column.
class ColumnReader {
 public:
  explicit ColumnReader(const Statement& s) : s_(s) {}
  template <class T>
  Result<T> next() {
    return s_.column<T>(i_++);
  }

 private:
  const Statement& s_;
  int i_ = 0;
};

// ---- SQL text ---------------------------------------------------------------

// "name" with every double quote doubled; nothing else is changed.
std::string quote_ident(std::string_view name);
// Each name through quote_ident, joined with ", ".
std::string join_quoted_idents(const std::vector<std::string>& names);
// 'text' with every single quote doubled; nothing else is changed.
std::string quote_literal(std::string_view text);

}  // namespace zorvik::sqlite

// Reads the next column of a ColumnReader into `row.field`, typed by the field
// (inside a function returning a Result).
#define ZV_READ_COL(cols, row, field) (row).field = ZV_TRY((cols).template next<decltype((row).field)>())
