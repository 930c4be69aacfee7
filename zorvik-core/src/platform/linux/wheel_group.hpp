#pragma once
// Group names that macOS has and Debian lacks.

#include <sys/types.h>
#include <optional>
#include <string_view>

namespace zorvik_core::platform::linux_compat {

// The gid a macOS group name stands for when the group database lacks it:
// "wheel" (the administrators' group, gid 0 on macOS) is gid 0 here too.
std::optional<gid_t> stand_in_group_id(std::string_view name);

}  // namespace zorvik_core::platform::linux_compat
