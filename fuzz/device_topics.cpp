// A body on one of the device-addressed topics, read by each of their
// readers in turn: the trust rotation (ota-key/rotate), the trust bundle
// (ota-key/trust), and the certificate renewal prompt and answer
// (cert/renew-prompt, cert/renewed).
//
// Properties: what any reader takes passes the bounds every body is checked
// against before a parse; a rotation that reads writes back to a set that
// reads the same and has the same canonical bytes.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"
#include "enrollment/certmanager.hpp"
#include "enrollment/metadata.hpp"
#include "trust/codesign/wire.hpp"
#include "trust/signing/rotation.hpp"

namespace en = zorvik_core::enrollment;
namespace cm = zorvik_core::certmanager;

namespace {

bool within_bounds(std::string_view bytes) {
  return zorvik::check_json_bounds(bytes, std::numeric_limits<std::size_t>::max()).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto set = en::trust_set_from_json(bytes)) {
    FUZZ_CHECK(within_bounds(bytes));
    auto again = en::trust_set_from_json(en::trust_set_to_json(*set));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *set);
    auto canonical = zorvik_agent::trust::signing::trust_set_canonical_bytes(*set);
    FUZZ_CHECK(canonical.has_value());
    auto canonical_again = zorvik_agent::trust::signing::trust_set_canonical_bytes(*again);
    FUZZ_CHECK(canonical_again.has_value());
    FUZZ_CHECK(*canonical == *canonical_again);
  }
  if (zorvik_agent::trust::codesign::wire::TrustBundle::from_json(bytes)) FUZZ_CHECK(within_bounds(bytes));
  if (cm::parse_renew_prompt(bytes)) FUZZ_CHECK(within_bounds(bytes));
  if (cm::parse_renewed_response(bytes)) FUZZ_CHECK(within_bounds(bytes));
  return 0;
}
