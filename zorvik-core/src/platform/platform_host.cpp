#include "platform/platform_host.hpp"

#include "platform/platform_darwin.hpp"

namespace zorvik_core::platform {

std::shared_ptr<PlatformAdapter> new_host_platform(const std::filesystem::path& config_dir,
                                                   const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& temp_dir) {
  return std::make_shared<DarwinPlatform>(DarwinPlatform::create(data_dir, config_dir, temp_dir));
}

}  // namespace zorvik_core::platform
