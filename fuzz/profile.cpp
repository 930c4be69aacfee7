// The bytes of the agent profile file, decoded as the profile loader does once
// it has read them (Profile::from_file_bytes), then the sections the core
// decodes itself (security, inventory).
//
// Properties: no crash, no sanitizer report, no exception escaping the
// decoders; a decoded profile copies to an equal set of sections.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.hpp"
#include "config/inventory_config.hpp"
#include "config/profile.hpp"
#include "config/profile_sections.hpp"
#include "security/security_policy.hpp"

namespace core = zorvik_core;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Templates in the corpus name these; anything else takes its default or fails.
  setenv("ZORVIK_FUZZ_DEVICE", "fuzz-device", 1);
  setenv("ZORVIK_FUZZ_PORT", "8883", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto profile = core::Profile::from_file_bytes(bytes, "fuzz input");
  if (!profile) return 0;

  (void)profile->is_managed();
  (void)profile->validate_platform();
  core::Profile copy = *profile;
  FUZZ_CHECK(copy.sections.size() == profile->sections.size());

  if (const auto* security = profile->section("security")) (void)core::security::decode_security_policy(security->node());
  auto inventory = profile->decode_section<core::InventoryConfig>("inventory");
  if (inventory && *inventory) (void)(*inventory)->validate_warnings();
  return 0;
}
