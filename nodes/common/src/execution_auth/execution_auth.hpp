#pragma once
// Signed execution authorizations: the `_lumbra` envelope that every acting
// node request carries, a short-lived statement signed with Ed25519 that one
// operation with exactly these arguments may run once on this device. The
// primitives here are shared by every plug-in that verifies such envelopes;
// each plug-in calls `verify` with its own domain and then applies its own
// rule for `client_session` and `purpose`.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace execution_auth {

// 36 characters, '-' at 8, 13, 18 and 23, a hexadecimal digit of either case
// everywhere else.
bool is_uuid_text(std::string_view text);

// Exactly 64 hexadecimal digits of either case.
bool is_session_text(std::string_view text);

// JSON value equality in which numbers are equal only when both are of the
// same kind (non-negative integer, negative integer, floating point) and
// value, so 5 and 5.0 differ; objects ignore member order.
bool json_equal(const zorvik::Json& a, const zorvik::Json& b);

// The 32 bytes of the verification key text (surrounding white space
// trimmed), when they decode and form a valid Ed25519 point encoding.
std::optional<std::string> decode_verification_key(std::string_view key_text);

// RFC 8032 verification in its strict form: besides the equation, a
// signature scalar not below the group order and a key or signature point of
// small order are refused. `key` must be 32 bytes and `signature` 64.
bool verify_ed25519_strict(std::string_view key, std::string_view message, std::string_view signature);

// Signing with a private 32-byte seed, for the cursors a plug-in hands out
// and checks again later: the seed's public key, and its signature of
// `message`. None when the seed is not 32 bytes or signing fails.
std::optional<std::string> seed_public_key(std::string_view seed);
std::optional<std::string> seed_sign(std::string_view seed, std::string_view message);

// The key text compiled into this build (43 base64url characters, or empty
// when the build was given none).
std::string_view built_in_key_text();

// A refusal: the plug-in's result code and its fixed sentence.
struct Refusal {
  int code = 4;
  std::string message;
  bool operator==(const Refusal&) const = default;
};
template <class T>
using Reply = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(int code, std::string_view message) {
  return std::unexpected(Refusal{code, std::string(message)});
}

// What a verified envelope yields.
struct Authorization {
  std::string request_id;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  // `client_session` when it is a string (unchecked), else empty; and whether
  // it was a string at all.
  std::string client_session;
  bool client_session_present = false;
  // Whether the statement has a `purpose` member (null included).
  bool has_purpose = false;
  // `_lumbra.payload` exactly as received.
  std::string payload_text;
};

struct Request {
  const zorvik::Json* envelope = nullptr;      // `_lumbra`; null when absent
  const zorvik::Json* host_context = nullptr;  // `_zorvik`; null when absent
  std::string_view op;
  const zorvik::Json* arguments = nullptr;  // the request without `_zorvik` and `_lumbra`
  std::string_view binding_id;
  std::string_view domain;  // "lumbra-agents", "lumbra-share", "lumbra-shell", ...
  std::uint64_t now = 0;
  std::string_view key_text;
  // When set, a `purpose` member fails the match check of step 9 with the
  // mismatch text; otherwise it is only reported in `has_purpose`.
  bool purpose_is_mismatch = true;
};

// Steps 1 to 9 of the check, in order, each refusal code 4 with its fixed
// text: the payload's presence and size (at most 32768 bytes), its and the
// signature's strict decoding, the key, the signature's length and strict
// verification, the statement's JSON, its request id, and the match of
// schema, domain, binding, op, arguments, host request id and the validity
// window (issued at most 5 s ahead of now, living at most 60 s, not expired).
std::expected<Authorization, Refusal> verify(const Request& request);

}  // namespace execution_auth
