#pragma once
// The mock helper's canned answers: thirteen complete helper answers, one
// JSON line per event, written as the helper writes them with made-up
// values. Seven answer the mock's commands; the self-check reads all of
// them, so a reader that refuses a line the helper writes fails at start.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra_protocol/protocol/helper_event.hpp"

namespace zorvik::desktop::mock {

struct Fixture {
  std::string name;
  std::string text;
};

// The thirteen, in the order the self-check reads them.
const std::vector<Fixture>& fixtures();
// The fixture of this name; the first one when there is none.
const Fixture& fixture(std::string_view name);

// The lines of an answer: split at newlines (a carriage return before one
// dropped), blank lines left out.
std::vector<std::string_view> answer_lines(std::string_view text);

using Reader = std::function<protocol::HelperEvent(std::string_view line)>;

// Reads every fixture with `reader` and checks its events by its name:
// "harnesses" one Harnesses event, "status…" one Status, "update…" one
// Update, "error…" one Error, any other at least one event, and none
// Unreadable. The number of events read, or the first failing fixture's name.
std::expected<int, std::string> self_check(const Reader& reader);
// The same with the app's reader.
std::expected<int, std::string> self_check();

}  // namespace zorvik::desktop::mock
