#include "common/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace zorvik::sqlite {
namespace {

class SqliteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

Error error_from(sqlite3* db, int rc) {
  // The connection's message is more precise ("UNIQUE constraint failed: t.x")
  // but only when it belongs to this failure.
  std::string msg = (db && sqlite3_extended_errcode(db) == rc) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(std::move(msg), std::error_code(rc, category()));
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// ---- Statement cache --------------------------------------------------------

namespace detail {

// One SQL text's place in the cache: at most one idle statement, and how many
// statements of this text callers hold now (a slot in use is never evicted,
// so a held statement's slot pointer stays valid).
struct CacheSlot {
  sqlite3_stmt* idle = nullptr;
  int in_use = 0;
  std::uint64_t last_used = 0;
};

// Shared by the connection and the statements taken from it, so that a
// statement destroyed after its connection closed still finds the cache.
// The mutex covers the bookkeeping only; stepping a statement is up to its holder.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  // A statement for `sql` with its slot: the idle one, or a new one when the
  // idle one is in use or the text is not cached yet.
  Result<std::pair<sqlite3_stmt*, CacheSlot*>> acquire(std::string_view sql) {
    CacheSlot* slot = nullptr;
    sqlite3_stmt* stmt = nullptr;
    {
      std::lock_guard g(mutex_);
      if (!db_) return fail("the database connection is closed");
      auto it = slots_.find(sql);
      if (it == slots_.end()) {
        if (slots_.size() >= kStatementCacheCapacity) evict_one();
        it = slots_.emplace(std::string(sql), CacheSlot{}).first;
      }
      slot = &it->second;
      ++slot->in_use;
      slot->last_used = ++tick_;
      stmt = std::exchange(slot->idle, nullptr);
    }
    if (stmt) return std::pair(stmt, slot);
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      Error err = error_from(db_, rc);
      std::lock_guard g(mutex_);
      --slot->in_use;
      return fail(std::move(err));
    }
    return std::pair(stmt, slot);
  }

  // Takes a statement back: reset and cleared, it becomes the slot's idle
  // statement unless the slot has one already or the connection has closed.
  void give_back(sqlite3_stmt* stmt, CacheSlot* slot) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    {
      std::lock_guard g(mutex_);
      --slot->in_use;
      if (db_ && !slot->idle) {
        slot->idle = stmt;
        return;
      }
    }
    sqlite3_finalize(stmt);
  }

  // Finalises every idle statement; statements still held are finalised when given back.
  void close() noexcept {
    std::lock_guard g(mutex_);
    db_ = nullptr;
    for (auto& [sql, slot] : slots_) sqlite3_finalize(std::exchange(slot.idle, nullptr));
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // Drops the least recently used slot that no caller holds a statement of;
  // when every slot is in use the cache grows past its bound for a while.
  void evict_one() {
    auto victim = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.in_use == 0 && (victim == slots_.end() || it->second.last_used < victim->second.last_used)) {
        victim = it;
      }
    }
    if (victim == slots_.end()) return;
    sqlite3_finalize(victim->second.idle);
    slots_.erase(victim);
  }

  std::mutex mutex_;
  sqlite3* db_;
  std::unordered_map<std::string, CacheSlot, Hash, std::equal_to<>> slots_;
  std::uint64_t tick_ = 0;
};

}  // namespace detail

const std::error_category& category() {
  static const SqliteCategory cat;
  return cat;
}

bool has_primary_code(const Error& err, int primary) {
  return err.code().category() == category() && (err.code().value() & 0xff) == primary;
}

// ---- Database -------------------------------------------------------------

Result<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on every failure path below
  if (rc != SQLITE_OK) {
    return fail(error_from(raw, rc).context(fmt::format("open {}", path.string())));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (options.busy_timeout.count() > 0) {
    sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  }
  if (options.wal) {
    auto mode = db.set_journal_mode("WAL");
    if (!mode) return fail(std::move(mode.error()).context("enable WAL"));
    if (*mode != "wal") return fail(Error(fmt::format("journal mode stayed {}", *mode)).context("enable WAL"));
  }
  return db;
}

Database::Database(sqlite3* db) : db_(db), cache_(db ? std::make_shared<detail::StatementCache>(db) : nullptr) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() {
  close();
}

void Database::close() {
  if (cache_) {
    cache_->close();
    cache_.reset();
  }
  if (db_) {
    // close_v2 defers the close until any statement still alive is finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Database::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(error_from(db_, rc));
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_from(db_, rc));
  }
  return Statement(stmt, db_);
}

