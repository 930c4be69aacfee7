// The managed-configuration envelope as it arrives on `config/desired`.
//
// Properties: what decodes also parses to the same value; an envelope
// written back with to_json() reads as the same value, both unchecked and
// fully checked; redaction of an error text always gives one bounded line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"
#include "managed_config/envelope.hpp"

namespace mc = zorvik_core::managed_config;

namespace {

void check_redacted(const std::string& line) {
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  FUZZ_CHECK(line.size() <= 512 * 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto parsed = mc::DesiredConfig::parse(bytes);
  if (parsed) {
    auto again = mc::DesiredConfig::parse(parsed->to_json());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    FUZZ_CHECK(again->same_identity(*parsed));
    auto checked = parsed->validate();
    if (!checked) check_redacted(parsed->redact_error(checked.error().message()));
    check_redacted(parsed->redact_error(bytes));
  }

  auto decoded = mc::DesiredConfig::decode(bytes);
  if (decoded) {
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(*decoded == *parsed);
    auto again = mc::DesiredConfig::decode(decoded->to_json());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *decoded);
    FUZZ_CHECK(mc::ConfigProvenance::from(*again) == mc::ConfigProvenance::from(*decoded));
  } else {
    check_redacted(mc::redact_error(decoded.error().message()));
  }
  return 0;
}
