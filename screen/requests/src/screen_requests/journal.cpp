#include "screen_requests/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"
#include "screen_state/files.hpp"

namespace zorvik::screen {

namespace {

constexpr std::size_t kJournalLimit = 300000;
constexpr std::size_t kRejectionLimit = 4000;  // bytes of a recorded refusal read back
constexpr std::size_t kRejectionUnits = 1000;  // UTF-16 units of a refusal recorded

RTCResult<void> record(const std::filesystem::path& journal, const RTCAuthorization& authorization, Json entry) {
  entry["payload"] = authorization.payload;
  return rtcWrite(journal, entry);
}

Json reply(int code, std::string message) {
  return Json{{"code", code}, {"message", std::move(message)}};
}

}  // namespace

std::filesystem::path guiJournalFile(const std::filesystem::path& folder, const RTCAuthorization& authorization) {
  return folder / (authorization.requestID + ".json");
}

RTCResult<GUIReservation> guiSaved(const std::filesystem::path& journal, const RTCAuthorization& authorization) {
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0 && errno == ENOENT) return GUIReservation{};
  auto bytes = rtcSecureRead(journal, kJournalLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto entry = parse_json_strict(*bytes);
  if (!entry) return rtcRejected(entry.error().message());
  if (!entry->is_object()) return rtcRejected("Invalid RTC object.");
  const auto payload = json_text_member(*entry, "payload");
  if (!payload || *payload != authorization.payload)
    return rtcRejected("That request ID was already used for a different request.");
  const auto state = json_text_member(*entry, "state");
  if (state == "completed") {
    const Json* result = json_member(*entry, "result");
    if (result && result->is_object()) return GUIReservation{GUIReservation::Kind::completed, *result, {}};
  } else if (state == "rejected") {
    const auto message = json_text_member(*entry, "message");
    if (message && message->size() <= kRejectionLimit)
      return GUIReservation{GUIReservation::Kind::rejected, {}, *message};
  } else if (state == "answered") {
    return GUIReservation{GUIReservation::Kind::rejected, {}, "That request was already answered. Ask again."};
  }
  return GUIReservation{GUIReservation::Kind::unknown, {}, {}};
}

RTCResult<GUIReservation> guiReserve(const std::filesystem::path& journal, const RTCAuthorization& authorization,
                                     std::int64_t now) {
  auto saved = guiSaved(journal, authorization);
  if (!saved || saved->kind != GUIReservation::Kind::fresh) return saved;
  if (auto written = record(journal, authorization, Json{{"state", "running"}}); !written)
    return std::unexpected(written.error());
  guiPrune(journal.parent_path(), now);
  return GUIReservation{};
}

RTCResult<void> guiCompleted(const std::filesystem::path& journal, const RTCAuthorization& authorization,
                             const Json& result) {
  return record(journal, authorization, Json{{"result", result}, {"state", "completed"}});
}

RTCResult<void> guiAnswered(const std::filesystem::path& journal, const RTCAuthorization& authorization) {
  return record(journal, authorization, Json{{"state", "answered"}});
}

Json guiFailure(const GUIError& error, const std::filesystem::path& journal, const RTCAuthorization& authorization,
                bool effectStarted, std::string_view what) {
  const auto* known = std::get_if<GUIKnownRejection>(&error);
  if (known && !effectStarted) {
    std::string message = rtcPrefixUTF16(known->message, kRejectionUnits);
    if (record(journal, authorization, Json{{"message", message}, {"state", "rejected"}})) return reply(4, message);
  }
  const std::string& description = known ? known->message : std::get<RTCFailure>(error).message;
  return reply(
      8, "OUTCOME_UNKNOWN: " + std::string(what) + " request was started and will not be repeated. " + description);
}

std::optional<Json> guiAnswer(const GUIReservation& reservation, GUIRequestKind kind) {
  switch (reservation.kind) {
    case GUIReservation::Kind::fresh:
      return std::nullopt;
    case GUIReservation::Kind::completed:
      return reply(0, reservation.result.dump());
    case GUIReservation::Kind::rejected:
      return reply(4, reservation.message);
    case GUIReservation::Kind::unknown:
      break;
  }
  switch (kind) {
    case GUIRequestKind::window:
      return reply(8, "OUTCOME_UNKNOWN: GUI operation was started and will not be repeated.");
    case GUIRequestKind::session:
      return reply(8, "OUTCOME_UNKNOWN: RTC request was already started and was not repeated.");
    case GUIRequestKind::liveView:
      return reply(8, "OUTCOME_UNKNOWN: this live view request was started and will not be repeated.");
    case GUIRequestKind::screenTool:
      break;
  }
  return reply(8, "OUTCOME_UNKNOWN: this screen request was started and will not be repeated.");
}

void guiPrune(const std::filesystem::path& folder, std::int64_t now) {
  UniqueFd dirfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.valid()) return;
  DIR* dir = ::fdopendir(::dup(dirfd.get()));
  if (!dir) return;
  const uid_t user = ::getuid();
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(".json")) continue;
    struct stat st {};
    if (::fstatat(dirfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != user || now - st.st_mtim.tv_sec <= kGUIJournalLifetime) continue;
    ::unlinkat(dirfd.get(), e->d_name, 0);  // errors ignored: the next pruning tries again
  }
  ::closedir(dir);
}

}  // namespace zorvik::screen
