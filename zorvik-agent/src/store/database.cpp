#include "store/database.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fs.hpp"
#include "store/legacy_update_file.hpp"
#include "store/migrations.hpp"

namespace zorvik_agent::store {

using zorvik::fail;

namespace {

// The connection both openers use: 5 s busy timeout, the journal mode left
// as the file has it.
Result<zorvik::sqlite::Database> open_connection(const std::filesystem::path& path, bool read_only) {
  return zorvik::sqlite::Database::open(path, {.read_only = read_only,
                                               .create = !read_only,
                                               .uri = true,
                                               .no_mutex = true,
                                               .busy_timeout = std::chrono::milliseconds(5000),
                                               .wal = false});
}

}  // namespace

std::filesystem::path default_state_db_path(const std::filesystem::path& root) {
  return root / "data" / "state.db";
}

Result<std::string> rfc3339_sortable(zorvik::SystemTime t) {
  // Every instant a SystemTime can hold has a four-digit year, so the
  // formatting itself cannot fail.
  return zorvik::rfc3339_sortable(t);
}

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = zorvik::create_dirs(path.parent_path(), 0700); !made)
      return fail(std::move(made.error()).context(fmt::format("create {}", path.parent_path().string())));
  }
  auto db = ZV_TRY(open_connection(path, false));
  // A file from a newer agent is refused before anything (the journal mode
  // included) is changed in it.
  ZV_TRY(refuse_newer(db));
  if (auto mode = db.set_journal_mode("WAL"); !mode || *mode != "wal") {
    zorvik::Error e = mode ? zorvik::Error(fmt::format("journal mode stayed {}", *mode)) : std::move(mode.error());
    return fail(std::move(e).context("enable WAL"));
  }
  std::shared_ptr<Database> store(new Database(std::move(db), path));
  ZV_TRY(store->migrate());
  return store;
}

Result<std::shared_ptr<Database>> Database::open_read_only(const std::filesystem::path& path) {
  auto db = ZV_TRY(open_connection(path, true));
  ZV_TRY(db.user_version());
  // A file still holding the legacy update table is the current layout and
  // one table more, and reads as it is.
  ZV_TRY(refuse_newer(db));
  return std::shared_ptr<Database>(new Database(std::move(db), path));
}

Status Database::migrate() {
  auto guard = lock();
  ZV_TRY(leave_legacy_update_table(db_, legacy_update_file_path(path_)));
  ZV_TRY(migrate_state_db(db_));
  // Versions say which steps ran, not that their tables are still there.
  return repair_state_db(db_);
}

}  // namespace zorvik_agent::store

namespace zorvik_agent::store {

Database::~Database() {
  if (wal_fd_ >= 0) ::close(wal_fd_);
}

Database::RelaxedCommits::RelaxedCommits(Database& database) : database_(database) {
  auto& db = database_.db_;
  if (database_.synchronous_ < 0) {
    if (auto stmt = db.prepare_cached("PRAGMA synchronous"); stmt && stmt->step().value_or(false)) {
      database_.synchronous_ = static_cast<int>(stmt->column<std::int64_t>(0).value_or(2));
      (void)stmt->reset();
    }
  }
  // A transaction already open keeps the level it began with.
  if (database_.synchronous_ > 1 && !db.in_transaction())
    relaxed_ = db.run_cached("PRAGMA synchronous = NORMAL").has_value();
}

Database::RelaxedCommits::~RelaxedCommits() {
  if (!relaxed_) return;
  (void)database_.db_.run_cached(fmt::format("PRAGMA synchronous = {}", database_.synchronous_));
}

Status Database::sync_wal() {
  const std::string wal = path_.string() + "-wal";
  std::lock_guard guard(wal_mutex_);
  // The log is found by its path: it is reopened when the file there is
  // another one (after a restart of the log by a last connection closing).
  struct stat at {};
  if (::stat(wal.c_str(), &at) != 0) {
    // No log: nothing was committed through one, so nothing waits for the disk.
    if (errno == ENOENT) return {};
    return fail(fmt::format("stat {}: {}", wal, std::strerror(errno)));
  }
  if (wal_fd_ < 0 || wal_inode_ != static_cast<std::uint64_t>(at.st_ino)) {
    if (wal_fd_ >= 0) ::close(wal_fd_);
    wal_fd_ = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (wal_fd_ < 0) return fail(fmt::format("open {}: {}", wal, std::strerror(errno)));
    wal_inode_ = static_cast<std::uint64_t>(at.st_ino);
  }
  if (::fdatasync(wal_fd_) != 0) return fail(fmt::format("sync {}: {}", wal, std::strerror(errno)));
  return {};
}

}  // namespace zorvik_agent::store
