// The screen host's command line parser, over lines of the desktop app.
//
// Properties: a line it takes is at most 4,096 bytes; a command it gives
// satisfies its own rules (a share source of 1 to 64 bytes, 1 to 16 distinct
// positive process ids); and the command written back as the line it came
// from in canonical form parses to the same command.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "check.hpp"
#include "screen_host/command.hpp"

using zorvik::screen::ScreenCommand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto command = ScreenCommand::parse(line);
  if (!command) return 0;
  FUZZ_CHECK(size <= zorvik::screen::kScreenCommandMaxBytes);
  if (command->kind == ScreenCommand::Kind::share) {
    FUZZ_CHECK(!command->source.empty() && command->source.size() <= 64);
  } else if (command->kind == ScreenCommand::Kind::observe) {
    FUZZ_CHECK(!command->pids.empty() && command->pids.size() <= 16);
    std::set<std::int32_t> distinct(command->pids.begin(), command->pids.end());
    FUZZ_CHECK(distinct.size() == command->pids.size() && *distinct.begin() >= 1);
  } else {
    FUZZ_CHECK(command->source.empty() && command->pids.empty() && !command->control);
  }
  auto again = ScreenCommand::parse(command->toJson().dump());
  FUZZ_CHECK(again && *again == *command);
  return 0;
}
