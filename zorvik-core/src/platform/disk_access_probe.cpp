// Kept apart from the permissions' backing: the plug-ins' file guards read
// the same setting and link nothing else of it.
#include "common/fs.hpp"
#include "platform/privacy_permissions.hpp"

#ifndef ZORVIK_DISK_ACCESS_PROBE
#error "the build sets ZORVIK_DISK_ACCESS_PROBE"
#endif

namespace zorvik_core::platform {

std::filesystem::path disk_access_probe_path() {
#ifdef ZORVIK_DISK_ACCESS_PROBE_FROM_ENV
  if (auto probe = zorvik::env_nonempty("ZORVIK_DISK_ACCESS_PROBE")) return *probe;
#endif
  return ZORVIK_DISK_ACCESS_PROBE;
}

}  // namespace zorvik_core::platform
