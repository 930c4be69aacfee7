#pragma once
// Payloads too large for one message leave as one object over HTTPS: a row
// batch's operations ("payload_spill") or all current rows of a table
// ("bootstrap_snapshot"), as JSON lines in one zstd frame. The object waits
// in the state store as a pending upload while the cloud is asked for an
// upload URL; the grant's URL gets one PUT, then "finalize" is sent and the
// upload completed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "lib/config.hpp"
#include "lib/context.hpp"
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
};

// The URL without its query and fragment, which carry a presigned URL's
// credential: the only form of it any error names.
std::string redact_url(std::string_view url);

// Uploads the granted object with one PUT, publishes "finalize", completes
// the upload, then prunes the spilled journal rows or drains the table's
// buffer. Only https URLs are used, never past `presigned_url_expires_at`,
// without following redirects; a refused grant sends nothing and keeps the
// upload.
Status handle_url_grant(RuntimeBindings& bindings, const wire::ControlMessage& grant,
                        const UploadOptions& options = {});

}  // namespace zorvik::sqlite_replication::secondary
