#pragma once
// `install-service` and `uninstall-service`: register the agent (through its
// launcher) as a system service with the host's service manager, or remove it.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace zorvik_agent {

inline constexpr const char* kDefaultServiceName = "zorvik";
inline constexpr const char* kInstallServiceUsage =
    "usage: zorvik-agent install-service [--name <service>] [--launcher-path <path>] [agent args...]";
inline constexpr const char* kUninstallServiceUsage = "usage: zorvik-agent uninstall-service [--name <service>]";

// `self_exe` is the running executable (for the default launcher beside it);
// empty means it could not be determined.
zorvik::Status install_service(const std::vector<std::string>& args, zorvik_core::platform::ServiceManager& services,
                               const std::filesystem::path& self_exe, std::FILE* out = stdout, std::FILE* err = stderr);
zorvik::Status uninstall_service(const std::vector<std::string>& args, zorvik_core::platform::ServiceManager& services,
                                 std::FILE* out = stdout, std::FILE* err = stderr);

// The service manager of the host platform, built from the agent's folders.
std::shared_ptr<zorvik_core::platform::ServiceManager> host_service_manager();

}  // namespace zorvik_agent
