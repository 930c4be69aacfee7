#include "lumbra_share/journal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/digest.hpp"

namespace lumbra_share::journal {
namespace {

using zorvik::Json;

constexpr std::string_view kUnavailable = "Execution journal unavailable; nothing was started.";
constexpr std::string_view kNotPersisted = "Execution journal could not be persisted; nothing was started.";

fs::path record_of(const fs::path& folder, std::string_view request_id) {
  return folder / fmt::format("{}.json", request_id);
}

Reply<std::optional<Json>> replay(const fs::path& record, std::string_view digest) {
  auto stored = secure_json(record);
  if (!stored) return std::unexpected(std::move(stored).error());
  if (zorvik::json_text_member(*stored, "payload_sha256") != digest)
    return denied("Request ID was already used for another call.");
  const Json* result = zorvik::json_member(*stored, "result");
  if (zorvik::json_text_member(*stored, "state") == "completed" && result && result->is_object())
    return std::optional<Json>(*result);
  return refuse(8, "OUTCOME_UNKNOWN: this request was already started. It was not repeated.");
}

}  // namespace

std::string payload_digest(std::string_view payload_text) {
  return zorvik::sha256_hex(payload_text);
}

Reply<std::optional<Json>> claim(const fs::path& folder, std::string_view request_id, std::string_view digest) {
  const fs::path record = record_of(folder, request_id);
  if (::access(record.c_str(), F_OK) == 0) return replay(record, digest);

  // The running record is staged under this process's own name and moved to
  // the request id only when no record holds it yet.
  const fs::path staged = folder / fmt::format(".{}.{}.new", request_id, ::getpid());
  NewFile file = create_private(staged);
  if (file.outcome != Created::New) {
    if (file.fd.valid()) ::unlink(staged.c_str());
    return denied(kUnavailable);
  }
  const std::string text = Json{{"payload_sha256", digest}, {"state", "running"}}.dump();
  const bool written = zorvik::write_all(file.fd.get(), text) && ::fsync(file.fd.get()) == 0;
  file.fd.reset();
  if (!written) {
    ::unlink(staged.c_str());
    return denied(kNotPersisted);
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, record.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    ::unlink(staged.c_str());
    if (error == EEXIST) return replay(record, digest);
    return denied(kUnavailable);
  }
  if (!zorvik::sync_dir(folder)) return denied(kNotPersisted);
  return std::optional<Json>();
}

Reply<void> complete(const fs::path& folder, std::string_view request_id, std::string_view digest, const Json& result) {
  auto written = atomic(record_of(folder, request_id),
                        Json{{"payload_sha256", digest}, {"result", result}, {"state", "completed"}});
  if (!written) return refuse(8, "OUTCOME_UNKNOWN: the result could not be recorded. Do not repeat the request.");
  return {};
}

Reply<Json> once(const fs::path& folder, std::string_view request_id, std::string_view digest,
                 const std::function<Reply<Json>()>& op) {
  auto claimed = claim(folder, request_id, digest);
  if (!claimed) return std::unexpected(std::move(claimed).error());
  if (*claimed) return std::move(**claimed);
  auto result = op();
  if (!result) return result;
  if (auto recorded = complete(folder, request_id, digest, *result); !recorded)
    return std::unexpected(std::move(recorded).error());
  return result;
}

}  // namespace lumbra_share::journal
