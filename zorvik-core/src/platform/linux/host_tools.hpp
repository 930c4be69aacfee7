#pragma once
// Where the macOS command-line tools the platform services drive are found.
// On this system launchctl, osascript, open, pmset, system_profiler and sw_vers are
// our own stand-in programs, as are shutdown, which reboots the host, and the
// firmware tools switch-boot-slot and install-firmware; who is the system's.
// The services always start them from absolute paths, never through PATH.
//
// The stand-ins are found in the first of these folders that holds the tool:
// <bin>/../libexec/zorvik (an installed prefix, <bin> the running
// executable's folder), <bin> (the build tree, where programs and stand-ins
// share build/bin), then two absolute folders fixed when the program was
// built, so that an agent started from anywhere else (a slot holds the agent
// alone) still reaches them: the install prefix's libexec/zorvik and the
// build tree's bin. When none holds it, <bin>/../libexec/zorvik/<tool>, so
// that a missing tool is reported where it should have been.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process.hpp"

namespace zorvik_core::platform::host_tools {

// The tool `name` ("launchctl", "osascript", "open", "pmset", "system_profiler",
// "sw_vers", "shutdown", "switch-boot-slot", "install-firmware", "who") with
// its absolute path and time limit (3,600 s for the firmware tools, 30 s for
// the others, 10 s for who).
ToolCommand tool(std::string_view name);

// Tests point the stand-in tools at another folder; none restores the default.
void set_stand_in_dir_for_test(std::optional<std::filesystem::path> dir);

}  // namespace zorvik_core::platform::host_tools
