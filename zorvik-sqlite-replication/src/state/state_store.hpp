#pragma once
// The replication state database of one source: cursors, epochs, schema
// hashes, pauses, cloud versions, frozen capture selections and flags, and
// the durable work queues. One file per source, one connection behind one
// lock; every read goes to the file, so two stores on one file see each
// other's commits.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace zorvik::sqlite_replication::state {

struct JournalMeta {
  std::string journal_epoch;
  std::int64_t last_published_commit_seq = 0;
  std::string schema_hash;

  bool operator==(const JournalMeta&) const = default;
};

// The five values that key a frozen capture selection.
struct SelectionKey {
  std::string_view source_alias;
  std::int64_t config_generation = 0;
  std::string_view config_policy_id;
  std::int64_t config_policy_revision = 0;
  std::string_view source_table;
};

// Keys of `meta` that name the source and survive a reset of the source's state.
inline constexpr std::string_view kSourceOwnerAlias = "source_owner_alias";
inline constexpr std::string_view kSourceIntendedPath = "source_intended_path";
inline constexpr std::string_view kSourceDbIdentity = "source_db_identity";
inline constexpr std::string_view kSourceFileIdentity = "source_file_identity";

// "<device>:<inode>" of the file at `path` (links followed).
Result<std::string> file_identity(const std::filesystem::path& path);

// Fails when the open main file of `db` has been renamed or unlinked: the
// last check inside a transaction, so that such a transaction is rolled back
// rather than committed to a file nobody will read.
Status ensure_connection_attached(sqlite::Database& db);

class StateStore {
 public:
  // Creates missing folders (0700) and the file (0600), whatever the umask,
  // then the schema and its upgrades. An existing file that belongs to
  // another user or that others may access is refused unchanged.
  static Result<std::shared_ptr<StateStore>> open(const std::filesystem::path& path);

  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& identity() const { return identity_; }

  // The open connection still refers to the file at the path, that file is
  // this user's and only its owner may access it. Changes nothing.
  Status ensure_owned();
  // Binds the store to the source `alias` for good; another alias is refused.
  Status bind_source_owner(std::string_view alias, const std::filesystem::path& source_db_path);

  // Telemetry sequence and cursors.
  Result<std::int64_t> next_batch_seq(std::string_view table);
  Status advance_batch_seq(std::string_view table, std::int64_t next_batch_seq, std::string_view cursor_ts,
                           std::string_view cursor_row_id);
  Result<std::pair<std::string, std::string>> telemetry_cursor(std::string_view table);
  Result<std::int64_t> telemetry_source_row_id(std::string_view table);
  Status set_telemetry_source_row_id(std::string_view table, std::int64_t row_id);
  Result<std::string> telemetry_ts_raw(std::string_view table);
  Status set_telemetry_ts_raw(std::string_view table, std::string_view text);
  Result<bool> is_telemetry_snapshot_done(std::string_view table);
  Status mark_telemetry_snapshot_done(std::string_view table);
  Status delete_telemetry_snapshot_done(std::string_view table);

  // Gaps and the initial snapshot.
  Status mark_capture_gap(std::string_view table);
  Result<bool> has_capture_gap(std::string_view table);
  Status clear_capture_gap(std::string_view table);
  Result<bool> has_retention_gap(std::string_view table);
  Status clear_retention_gap(std::string_view table);
  Result<bool> is_initial_snapshot_done(std::string_view table);
  Status mark_initial_snapshot_done(std::string_view table);
  Status delete_initial_snapshot_done(std::string_view table);

  // Key-value access; an absent key reads as "".
  Result<std::string> meta_value(std::string_view key);
  Status set_meta_value(std::string_view key, std::string_view value);
  Status delete_meta_key(std::string_view key);

  // The first selection saved for a key wins.
  Status save_capture_selection(const SelectionKey& key, std::string_view selection_json);
  Result<std::optional<std::string>> capture_selection(const SelectionKey& key);

  Result<JournalMeta> journal_meta(std::string_view table);
  Status set_journal_meta(std::string_view table, std::string_view journal_epoch,
                          std::int64_t last_published_commit_seq, std::string_view schema_hash);
  Result<std::string> known_schema_hash(std::string_view table);
  Status set_known_schema_hash(std::string_view table, std::string_view schema_hash);
  Status delete_known_schema_hash(std::string_view table);

  // The server watermark of a paused table; none when not paused.
  Result<std::optional<std::int64_t>> is_paused(std::string_view table);
  Status set_paused(std::string_view table, std::int64_t server_watermark);
  Status clear_paused(std::string_view table);

  Result<std::optional<std::int64_t>> get_cloud_version(std::string_view table, std::string_view pk_signature);
  Status set_cloud_version(std::string_view table, std::string_view pk_signature, std::int64_t cloud_version,
                           std::string_view updated_at);

 private:
  StateStore(std::filesystem::path path, std::string identity, sqlite::Database db);

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  // The state database's transaction: the lock held throughout, BEGIN
  // DEFERRED, `body`, the attachment check, COMMIT; any failure rolls back.
  template <class F>
  Status transaction(F&& body);

  Result<bool> flag(std::string_view key);
  Status set_flag(std::string_view key);

  std::filesystem::path path_;
  std::string identity_;
  std::mutex mu_;
  sqlite::Database db_;
};

}  // namespace zorvik::sqlite_replication::state

namespace zorvik::sqlite_replication::state {

template <class F>
Status StateStore::transaction(F&& body) {
  auto guard = lock();
  auto run = [&]() -> Status {
    ZV_TRY(db_.exec("BEGIN DEFERRED"));
    ZV_TRY(body(db_));
    ZV_TRY(ensure_connection_attached(db_));
    return db_.exec("COMMIT");
  };
  Status st = run();
  if (!st && db_.in_transaction()) (void)db_.exec("ROLLBACK");
  return st;
}

}  // namespace zorvik::sqlite_replication::state
