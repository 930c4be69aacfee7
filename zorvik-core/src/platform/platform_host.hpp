#pragma once
// Builds the adapter of the host platform.

#include <filesystem>
#include <memory>

#include "platform/platform.hpp"

namespace zorvik_core::platform {

// The host's adapter with exactly these folders. Cannot fail.
std::shared_ptr<PlatformAdapter> new_host_platform(const std::filesystem::path& config_dir,
                                                   const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& temp_dir);

}  // namespace zorvik_core::platform
