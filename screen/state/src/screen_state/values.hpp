#pragma once
// The screen host's one error value and its strict reading of JSON values
// and ids written by other processes: nothing is coerced, a boolean is never
// a number and an integer never a fraction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace zorvik::screen {

// A refusal whose message reaches clients and the desktop app unchanged.
struct RTCFailure {
  std::string message;
  const std::string& what() const { return message; }
  bool operator==(const RTCFailure&) const = default;
};

template <class T>
using RTCResult = std::expected<T, RTCFailure>;

inline std::unexpected<RTCFailure> rtcRejected(std::string message) {
  return std::unexpected(RTCFailure{std::move(message)});
}

// The literal true or false; nothing for an absent value, a number (0 and 1
// too), a string or anything else.
std::optional<bool> rtcBool(const Json* value);

// A JSON number that is not a boolean, is finite, has no fractional part
// (3.0 counts) and whose magnitude is below 2^53.
std::optional<std::int64_t> rtcInt(const Json* value);

// 1 to 128 bytes, each an ASCII letter or digit, "-", "_" or ".".
bool rtcBinding(std::string_view text);

// The 36-character 8-4-4-4-12 hexadecimal form of a UUID, either case, as
// written (not normalised).
bool rtcUUID(std::string_view text);

// Every Unicode scalar of `text` (UTF-8) is a letter, mark or number, "-" or
// "_"; invalid UTF-8 fails. Says nothing about length: callers bound it.
bool rtcToken(std::string_view text);

// What a cut does with a character it would split into half a surrogate
// pair: leaves it out whole, or puts U+FFFD in its place.
enum class SplitPair { dropped, replaced };

// The first `units` UTF-16 code units of `text` (UTF-8), a malformed byte
// read as U+FFFD; a split pair as `split` says.
std::string rtcPrefixUTF16(std::string_view text, std::size_t units, SplitPair split = SplitPair::dropped);

}  // namespace zorvik::screen
