// A message on a module's control topic, read without and with signed
// control. The signing key and the clock are fixed so that signed seeds in
// the corpus stay valid: key "fuzz-signing-key", now 2026-01-01T00:00:00Z.
//
// Properties: what signed control accepts is also accepted, unchanged, with
// it off; a message accepted once is refused when sent again (its nonce is
// spent); the canonical bytes of a message read back as a message with the
// same canonical bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/time.hpp"
#include "security/control_message.hpp"
#include "security/security_policy.hpp"

namespace sec = zorvik_core::security;

namespace {

constexpr std::string_view kKey = "fuzz-signing-key";

zorvik::SystemTime fixed_now() {
  static const zorvik::SystemTime now = *zorvik::parse_rfc3339("2026-01-01T00:00:00Z");
  return now;
}

sec::SecurityPolicy policy(bool signed_control) {
  sec::SecurityPolicy p;
  p.max_payload_bytes = sec::SecurityPolicy::kDefaultMaxPayloadBytes;
  if (signed_control) {
    // A fresh nonce record per input, so that runs do not depend on each other.
    p.validator = sec::SignedControlValidator{std::string(kKey), std::chrono::minutes(5), std::chrono::minutes(5),
                                              std::make_shared<sec::NonceCache>()};
  }
  return p;
}

bool same(const sec::ControlMessage& a, const sec::ControlMessage& b) {
  return a.action == b.action && a.value == b.value && a.data == b.data && a.timestamp == b.timestamp &&
         a.nonce == b.nonce && a.signature == b.signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);

  const auto open = policy(false);
  auto plain = sec::parse_control_message(open, payload, fixed_now());
  const auto guarded = policy(true);
  auto verified = sec::parse_control_message(guarded, payload, fixed_now());

  if (verified) {
    FUZZ_CHECK(plain.has_value());
    FUZZ_CHECK(same(*verified, *plain));
    FUZZ_CHECK(!sec::parse_control_message(guarded, payload, fixed_now()));
  }
  if (!plain) return 0;

  (void)plain->text();
  auto canonical = sec::canonical_control_bytes(*plain);
  // Escapes and number layout may make the canonical form longer than the payload.
  auto roomy = policy(false);
  roomy.max_payload_bytes = UINT64_MAX;
  auto reread = sec::parse_control_message(roomy, canonical, fixed_now());
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(sec::canonical_control_bytes(*reread) == canonical);
  auto signature = sec::compute_control_signature(kKey, *plain);
  auto resigned = sec::compute_control_signature(kKey, *reread);
  FUZZ_CHECK(signature && resigned && *signature == *resigned);
  return 0;
}
