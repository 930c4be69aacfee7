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
#include "common/json.hpp"
#include "screen_host/command.hpp"

namespace {

using zorvik::screen::ScreenCommand;

std::string_view word(ScreenCommand::Kind k) {
  switch (k) {
    case ScreenCommand::Kind::share:
      return "share";
    case ScreenCommand::Kind::observe:
      return "observe";
    case ScreenCommand::Kind::on:
      return "on";
    case ScreenCommand::Kind::off:
      return "off";
    case ScreenCommand::Kind::sources:
      return "sources";
    case ScreenCommand::Kind::stop:
      return "stop";
    case ScreenCommand::Kind::applications:
      return "applications";
    case ScreenCommand::Kind::stopObserving:
      return "stop-observing";
    case ScreenCommand::Kind::prepare:
      return "prepare";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto command = ScreenCommand::parse(line);
  if (!command) return 0;
  FUZZ_CHECK(size <= zorvik::screen::kScreenCommandMaxBytes);
  zorvik::Json back{{"command", word(command->kind)}};
  if (command->kind == ScreenCommand::Kind::share) {
    FUZZ_CHECK(!command->source.empty() && command->source.size() <= 64);
    back["source"] = command->source;
    back["control"] = command->control;
  } else if (command->kind == ScreenCommand::Kind::observe) {
    FUZZ_CHECK(!command->pids.empty() && command->pids.size() <= 16);
    std::set<std::int32_t> distinct(command->pids.begin(), command->pids.end());
    FUZZ_CHECK(distinct.size() == command->pids.size() && *distinct.begin() >= 1);
    back["pids"] = command->pids;
    back["control"] = command->control;
  } else {
    FUZZ_CHECK(command->source.empty() && command->pids.empty() && !command->control);
  }
  auto again = ScreenCommand::parse(back.dump());
  FUZZ_CHECK(again && *again == *command);
  return 0;
}
