#pragma once
// How long each program the software collectors start may run. A run past
// its limit is killed with its process group and counts as a failed run.

#include <chrono>
#include <optional>

namespace zorvik_agent::inventory {

struct CollectorToolLimits {
  std::chrono::milliseconds facts{std::chrono::seconds(10)};    // sw_vers, uname
  std::chrono::milliseconds pkgutil{std::chrono::seconds(60)};  // each pkgutil run
  std::chrono::milliseconds brew{std::chrono::minutes(5)};      // each brew run
  std::chrono::milliseconds go{std::chrono::seconds(60)};       // each go run (env, version -m)
  std::chrono::milliseconds cargo{std::chrono::seconds(60)};    // cargo install --list
};

CollectorToolLimits collector_tool_limits();

// Tests shorten the limits; none restores the defaults.
void set_collector_tool_limits_for_test(std::optional<CollectorToolLimits> limits);

}  // namespace zorvik_agent::inventory
