#include "security/control_message.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>

#include <fmt/format.h>

#include "common/json_record.hpp"
#include "common/text.hpp"

namespace zorvik_core::security {
namespace {

using zorvik::fail;
using zorvik::Json;
using zorvik::Result;
using zorvik::Status;

// Deeper bodies are refused so the recursive canonical writer stays bounded.
constexpr int kMaxNesting = 128;

constexpr std::string_view kUnauthorized = "unauthorized control request";

// The rule that refused a payload, carried as the error's code.
enum class Refusal { size = 1, depth, nul, duplicate_key, not_json, not_a_message, unauthorized };

class RefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "control-refusal"; }
  std::string message(int value) const override { return std::string(rule_text(static_cast<Refusal>(value))); }
  static std::string_view rule_text(Refusal r) {
    switch (r) {
      case Refusal::size:
        return "size";
      case Refusal::depth:
        return "depth";
      case Refusal::nul:
        return "nul_byte";
      case Refusal::duplicate_key:
        return "duplicate_key";
      case Refusal::not_json:
        return "not_json";
      case Refusal::not_a_message:
        return "not_a_control_message";
      case Refusal::unauthorized:
        return "signature";
    }
    return "refused";
  }
};

const RefusalCategory& refusal_category() {
  static const RefusalCategory category;
  return category;
}

std::unexpected<zorvik::Error> refuse(zorvik::Error error, Refusal rule) {
  return std::unexpected(std::move(error).with_code({static_cast<int>(rule), refusal_category()}));
}

// Parses the body: repeated top-level members are refused, nested objects keep
// the last value of a repeated key, and nesting is bounded.
Result<Json> parse_body(std::string_view payload) {
  std::set<std::string> top_keys;
  std::string problem;
  Refusal rule = Refusal::not_json;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (!problem.empty()) return true;
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxNesting) {
      problem = "recursion limit exceeded";
      rule = Refusal::depth;
      return false;  // the deeper levels are read through but never built
    } else if (event == Json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second) {
      problem = fmt::format("duplicate field `{}`", parsed.get<std::string>());
      rule = Refusal::duplicate_key;
    }
    return true;
  };
  Json v = Json::parse(payload.begin(), payload.end(), cb, false);
  // The library stops at a NUL byte as if the input ended there; the strict
  // reader refuses one and says where.
  if (v.is_discarded() || payload.find('\0') != std::string_view::npos) {
    auto strict = zorvik::parse_json_strict(payload);
    return refuse(zorvik::Error(strict ? std::string("invalid JSON") : strict.error().message()),
                  payload.find('\0') != std::string_view::npos ? Refusal::nul : Refusal::not_json);
  }
  if (!problem.empty()) return refuse(zorvik::Error(problem), rule);
  return v;
}

Result<std::string> member_text(const Json& v, std::string_view name) {
  if (!v.is_string())
    return fail(fmt::format("invalid type: {}, expected a string for `{}`", zorvik::json_type_name(v), name));
  return v.get<std::string>();
}

constexpr std::array<std::string_view, 6> kFields = {"action", "value", "data", "timestamp", "nonce", "signature"};

Status set_member(ControlMessage& m, std::string_view name, const Json& v) {
  if (name == "data") {
    if (!v.is_null()) m.data = v;
  } else if (name == "action") {
    m.action = ZV_TRY(member_text(v, name));
  } else if (name == "value") {
    m.value = ZV_TRY(member_text(v, name));
  } else if (name == "timestamp") {
    m.timestamp = ZV_TRY(member_text(v, name));
  } else if (name == "nonce") {
    m.nonce = ZV_TRY(member_text(v, name));
  } else if (name == "signature") {
    m.signature = ZV_TRY(member_text(v, name));
  }
  return {};
}

Result<ControlMessage> decode_shape(const Json& v);

Result<ControlMessage> decode_message(std::string_view payload) {
  Json v = ZV_TRY(parse_body(payload));
  auto m = decode_shape(v);
  if (!m) return refuse(std::move(m.error()), Refusal::not_a_message);
  return m;
}

