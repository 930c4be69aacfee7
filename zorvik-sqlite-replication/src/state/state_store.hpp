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
#include <vector>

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

struct BufferedItem {
  std::string topic;
  std::string payload;

  bool operator==(const BufferedItem&) const = default;
};

// At most one per table: a built batch not yet delivered or buffered.
struct OutgoingIntent {
  std::string source_table;
  std::string intent_kind;  // "rows" or "telemetry"
  std::string topic;
  std::string payload;
  std::int64_t last_commit_seq = 0;
  std::string journal_epoch;
  std::string schema_hash;
  std::int64_t next_batch_seq = 0;
  std::string cursor_ts;
  std::string cursor_row_id;
  std::int64_t source_row_id = 0;
  std::string cursor_ts_raw;

  bool operator==(const OutgoingIntent&) const = default;
};

// A large payload waiting for an upload grant or its completion.
struct PendingUpload {
  std::string batch_id;
  std::string source_table;
  std::string segment_kind;  // "payload_spill" or "bootstrap_snapshot"
  std::string object_data;
  std::optional<std::int64_t> last_commit_seq;
  std::string journal_epoch;
  std::string schema_hash;
  std::string source_alias;
  std::int64_t config_generation = 0;
  std::string config_policy_id;
  std::int64_t config_policy_revision = 0;
  std::string selection_json;

  bool operator==(const PendingUpload&) const = default;
};

inline constexpr std::string_view kIncarnationChanged = "source incarnation changed";

// Keys of `meta` that name the source and survive a reset of the source's state.
inline constexpr std::string_view kSourceOwnerAlias = "source_owner_alias";
inline constexpr std::string_view kSourceIntendedPath = "source_intended_path";
inline constexpr std::string_view kSourceDbIdentity = "source_db_identity";
inline constexpr std::string_view kSourceFileIdentity = "source_file_identity";

// "<device>:<inode>" of the file at `path` (links followed).
Result<std::string> file_identity(const std::filesystem::path& path);

inline constexpr std::string_view kDetachedBeforeCommit = "replication state database handle detached before commit";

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

  // ---- durable work queues and quarantine

  // The tables with buffered, pending or in-flight work, in byte order.
  Result<std::vector<std::string>> pending_tables();

  Status clear_buffer(std::string_view table);
  // Appends unless the whole buffer (every table) would pass `bound` bytes;
  // then sets the table's retention gap and fails. A bound of 0 or less is none.
  Status enqueue_buffer(std::string_view table, std::string_view topic, std::string_view payload, std::int64_t bound);
  // Oldest first; a negative limit gives every row of the table.
  Result<std::vector<std::pair<std::int64_t, BufferedItem>>> peek_buffer(std::string_view table, std::int64_t limit);
  Status remove_buffer_item(std::int64_t buffer_id);
  Status quarantine_buffer_item(std::int64_t buffer_id, std::string_view reason);
  Status quarantine_table_work(std::string_view table, std::string_view reason);
  Status quarantine_bytes(std::string_view work_kind, std::string_view table, std::string_view payload,
                          std::string_view reason);
  // The same for many payloads of one table, in one transaction, with one
  // trim to the bound after it.
  Status quarantine_batch(std::string_view work_kind, std::string_view table, const std::vector<std::string>& payloads,
                          std::string_view reason);

  // Ignored while the table has an intent: one batch in flight per table.
  Status save_outgoing_intent(const OutgoingIntent& intent);
  Result<std::optional<OutgoingIntent>> outgoing_intent(std::string_view table);
  // Records the intent's published position and deletes it, in one transaction.
  Status complete_outgoing_intent(const OutgoingIntent& intent);
  Status quarantine_outgoing_intent(std::string_view table, std::string_view reason);

  // A same-id upload is replaced and moves behind all others.
  Status save_pending_upload(const PendingUpload& upload);
  Result<std::optional<PendingUpload>> pending_upload_for_table(std::string_view table);
  Result<std::optional<PendingUpload>> pending_upload_by_batch(std::string_view batch_id);
  Result<std::optional<PendingUpload>> oldest_pending_upload();
  Status complete_pending_upload(const PendingUpload& upload);
  Status quarantine_pending_upload(std::string_view batch_id, std::string_view reason);

  // After the source was replaced: every queued entry quarantined, all
  // per-source state cleared except the four identity and owner keys.
  Status reset_source_state();

  // The byte bound of the quarantine (the source's local retention); after
  // each quarantine write the oldest rows beyond it are deleted. 0 or less:
  // no bound.
  void set_quarantine_bound(std::int64_t bytes);

 private:
  StateStore(std::filesystem::path path, std::string identity, sqlite::Database db);

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  // The state database's transaction: the lock held throughout, BEGIN
  // DEFERRED, `body`, the attachment check, COMMIT; any failure rolls back.
  template <class F>
  Status transaction(F&& body);

  Result<bool> flag(std::string_view key);
  // After a committed quarantine write: trims the quarantine to its bound in
  // a transaction of its own; a failure there is logged, since the
  // quarantine itself has been committed.
  Status after_quarantine(Status committed);
  Status set_flag(std::string_view key);

  std::filesystem::path path_;
  std::string identity_;
  std::mutex mu_;
  sqlite::Database db_;
  std::int64_t quarantine_bound_ = 0;
  // The quarantine's bytes through the row `counted_through`, as this store
  // last counted them (a row of another store counts when it is seen; a trim
  // by another store only makes this count high, which the next trim mends).
  struct QuarantineTally {
    std::int64_t bytes = 0;
    std::int64_t counted_through = -1;
  };
  QuarantineTally quarantine_tally_;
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
  if (st) return st;
  if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
  // SQLite itself refuses the first write to a file moved from under the
  // handle, before the check above is reached; name the cause the same way.
  if (st.error().code().category() == sqlite::category()) {
    if (auto moved = db_.has_moved(); moved && *moved)
      return fail(Error(std::string(kDetachedBeforeCommit)).caused_by(st.error().render()));
  }
  return st;
}

}  // namespace zorvik::sqlite_replication::state
