#pragma once
// Payloads too large for one message leave as one object over HTTPS: a row
// batch's operations ("payload_spill") or all current rows of a table
// ("bootstrap_snapshot"), as JSON lines in one zstd frame. The object waits
// in the state store as a pending upload while the cloud is asked for an
// upload URL; the grant's URL gets one PUT, then "finalize" is sent and the
// upload completed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "source/config.hpp"
#include "source/context.hpp"
#include "state/state_store.hpp"
#include "wire/messages.hpp"

namespace zorvik::sqlite_replication::secondary {

inline constexpr std::uint64_t kMaxSecondaryObjectBytes = 1073741824;  // 1 GiB, compressed
inline constexpr int kZstdLevel = 3;
inline constexpr std::string_view kSelectionChangedBeforeCompletion =
    "managed selection changed before secondary completion";

// Each object as one compact line, keys in byte order, each ended by a line
// feed; no lines give the empty text.
Result<std::string> encode_jsonl_rows(const std::vector<Json>& lines);

// One zstd frame at level 3 written as lines are added, so that only the
// compressed bytes are held. Refuses to grow past `max_bytes` of output.
class JsonlZstdWriter {
 public:
  static Result<JsonlZstdWriter> create(std::string table, std::uint64_t max_bytes = kMaxSecondaryObjectBytes);
  JsonlZstdWriter(JsonlZstdWriter&&) noexcept;
  JsonlZstdWriter& operator=(JsonlZstdWriter&&) noexcept;
  ~JsonlZstdWriter();

  Status add_line(const Json& line);
  Status add_text(std::string_view text);
  // Ends the frame; the writer is spent.
  Result<std::string> finish();

 private:
  JsonlZstdWriter() = default;
  Status flush_input(bool end);

  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::string table_;
  std::uint64_t max_bytes_ = 0;
  std::string input_;
  std::string output_;
};

// The size refusal: "secondary object for T exceeds max size (N > MAX)".
Status check_secondary_object_size(std::string_view table, std::uint64_t size,
                                   std::uint64_t max_bytes = kMaxSecondaryObjectBytes);

// What a pending upload is made of besides its batch id.
struct SecondaryObject {
  std::string table;
  std::string segment_kind;
  std::string object_data;
  std::optional<std::int64_t> last_commit_seq;
  std::string journal_epoch;
  std::string schema_hash;
  TableStrategy strategy;
  wire::IdentityFields identity;
};

// Size check, a new v7 batch id, the pending upload saved and read back,
// then the first "url_request". Nothing is stored for a refused size.
Status begin_secondary_upload_with_identity(RuntimeBindings& bindings, SecondaryObject object,
                                            std::uint64_t max_bytes = kMaxSecondaryObjectBytes);

// The operations of one row batch as spill lines, compressed and begun.
Status start_payload_spill(RuntimeBindings& bindings, std::string_view table, const std::vector<wire::RowOp>& ops,
                           std::string_view journal_epoch, std::string_view schema_hash, const TableStrategy& strategy,
                           const wire::IdentityFields& provenance);

// Every row of the table streamed into the compressor (selected and key
// columns only when the selection names columns), then begun.
Status start_bootstrap_snapshot(RuntimeBindings& bindings, std::string_view table,
                                std::uint64_t max_bytes = kMaxSecondaryObjectBytes);

// The "url_request" or "finalize" of a pending upload (confirmed, 30 s).
Status publish_ingest_request(RuntimeBindings& bindings, const state::PendingUpload& upload,
                              std::string_view request_kind);
Status publish_url_request(RuntimeBindings& bindings, const state::PendingUpload& upload);

// The stored selection of an upload still fits the current one.
bool selection_still_fits(const TableStrategy& stored, const TableStrategy& current);

// At the start of a flush: true when the table's oldest pending upload had
// its URL asked for again (the table is blocked), false when it has none
// or, managed, its selection no longer fits and it was quarantined.
Result<bool> retry_pending_request(RuntimeBindings& bindings, std::string_view table);

struct UploadOptions {
  // Trusted beside the default roots when not empty.
  std::string ca_cert_path;
  std::chrono::nanoseconds timeout = std::chrono::seconds(900);
  // As for the artefact downloads: a PUT that moves fewer bytes than this in
  // a window fails, so that a trickling sink does not hold it for the whole
  // timeout.
  std::size_t min_rate_bytes = 4096;
  std::chrono::nanoseconds min_rate_window = std::chrono::seconds(30);
};

// Scheme, host and port of the URL, the only parts of a granted URL that any
// error names: its user info, path and query may carry its credential.
std::string redact_url(std::string_view url);

// A grant matched with its pending upload and checked, ready for the PUT.
struct GrantedUpload {
  std::string batch_id;
  std::string url;
  // When the grant's URL stops working; none when the grant names no time.
  std::optional<SystemTime> expires_at;
};

// The grant's checks: the pending upload it names (by batch id, by table, or
// the oldest), a managed grant's identity and selection, an https URL and an
// expiry not yet past. Nothing is sent.
Result<GrantedUpload> accept_url_grant(RuntimeBindings& bindings, const wire::ControlMessage& grant);

// One PUT of the upload's object, without following redirects. It ends with
// an error at the grant's expiry, at the timeout, below the minimum rate, or
// once `cancelled` answers true.
Status put_granted_object(RuntimeBindings& bindings, const GrantedUpload& granted, const UploadOptions& options,
                          const std::function<bool()>& cancelled = {});

// After the PUT: "finalize" published, the upload completed, then the
// spilled journal rows pruned or the table's buffer drained.
Status complete_granted_upload(RuntimeBindings& bindings, const GrantedUpload& granted);

// The three above in turn on the caller's thread; a refused grant sends
// nothing and keeps the upload.
Status handle_url_grant(RuntimeBindings& bindings, const wire::ControlMessage& grant,
                        const UploadOptions& options = {});

// Granted uploads carried out one after another on a thread of their own, so
// that a slow or silent sink holds up no flush, control or stop of the
// source. The worker hands each accepted grant over and collects the PUT's
// outcome; the rest of the grant is the worker's. While a batch is queued or
// under way, the flushes of its table do not ask for its URL again.
class BackgroundUploads {
 public:
  // `wake` is called on the upload thread after each PUT ended.
  BackgroundUploads(std::shared_ptr<RuntimeBindings> bindings, UploadOptions options, std::function<void()> wake);
  ~BackgroundUploads();
  BackgroundUploads(const BackgroundUploads&) = delete;
  BackgroundUploads& operator=(const BackgroundUploads&) = delete;

  // Queues the PUT; refused for a batch already queued or under way.
  Status start(GrantedUpload granted, wire::ControlMessage grant);

  struct Finished {
    GrantedUpload granted;
    wire::ControlMessage grant;
    Status put;
  };
  // The PUTs that ended since the last call, in order.
  std::vector<Finished> take_finished();

  // Ends the PUT under way (it fails as cancelled), drops the queued ones
  // and waits for the thread.
  void stop();

 private:
  struct Job {
    GrantedUpload granted;
    wire::ControlMessage grant;
  };
  void run(std::stop_token stop);
  void forget(const std::string& batch_id);

  std::shared_ptr<RuntimeBindings> bindings_;
  UploadOptions options_;
  std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  std::vector<Finished> finished_;
  std::jthread thread_;
};

}  // namespace zorvik::sqlite_replication::secondary
