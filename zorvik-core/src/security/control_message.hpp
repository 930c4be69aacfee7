#pragma once
// Control messages of the modules' control topics: size limit always, and
// when signed control is on, HMAC-SHA256 over a canonical form, an age window
// and a single-use nonce.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "security/security_policy.hpp"

namespace zorvik_core::security {

struct ControlMessage {
  std::string action;
  std::string value;
  std::optional<zorvik::Json> data;  // JSON null counts as absent
  std::string timestamp;
  std::string nonce;
  std::string signature;

  // `value` trimmed; else `data` as compact JSON; else `action` trimmed.
  std::string text() const;

  template <class T>
  zorvik::Result<T> decode_data() const {
    if (!data) return zorvik::fail("control message has no data");
    try {
      return data->get<T>();
    } catch (const zorvik::Json::exception& e) {
      return zorvik::fail(e.what());
    }
  }
};

// Parses a control message from `payload`, checking it against `policy`
// (which must be normalised). Every signed-control refusal reads
// "unauthorized control request".
zorvik::Result<ControlMessage> parse_control_message(const SecurityPolicy& policy, std::string_view payload);
// As above with the time taken as `now`.
zorvik::Result<ControlMessage> parse_control_message(const SecurityPolicy& policy, std::string_view payload,
                                                     zorvik::SystemTime now);

// The exact bytes that are signed: compact JSON of action, value, data,
// timestamp and nonce, with data's objects sorted by key.
std::string canonical_control_bytes(const ControlMessage& message);

// Which rule refused a payload in parse_control_message, for the log: "size",
// "depth", "nul_byte", "duplicate_key", "not_json", "not_a_control_message"
// or "signature" ("refused" for an error of another kind). Never the payload.
std::string_view control_refusal_rule(const zorvik::Error& error);

zorvik::Result<std::array<unsigned char, 32>> compute_control_signature(std::string_view key,
                                                                        const ControlMessage& message);

}  // namespace zorvik_core::security
