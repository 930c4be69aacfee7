#pragma once
// Where the macOS command-line tools the platform services drive are found.
// On this system launchctl, osascript, pmset, system_profiler and sw_vers are
// our own stand-in programs in a folder fixed at build time; who is the
// system's. The services always start them from these absolute paths.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process.hpp"

namespace zorvik_core::platform::host_tools {

// The tool `name` ("launchctl", "osascript", "pmset", "system_profiler",
// "sw_vers", "who") with its absolute path and time limit.
ToolCommand tool(std::string_view name);

// Tests point the stand-in tools at another folder; none restores the default.
void set_stand_in_dir_for_test(std::optional<std::filesystem::path> dir);

}  // namespace zorvik_core::platform::host_tools
