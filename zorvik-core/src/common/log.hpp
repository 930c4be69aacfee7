#pragma once
// Process-wide logging: one compact line per event on standard error (colour
// unless NO_COLOR is non-empty) and, with ZORVIK_LOG_FILE, the same line
// without colour appended to that file. ZORVIK_LOG filters by level and target
// ("info", "warn,zorvik_core::paths=debug"); absent or unparsable means "info".

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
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

// Lets through one line a second per key and counts the lines held back in
// between, for warnings that a flood of messages would otherwise repeat once
// per message. Keys are meant to be few (a target and a cause); when more than
// a thousand are kept, those idle for a second are forgotten, with any count
// they held.
class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatLimiter(std::function<Clock::time_point()> now = Clock::now);

  // None when a line for `key` was let through less than a second ago (the
  // line is counted as suppressed); otherwise the number of lines suppressed
  // since the last one let through.
  std::optional<std::uint64_t> admit(std::string_view key);

 private:
  struct Entry {
    Clock::time_point written;
    std::uint64_t suppressed = 0;
  };
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// A warning written at most once a second for the same target and cause
// (through the process's limiter, or `limiter`); the first line written after
// some were suppressed ends in " (N similar suppressed)".
void warn_repeated(std::string_view target, std::string_view cause, std::string_view message, Fields fields = {});
void warn_repeated(RepeatLimiter& limiter, std::string_view target, std::string_view cause, std::string_view message,
                   Fields fields = {});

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
