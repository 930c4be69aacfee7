#pragma once
// The request journal: every verified request reserves its id in a file of
// its socket's "requests" folder before it acts, so that it acts at most
// once. A repeat gets the recorded answer, another request under the same
// id is refused, and a request whose outcome is not known is never run
// again. Everything here runs on the main thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "screen_requests/authorization.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

// What the journal knows of a request.
struct GUIReservation {
  enum class Kind {
    completed,  // `result` is the reply to give again
    rejected,   // `message` is the refusal to give again
    fresh,      // no entry: the request may act
    unknown,    // an entry whose outcome is not known
  };
  Kind kind = Kind::fresh;
  Json result;
  std::string message;
  bool operator==(const GUIReservation&) const = default;
};

// A refusal raised before anything changed, which a repeat of the request
// receives again.
struct GUIKnownRejection {
  std::string message;
  const std::string& what() const { return message; }
};

// What a socket handler hands guiFailure: a known rejection, or any other
// failure (which leaves the outcome unknown).
using GUIError = std::variant<RTCFailure, GUIKnownRejection>;

// The socket handlers that answer an `unknown` reservation, each with its
// own OUTCOME_UNKNOWN text.
enum class GUIRequestKind { window, session, liveView, screenTool };

// Entries live at least this long after their last write.
inline constexpr std::int64_t kGUIJournalLifetime = 3600;

// "<folder>/<request id>.json". The id passed verification, so it is a UUID
// text and names no other folder.
std::filesystem::path guiJournalFile(const std::filesystem::path& folder, const RTCAuthorization& authorization);

// Looks the request up. Fails with the owner-only reader's refusals, the
// JSON reader's error, "Invalid RTC object." and "That request ID was
// already used for a different request.".
RTCResult<GUIReservation> guiSaved(const std::filesystem::path& journal, const RTCAuthorization& authorization);

// Looks the request up and, when it is new, writes its "running" entry and
// prunes the folder at `now`. Any answer but `fresh`, and any failure, means
// the request must not act.
RTCResult<GUIReservation> guiReserve(const std::filesystem::path& journal, const RTCAuthorization& authorization,
                                     std::int64_t now);

// Records the outcome of a request that acted.
RTCResult<void> guiCompleted(const std::filesystem::path& journal, const RTCAuthorization& authorization,
                             const Json& result);
RTCResult<void> guiAnswered(const std::filesystem::path& journal, const RTCAuthorization& authorization);

// The reply {"code", "message"} for a failed request: a known rejection
// before the effect started is recorded (cut to 1,000 UTF-16 units) and
// answered with code 4; anything else, or a record that cannot be written,
// gets code 8 "OUTCOME_UNKNOWN: <what> request was started and will not be
// repeated. <description>" and leaves the entry "running".
Json guiFailure(const GUIError& error, const std::filesystem::path& journal, const RTCAuthorization& authorization,
                bool effectStarted, std::string_view what);

// The reply to a reservation that is not `fresh`: the recorded result as
// {"code": 0, "message": its JSON text}, a recorded refusal with code 4, an
// unknown outcome with code 8 and the handler's own text; none for `fresh`.
std::optional<Json> guiAnswer(const GUIReservation& reservation, GUIRequestKind kind);

// Deletes the entries of `folder` ("*.json", regular files of the real user,
// never through a link) last written more than an hour before `now`.
void guiPrune(const std::filesystem::path& folder, std::int64_t now);

}  // namespace zorvik::screen
