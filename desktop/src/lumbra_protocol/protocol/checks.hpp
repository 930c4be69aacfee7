#pragma once
// The checks the reader applies to every text from the helper that may reach
// the window, and the small readings the view model shares with it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "lumbra_protocol/status.hpp"

namespace zorvik::desktop::protocol {

// The characters (Unicode scalar values) of UTF-8 text the reader took.
std::size_t characters(std::string_view text);

// A name fit to show: not empty, not only white space, at most 80
// characters, no ASCII control character.
bool safe_name(std::string_view text);

// An absolute path fit to show: "/..." without "//" anywhere, or a drive
// letter, ":" and "\"; at most 1,024 characters, no ASCII control character.
bool safe_path(std::string_view text);

// A sign-in user code: four capitals or digits, "-", four more.
bool valid_user_code(std::string_view text);

// 1 to 32 bytes of ASCII letters, digits, "+", "-", "." and "_".
bool valid_version(std::string_view text);

// The version out of the agent's "zorvik-agent <version> (channel=...)";
// any text not starting with the program name comes back unchanged, and a
// text that starts with it without a closing channel gives nothing.
std::optional<std::string> runtime_version(std::string_view text);

// How many of the install's set-up steps ("files", "terminal", "browser",
// "screen") are done, of how many: a step is done once its capability's
// detail no longer mentions "install", never done while that says "failed",
// and left out while the capability is unavailable and did not fail.
InstallProgress install_progress(const Capabilities& capabilities);

// `value` read as the record T (through T::read), or nothing when it does
// not read as one; for members whose fault must not refuse the line.
template <class T>
std::optional<T> lenient(const JsonNode& value) {
  auto read = T::read(value);
  if (!read) return std::nullopt;
  return std::optional<T>(std::move(*read));
}

}  // namespace zorvik::desktop::protocol
