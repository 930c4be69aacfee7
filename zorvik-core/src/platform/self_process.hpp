#pragma once
// The running process as the operating system sees it: the executable it was
// started from, the arguments it holds, and replacing its image. Each
// platform's backend lives in its own folder (linux/self_process.cpp).

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::platform {

// The absolute path of the running executable, symlinks resolved. The error
// carries the system's code, so callers can name the failure in their words.
zorvik::Result<std::filesystem::path> current_executable();

// The arguments the kernel holds for this process, argv[0] included and
// empty arguments kept.
zorvik::Result<std::vector<std::string>> own_arguments();

// Replaces the process image by `program`, passing on own_arguments()
// unchanged. Descriptors above 2 are marked close-on-exec first and stdio is
// flushed, so the new image inherits no sockets or database handles and no
// buffered output is lost. Returns only on failure; descriptors stay marked
// close-on-exec then.
zorvik::Error exec_same_arguments(const std::filesystem::path& program);

}  // namespace zorvik_core::platform