Result<Statement> Database::prepare_cached(std::string_view sql) {
  if (!cache_) return prepare(sql);
  auto [stmt, slot] = ZV_TRY(cache_->acquire(sql));
  Statement s(stmt, db_);
  s.cache_ = cache_;
  s.slot_ = slot;
  return s;
}

Status Database::run_cached(std::string_view sql) {
  auto stmt = ZV_TRY(prepare_cached(sql));
  return stmt.run();
}

Result<std::int32_t> Database::user_version() {
  auto stmt = ZV_TRY(prepare_cached("PRAGMA user_version"));
  bool row = ZV_TRY(stmt.step());
  if (!row) return fail("PRAGMA user_version returned no row");
  return stmt.column<std::int32_t>(0);
}

Status Database::set_user_version(std::int32_t version) {
  return exec(fmt::format("PRAGMA user_version = {}", version));
}

Result<std::string> Database::set_journal_mode(std::string_view mode) {
  // Changing the journal mode needs an exclusive lock, and SQLite reports
  // SQLITE_BUSY at once (without the busy handler) when another connection
  // is part-way through the same change or holds a write lock. Retry for a
  // bounded while so concurrent openers of one new file all get through.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    {
      // The statement is finalised before the wait so it holds no lock.
      auto stmt = ZV_TRY(prepare(fmt::format("PRAGMA journal_mode = {}", mode)));
      auto row = stmt.step();
      if (row) {
        if (!*row) return fail("PRAGMA journal_mode returned no row");
        return stmt.column<std::string>(0);
      }
      if (!has_primary_code(row.error(), SQLITE_BUSY) || std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(std::move(row.error()));
      }
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

Result<std::int64_t> Database::data_version() {
  auto stmt = ZV_TRY(prepare_cached("PRAGMA data_version"));
  bool row = ZV_TRY(stmt.step());
  if (!row) return fail("PRAGMA data_version returned no row");
  return stmt.column<std::int64_t>(0);
}

Result<bool> Database::has_moved() {
  int moved = 0;
  int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (rc != SQLITE_OK) return fail(error_from(db_, rc).context("file control has-moved"));
  return moved != 0;
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}
bool Database::in_transaction() const {
  return db_ && sqlite3_get_autocommit(db_) == 0;
}
Error Database::last_error(int rc) const {
  return error_from(db_, rc);
}

// ---- Statement ------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() noexcept {
  if (cache_ && stmt_) {
    cache_->give_back(stmt_, slot_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_.reset();
  slot_ = nullptr;
}

Status Statement::check_bind(int rc, int index) {
  if (rc == SQLITE_OK) return {};
  return fail(error_from(db_, rc).context(fmt::format("bind parameter {}", index)));
}

Status Statement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_, index), index);
}
Status Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value), index);
}
Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), index);
}
Status Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
}
Status Statement::bind(int index, BlobView blob) {
  // A zero-length blob must still be a BLOB, not NULL, so never pass a null pointer.
  static const char empty = 0;
  const void* data = blob.bytes.empty() ? &empty : blob.bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT), index);
}

Result<int> Statement::parameter_index(std::string_view name) const {
  std::string n(name);
  int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0) return fail(fmt::format("no SQL parameter named {}", n));
  return index;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_from(db_, rc));
}

Status Statement::run() {
  while (ZV_TRY(step())) {
  }
  return {};
}

Status Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(error_from(db_, rc));
  return {};
}

Status Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}
std::string Statement::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? n : "";
}
bool Statement::is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

namespace {

Error invalid_type(const Statement& s, int index, int type) {
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type), index,
                           s.column_name(index)));
}

Result<std::int64_t> read_int64(const Statement& s, int index) {
  int type = sqlite3_column_type(s.handle(), index);
  if (type != SQLITE_INTEGER) return fail(invalid_type(s, index, type));
  return static_cast<std::int64_t>(sqlite3_column_int64(s.handle(), index));
}

Result<std::int32_t> read_int32(const Statement& s, int index) {
  std::int64_t v = ZV_TRY(read_int64(s, index));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return fail(fmt::format("Integer {} out of range at index {}", v, index));
  }
  return static_cast<std::int32_t>(v);
}

Result<double> read_double(const Statement& s, int index) {
  int type = sqlite3_column_type(s.handle(), index);
  if (type != SQLITE_FLOAT) return fail(invalid_type(s, index, type));
  return sqlite3_column_double(s.handle(), index);
}

Result<std::string_view> read_text_view(const Statement& s, int index) {
  int type = sqlite3_column_type(s.handle(), index);
  if (type != SQLITE_TEXT) return fail(invalid_type(s, index, type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), index));
  return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s.handle(), index)));
}

