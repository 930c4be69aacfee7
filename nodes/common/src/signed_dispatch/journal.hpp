#pragma once
// The one-time execution journal of the signing plug-ins: one record per
// request id, `<folder>/<request_id>.json`, made "running" before the
// operation runs and "completed" with its result after it, so that a request
// sent again is answered from the record and never runs twice. A record is
// never moved back; only a journal that keeps records for a bounded time
// removes old ones.
//
// Each plug-in keeps its own record key, write discipline and texts: they are
// what its files on disk and its callers see.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/json.hpp"
#include "execution_auth/execution_auth.hpp"

namespace signed_dispatch {

namespace fs = std::filesystem;

using execution_auth::Refusal;
using execution_auth::refuse;
using execution_auth::Reply;

// What identifies the request in its record.
enum class RecordKey {
  payload,         // `payload`: the `_lumbra.payload` text exactly as received
  payload_sha256,  // `payload_sha256`: SHA-256 of that text, lowercase hexadecimal
};

// How records reach the disk.
enum class RecordWrite {
  // Each version is written to a private file beside the record, synced and
  // renamed into place (the first without replacing one), so a reader never
  // sees half a record.
  staged,
  // The record is created exclusively where it stays, and overwritten in
  // place with the completed version.
  in_place,
};

struct JournalTexts {
  std::string_view unavailable{};    // 4: the record cannot be created
  std::string_view not_persisted{};  // 4: the running record cannot be written or synced
  std::string_view other_request{};  // 4: the id holds another request's record
  std::string_view started{};        // 8: the id is running, or its result was lost
  std::string_view unrecorded{};     // 8: the result could not be recorded
};

// The texts of the journals that promise that nothing was started, beside
// the plug-in's own answer to an id that holds another request.
constexpr JournalTexts nothing_started_texts(std::string_view other_request) {
  return {.unavailable = "Execution journal unavailable; nothing was started.",
          .not_persisted = "Execution journal could not be persisted; nothing was started.",
          .other_request = other_request,
          .started = "OUTCOME_UNKNOWN: this request was already started. It was not repeated.",
          .unrecorded = "OUTCOME_UNKNOWN: the result could not be recorded. Do not repeat the request."};
}

struct JournalFormat {
  RecordKey key = RecordKey::payload_sha256;
  RecordWrite write = RecordWrite::staged;
  JournalTexts texts{};
  // The plug-in's owner-only JSON reader; its refusals pass through.
  Reply<zorvik::Json> (*read)(const fs::path& path) = nullptr;
  // A completed record is written only when it is at most this long, so that
  // the reader can take it back (0: no bound).
  std::size_t max_record_bytes = 0;
  // Result text that is not valid UTF-8 is written with replacement
  // characters; otherwise such a result cannot be recorded.
  bool replace_invalid_text = false;
  // Records last changed more than this many seconds before a claim are
  // removed by it; their authorizations have long expired (0: kept for ever).
  std::uint64_t keep_seconds = 0;
};

// Runs `op` at most once for `request_id` and the payload text `payload` in
// the journal folder `folder` at Unix time `now`: its result, recorded; the
// result recorded before for the same request; or the refusal. The op's own
// refusal leaves the record "running", which spends the id.
Reply<zorvik::Json> once(const fs::path& folder, const JournalFormat& format, std::string_view request_id,
                         std::string_view payload, std::uint64_t now, const std::function<Reply<zorvik::Json>()>& op);

}  // namespace signed_dispatch
