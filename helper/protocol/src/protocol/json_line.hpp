#pragma once
// The helper's line protocol: every event is one JSON object on one line,
// members sorted by name, written so that the reader of the desktop app takes
// it as it is and no secret marker ever reaches it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zorvik::lumbra {

// An event: a JSON object whose "event" member names it. Objects keep their
// members sorted by name (nlohmann::json's std::map).
using Event = nlohmann::json;

// The event as one line without its line end: compact JSON, members sorted,
// every "/" written as "\/", and the first character of each word the
// desktop app's reader refuses in a line ("-----", "BEGIN ", "PRIVATE",
// "Bearer", "privateKey", "statusToken") written as a \u escape, so that a
// folder or device name holding one still reads back unchanged.
// Throws LumbraFailure "INTERNAL" "Could not encode a protocol event." for
// text that is not UTF-8, "Refusing to write an unsafe protocol event." when
// the line would carry "-----BEGIN", "access_token" or "device_code" (in a
// name or a value), and std::invalid_argument for a value JSON cannot hold
// (a non-finite number, binary data, a discarded value).
std::string jsonLine(const Event& event);

class LineOutput;

// Writes `event` as one line where its loss never changes a command's
// outcome (progress, informational and final answer lines): a line that
// cannot be encoded or written is dropped.
void writeLineBestEffort(LineOutput& output, const Event& event) noexcept;

// The integer of a JSON number stored as an integer; none for a missing
// value, a floating number (3.0 included), a boolean, text or anything else.
std::optional<std::int64_t> jsonExactInt(const nlohmann::json* value);

}  // namespace zorvik::lumbra