Result<ControlMessage> decode_shape(const Json& v) {
  ControlMessage m;
  if (v.is_object()) {
    for (auto name : kFields)
      if (auto it = v.find(std::string(name)); it != v.end()) ZV_TRY(set_member(m, name, *it));
  } else if (v.is_array()) {
    if (v.size() > kFields.size())
      return fail(fmt::format("invalid length {}, expected struct ControlMessage with at most 6 elements", v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) ZV_TRY(set_member(m, kFields[i], v[i]));
  } else {
    return fail(fmt::format("invalid type: {}, expected struct ControlMessage", zorvik::json_type_name(v)));
  }
  return m;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool signature_matches(std::string_view hex, const std::array<unsigned char, 32>& expected) {
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return bytes.size() == expected.size() && CRYPTO_memcmp(bytes.data(), expected.data(), expected.size()) == 0;
}

// The signed-control checks; any failure is reported by the caller as one message.
bool authorized(const SignedControlValidator& validator, const ControlMessage& m, zorvik::SystemTime now) {
  auto signature = zorvik::trim(m.signature);
  auto timestamp = zorvik::trim(m.timestamp);
  auto nonce = zorvik::trim(m.nonce);
  if (signature.empty() || timestamp.empty() || nonce.empty()) return false;
  auto stamped = zorvik::parse_rfc3339(timestamp);
  if (!stamped) return false;
  if (*stamped < now - validator.max_age || *stamped > now + validator.max_age) return false;
  auto expected = compute_control_signature(validator.key, m);
  if (!expected || !signature_matches(signature, *expected)) return false;
  return validator.nonces->check_and_insert(std::string(nonce), *stamped, now, validator.nonce_lifetime);
}

}  // namespace

std::string ControlMessage::text() const {
  auto v = zorvik::trim(value);
  if (!v.empty()) return std::string(v);
  if (data) {
    zorvik::JsonWriter out;
    out.value(*data);
    return out.take();
  }
  return std::string(zorvik::trim(action));
}

// The signed members in their fixed order, empty ones left out; `data` is
// written canonically (members in byte order).
std::string canonical_control_bytes(const ControlMessage& m) {
  zorvik::JsonWriter out;
  out.begin_object();
  if (!m.action.empty()) out.member("action", m.action);
  if (!m.value.empty()) out.member("value", m.value);
  if (m.data) out.key("data").value(*m.data);
  if (!m.timestamp.empty()) out.member("timestamp", m.timestamp);
  if (!m.nonce.empty()) out.member("nonce", m.nonce);
  out.end_object();
  return out.take();
}

Result<std::array<unsigned char, 32>> compute_control_signature(std::string_view key, const ControlMessage& message) {
  std::string bytes = canonical_control_bytes(message);
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(), &len) ||
      len != out.size())
    return fail("compute HMAC-SHA256 of the control message");
  return out;
}

Result<ControlMessage> parse_control_message(const SecurityPolicy& policy, std::string_view payload,
                                             zorvik::SystemTime now) {
  if (payload.size() > policy.max_payload_bytes)
    return refuse(zorvik::Error("payload exceeds security limit"), Refusal::size);
  auto message = ZV_TRY(decode_message(payload));
  if (!policy.validator) return message;
  if (!authorized(*policy.validator, message, now))
    return refuse(zorvik::Error(std::string(kUnauthorized)), Refusal::unauthorized);
  return message;
}

std::string_view control_refusal_rule(const zorvik::Error& error) {
  if (error.code().category() != refusal_category()) return "refused";
  return RefusalCategory::rule_text(static_cast<Refusal>(error.code().value()));
}

Result<ControlMessage> parse_control_message(const SecurityPolicy& policy, std::string_view payload) {
  return parse_control_message(policy, payload, zorvik::now());
}

}  // namespace zorvik_core::security
