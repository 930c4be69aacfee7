#include "platform/linux/wheel_group.hpp"

namespace zorvik_core::platform::linux_compat {

std::optional<gid_t> stand_in_group_id(std::string_view name) {
  if (name == "wheel") return gid_t{0};
  return std::nullopt;
}

}  // namespace zorvik_core::platform::linux_compat
