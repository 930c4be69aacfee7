#pragma once
// Process-wide logging: one compact line per event on standard error (colour
// unless NO_COLOR is non-empty) and, with ZORVIK_LOG_FILE, the same line
// without colour appended to that file. ZORVIK_LOG filters by level and target
// ("info", "warn,zorvik_core::paths=debug"); absent or unparsable means "info".

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace zorvik::log {

enum class Level { trace = 0, debug, info, warn, error, off };

struct Field {
  std::string_view key;
  std::string value;
};
using Fields = std::initializer_list<Field>;

// Sets up the outputs from the environment; fails only when ZORVIK_LOG_FILE
// cannot be opened ("open ZORVIK_LOG_FILE <path>" with the reason).
Status init_from_env();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) {
  if (enabled(Level::trace, t)) write(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, Fields f = {}) {
  if (enabled(Level::debug, t)) write(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, Fields f = {}) {
  if (enabled(Level::info, t)) write(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, Fields f = {}) {
  if (enabled(Level::warn, t)) write(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, Fields f = {}) {
  if (enabled(Level::error, t)) write(Level::error, t, m, f);
}

// Writes `text` and a newline to standard error as it stands, in one write,
// for the few lines whose exact text is part of the program's interface
// (trace switches, start-up and shutdown lines): no time, level or colour,
// and not copied to ZORVIK_LOG_FILE.
void write_bare_line(std::string_view text);

// The line as written (without colour), for tests of the format.
std::string format_line(Level level, std::string_view target, std::string_view message, Fields fields);

// Parses a filter; none when unparsable.
struct Filter;
bool parse_filter_for_test(std::string_view spec, std::string_view target, Level level, bool& out_enabled);

}  // namespace zorvik::log
