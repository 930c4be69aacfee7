#include "lumbra_agents/journal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/fs.hpp"

namespace lumbra_agents::journal {
namespace {

using zorvik::Json;

fs::path record_path(const fs::path& folder, std::string_view request_id) {
  return folder / (std::string(request_id) + ".json");
}

bool sync_folder(const fs::path& folder) {
  return zorvik::sync_dir(folder).has_value();
}

enum class Staged { Ok, NotCreated, NotWritten };

// Writes `text` to a fresh owner-only file beside the record, synced; its
// name is this process's own.
Staged stage(const fs::path& temp, std::string_view text) {
  zorvik::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Staged::NotCreated;
  if (::fchmod(fd.get(), 0600) != 0 || !zorvik::write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
    ::unlink(temp.c_str());
    return Staged::NotWritten;
  }
  return Staged::Ok;
}

fs::path temp_path(const fs::path& folder, std::string_view request_id) {
  return folder / fmt::format(".{}.{}.new", request_id, ::getpid());
}

Reply<std::optional<Json>> existing(const fs::path& record, std::string_view payload) {
  auto found = secure_json(record);
  if (!found) return std::unexpected(std::move(found).error());
  if (zorvik::json_text_member(*found, "payload") != payload)
    return refuse(4, "Request ID was already used for another execution.");
  const Json* result = zorvik::json_member(*found, "result");
  if (zorvik::json_text_member(*found, "state") == "completed" && result && result->is_object())
    return std::optional<Json>(*result);
  return refuse(8, "OUTCOME_UNKNOWN: this request was already started. It was not repeated.");
}

}  // namespace

Reply<std::optional<Json>> claim(const fs::path& folder, std::string_view request_id, std::string_view payload) {
  const fs::path record = record_path(folder, request_id);
  struct stat st {};
  if (::lstat(record.c_str(), &st) == 0) return existing(record, payload);

  const fs::path temp = temp_path(folder, request_id);
  switch (stage(temp, Json{{"payload", payload}, {"state", "running"}}.dump())) {
    case Staged::NotCreated:
      return refuse(4, "Execution journal unavailable; nothing was started.");
    case Staged::NotWritten:
      return refuse(4, "Execution journal could not be persisted; nothing was started.");
    case Staged::Ok:
      break;
  }
  // Exclusive creation: the rename fails when another process got there first.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, record.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    if (error == EEXIST) return existing(record, payload);
    return refuse(4, "Execution journal unavailable; nothing was started.");
  }
  if (!sync_folder(folder)) return refuse(4, "Execution journal could not be persisted; nothing was started.");
  return std::optional<Json>();
}

Reply<void> complete(const fs::path& folder, std::string_view request_id, std::string_view payload,
                     const Json& result) {
  constexpr std::string_view kUnrecorded =
      "OUTCOME_UNKNOWN: the result could not be recorded. Do not repeat the request.";
  std::string text;
  try {
    text = Json{{"payload", payload}, {"result", result}, {"state", "completed"}}.dump();
  } catch (...) {
    return refuse(8, kUnrecorded);
  }
  const fs::path temp = temp_path(folder, request_id);
  if (stage(temp, text) != Staged::Ok) return refuse(8, kUnrecorded);
  if (::rename(temp.c_str(), record_path(folder, request_id).c_str()) != 0) {
    ::unlink(temp.c_str());
    return refuse(8, kUnrecorded);
  }
  if (!sync_folder(folder)) return refuse(8, kUnrecorded);
  return {};
}

}  // namespace lumbra_agents::journal