Result<std::string> read_text(const Statement& s, int index) {
  return std::string(ZV_TRY(read_text_view(s, index)));
}

template <class T, class F>
Result<std::optional<T>> read_optional(const Statement& s, int index, F read) {
  if (s.is_null(index)) return std::optional<T>();
  T v = ZV_TRY(read(s, index));
  return std::optional<T>(std::move(v));
}

Result<bool> read_bool(const Statement& s, int index) {
  std::int64_t v = ZV_TRY(read_int64(s, index));
  return v != 0;
}

}  // namespace

template <>
Result<std::int64_t> Statement::column<std::int64_t>(int index) const {
  return read_int64(*this, index);
}
template <>
Result<std::int32_t> Statement::column<std::int32_t>(int index) const {
  return read_int32(*this, index);
}
template <>
Result<bool> Statement::column<bool>(int index) const {
  return read_bool(*this, index);
}
template <>
Result<double> Statement::column<double>(int index) const {
  return read_double(*this, index);
}
template <>
Result<std::string> Statement::column<std::string>(int index) const {
  return read_text(*this, index);
}
template <>
Result<std::optional<std::int64_t>> Statement::column<std::optional<std::int64_t>>(int index) const {
  return read_optional<std::int64_t>(*this, index, read_int64);
}
template <>
Result<std::optional<std::int32_t>> Statement::column<std::optional<std::int32_t>>(int index) const {
  return read_optional<std::int32_t>(*this, index, read_int32);
}
template <>
Result<std::optional<bool>> Statement::column<std::optional<bool>>(int index) const {
  return read_optional<bool>(*this, index, read_bool);
}
template <>
Result<std::optional<double>> Statement::column<std::optional<double>>(int index) const {
  return read_optional<double>(*this, index, read_double);
}
template <>
Result<std::optional<std::string>> Statement::column<std::optional<std::string>>(int index) const {
  return read_optional<std::string>(*this, index, read_text);
}
template <>
Result<std::string_view> Statement::column<std::string_view>(int index) const {
  return read_text_view(*this, index);
}
template <>
Result<std::optional<std::string_view>> Statement::column<std::optional<std::string_view>>(int index) const {
  return read_optional<std::string_view>(*this, index, read_text_view);
}

Result<std::string> column_blob(const Statement& s, int index) {
  int type = sqlite3_column_type(s.handle(), index);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) return fail(invalid_type(s, index, type));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s.handle(), index));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s.handle(), index)));
}

// ---- Transaction ----------------------------------------------------------

Result<Transaction> Transaction::begin(Database& db, TxKind kind) {
  const char* sql = kind == TxKind::immediate   ? "BEGIN IMMEDIATE"
                    : kind == TxKind::exclusive ? "BEGIN EXCLUSIVE"
                                                : "BEGIN DEFERRED";
  ZV_TRY_CTX(db.run_cached(sql), "begin transaction");
  return Transaction(db);
}

Status Transaction::commit() {
  if (!db_) return fail("commit transaction: no transaction is open");
  ZV_TRY_CTX(db_->run_cached("COMMIT"), "commit transaction");
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!db_) return;
  // A failed statement may already have ended the transaction (SQLite rolls
  // back on some errors); only roll back what is still open.
  if (db_->in_transaction()) (void)db_->run_cached("ROLLBACK");
  db_ = nullptr;
}

// ---- Savepoint ------------------------------------------------------------

Result<Savepoint> Savepoint::begin(Database& db, std::string_view name) {
  std::string quoted = quote_ident(name);
  ZV_TRY_CTX(db.exec("SAVEPOINT " + quoted), fmt::format("savepoint {}", name));
  return Savepoint(db, std::move(quoted));
}

Status Savepoint::release() {
  if (!db_) return fail("release savepoint: no savepoint is open");
  ZV_TRY_CTX(db_->exec("RELEASE " + name_), fmt::format("release savepoint {}", name_));
  db_ = nullptr;
  return {};
}

void Savepoint::rollback() {
  if (!db_) return;
  // Some failures (a full disk, an I/O error) make SQLite roll the whole
  // transaction back, and the savepoint with it; then there is nothing left.
  if (db_->in_transaction()) {
    if (db_->exec("ROLLBACK TO " + name_)) (void)db_->exec("RELEASE " + name_);
  }
  db_ = nullptr;
}

// ---- SQL text ---------------------------------------------------------------

namespace {

std::string wrap(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string quote_ident(std::string_view name) {
  return wrap(name, '"');
}

std::string join_quoted_idents(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote_ident(names[i]);
  }
  return out;
}

std::string quote_literal(std::string_view text) {
  return wrap(text, '\'');
}

}  // namespace zorvik::sqlite
