#pragma once
// Replacing the running process by another executable (or a fresh copy of
// itself) with the arguments it was started with.

#include <filesystem>

#include "common/error.hpp"

namespace zorvik_agent {

// Replaces the process image by `program`, passing on the arguments from
// /proc/self/cmdline unchanged, argv[0] included. Descriptors above 2 are
// marked close-on-exec first and stdio is flushed, so the new image inherits
// no sockets or database handles and no buffered output is lost. Returns only
// on failure; descriptors stay marked close-on-exec then.
zorvik::Error exec_same_arguments(const std::filesystem::path& program);

}  // namespace zorvik_agent
