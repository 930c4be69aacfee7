#pragma once
// One command line of the desktop app, parsed strictly: at most 4,096 bytes,
// one JSON object whose member set is exactly the command's, each value of
// its exact type and range. A line that breaks any rule gives nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zorvik::screen {

struct ScreenCommand {
  enum class Kind { share, observe, on, off, sources, stop, applications, stopObserving, prepare };

  Kind kind = Kind::on;
  std::string source;              // share: 1 to 64 bytes of UTF-8, not otherwise checked
  std::vector<std::int32_t> pids;  // observe: 1 to 16 distinct ids from 1, in the line's order
  bool control = false;            // share, observe

  bool operator==(const ScreenCommand&) const = default;

  // The command of one line (its line end already removed).
  static std::optional<ScreenCommand> parse(std::string_view line);
  // The command as the line that gives it, in canonical form.
  Json toJson() const;
};

inline constexpr std::size_t kScreenCommandMaxBytes = 4096;

}  // namespace zorvik::screen
