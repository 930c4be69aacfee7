#pragma once
// Where the macOS command-line tools the platform services drive are found.
// On this system launchctl, osascript, pmset, system_profiler and sw_vers are
// our own stand-in programs, as are shutdown, which reboots the host, and the
// firmware tools switch-boot-slot and install-firmware; who is the system's.
// The services always start them from absolute paths, never through PATH.
//
// The stand-ins are found from the running executable's folder <bin>:
// <bin>/../libexec/zorvik/<tool> when that file exists (an installed prefix),
// else <bin>/<tool> when that file exists (the build tree, where programs and
// stand-ins share build/bin), else the installed location, so that a missing
// tool is reported where it should have been.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process.hpp"

namespace zorvik_core::platform::host_tools {

// The tool `name` ("launchctl", "osascript", "pmset", "system_profiler",
// "sw_vers", "shutdown", "switch-boot-slot", "install-firmware", "who") with
// its absolute path and time limit (3,600 s for the firmware tools, 30 s for
// the others, 10 s for who).
ToolCommand tool(std::string_view name);

// Tests point the stand-in tools at another folder; none restores the default.
void set_stand_in_dir_for_test(std::optional<std::filesystem::path> dir);

}  // namespace zorvik_core::platform::host_tools
