#include "execution_auth/execution_auth.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace execution_auth {

#ifndef ZORVIK_EXECUTION_KEY
#define ZORVIK_EXECUTION_KEY ""
#endif

std::string_view built_in_key_text() {
  return ZORVIK_EXECUTION_KEY;
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Encodings of the points of order 1, 2, 4 and 8, the sign bit cleared; a
// point whose encoding (sign bit cleared) is one of these is of small order,
// whatever its sign bit. The last three are non-canonical forms of the
// first ones' y coordinates.
constexpr std::array<std::array<unsigned char, 32>, 7> kSmallOrder = {{
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

bool small_order(const unsigned char* point) {
  std::array<unsigned char, 32> cleared;
  std::copy_n(point, 32, cleared.begin());
  cleared[31] &= 0x7f;
  return std::ranges::find(kSmallOrder, cleared) != kSmallOrder.end();
}

// The group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
constexpr std::array<unsigned char, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool scalar_canonical(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_le(const unsigned char* bytes) {
  return Bn(BN_lebin2bn(bytes, 32, nullptr));
}

// RFC 8032 point decoding, without keeping the point: y below p, and
// (y² − 1) / (d·y² + 1) a square mod p, and x = 0 not given a set sign bit.
bool decodes_as_point(const unsigned char* encoded) {
  std::array<unsigned char, 32> y_bytes;
  std::copy_n(encoded, 32, y_bytes.begin());
  const bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(bn_le(y_bytes.data())), t(BN_new()), u(BN_new()), v(BN_new()), e(BN_new());
  if (!ctx || !p || !d || !y || !t || !u || !v || !e) return false;
  // p = 2^255 − 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = −121665 / 121666 mod p
  Bn a(BN_new()), b(BN_new());
  if (!a || !b || !BN_set_word(a.get(), 121665) || !BN_set_word(b.get(), 121666)) return false;
  if (!BN_mod_inverse(b.get(), b.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(d.get(), a.get(), b.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get())) return false;
  // u = y² − 1, v = d·y² + 1
  if (!BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), t.get(), BN_value_one(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get())) return false;
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get())) return false;  // x²
  if (BN_is_zero(t.get())) return !sign;
  // Euler's criterion: x²^((p−1)/2) = 1 for a square.
  if (!BN_copy(e.get(), p.get()) || !BN_sub_word(e.get(), 1) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(u.get(), t.get(), e.get(), p.get(), ctx.get())) return false;
  return BN_is_one(u.get());
}

enum class NumberKind { Unsigned, Negative, Float };

NumberKind kind_of(const zorvik::Json& v) {
  if (v.is_number_float()) return NumberKind::Float;
  if (v.is_number_unsigned()) return NumberKind::Unsigned;
  return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::Unsigned;
}

std::uint64_t unsigned_member(const zorvik::Json& statement, std::string_view name) {
  return zorvik::json_unsigned(zorvik::json_member(statement, name)).value_or(0);
}

Refusal refuse(std::string_view message) {
  return Refusal{4, std::string(message)};
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  return zorvik::is_uuid_text(text);
}

bool is_session_text(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, is_hex);
}

namespace {

bool same_kind_numbers(const zorvik::Json& a, const zorvik::Json& b) {
  const NumberKind ka = kind_of(a);
  if (ka != kind_of(b)) return false;
  switch (ka) {
    case NumberKind::Float:
      return a.get<double>() == b.get<double>();
    case NumberKind::Unsigned:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case NumberKind::Negative:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  return false;
}

}  // namespace

bool json_equal(const zorvik::Json& a, const zorvik::Json& b) {
  return zorvik::json_equal_with(a, b, same_kind_numbers);
}

std::optional<std::string> decode_verification_key(std::string_view key_text) {
  auto key = zorvik::base64url_decode(zorvik::trim(key_text));
  if (!key || key->size() != 32) return std::nullopt;
  // The key is fixed for the process; its decoding is checked once.
  thread_local std::string checked;
  if (*key == checked) return key;
  if (!decodes_as_point(reinterpret_cast<const unsigned char*>(key->data()))) return std::nullopt;
  checked = *key;
  return key;
}

bool verify_ed25519_strict(std::string_view key, std::string_view message, std::string_view signature) {
  if (key.size() != 32 || signature.size() != 64) return false;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  if (small_order(k) || small_order(sig) || !scalar_canonical(sig + 32)) return false;
  // The verification context is set up once per key and thread: fetching
  // the algorithm and setting up the key cost about as much as a check.
  struct Verifier {
    std::string key;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{nullptr, &EVP_MD_CTX_free};
  };
  thread_local Verifier v;
  if (!v.md || v.key != key) {
    v.md.reset();
    v.pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k, 32));
    if (!v.pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, v.pkey.get()) != 1) return false;
    v.md = std::move(md);
    v.key = key;
  }
  return EVP_DigestVerify(v.md.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::expected<Authorization, Refusal> verify(const Request& request) {
  // 1. The payload, present and at most 32768 bytes.
  const zorvik::Json* envelope = request.envelope;
  const zorvik::Json* payload = envelope && envelope->is_object() ? zorvik::json_member(*envelope, "payload") : nullptr;
  if (!payload || !payload->is_string() || payload->get_ref<const std::string&>().size() > 32768)
    return std::unexpected(refuse("Fresh signed Lumbra execution authorization required."));
  const std::string& payload_text = payload->get_ref<const std::string&>();

  // 2. and 3. Strict decoding; a signature that is no string is empty text.
  const auto statement_bytes = zorvik::base64url_decode(payload_text);
  if (!statement_bytes) return std::unexpected(refuse("Invalid execution authorization."));
  const zorvik::Json* sig_member = zorvik::json_member(*envelope, "signature");
  const auto signature =
      zorvik::base64url_decode(sig_member && sig_member->is_string() ? sig_member->get_ref<const std::string&>() : "");
  if (!signature) return std::unexpected(refuse("Invalid execution signature."));

  // 4. The key.
  const auto key = decode_verification_key(request.key_text);
  if (!key) return std::unexpected(refuse("Execution verifier unavailable."));

  // 5. and 6. The signature.
  if (signature->size() != 64) return std::unexpected(refuse("Invalid execution signature."));
  if (!verify_ed25519_strict(*key, *statement_bytes, *signature))
    return std::unexpected(refuse("Execution signature rejected."));

  // 7. The statement.
  auto statement = zorvik::parse_json_strict(*statement_bytes);
  if (!statement) return std::unexpected(refuse("Invalid execution authorization."));

  // 8. Its request id.
  const auto request_id = zorvik::json_text_member(*statement, "request_id");
  if (!request_id || !is_uuid_text(*request_id)) return std::unexpected(refuse("Invalid execution request ID."));

  // 9. The match with this request and device, and the validity window.
  Authorization out;
  out.request_id = *request_id;
  out.issued_at = unsigned_member(*statement, "issued_at");
  out.expires_at = unsigned_member(*statement, "expires_at");
  out.has_purpose = statement->is_object() && statement->contains("purpose");
  out.payload_text = payload_text;
  if (const auto session = zorvik::json_text_member(*statement, "client_session")) {
    out.client_session = *session;
    out.client_session_present = true;
  }

  const zorvik::Json* schema = zorvik::json_member(*statement, "schema");
  const zorvik::Json* arguments = zorvik::json_member(*statement, "arguments");
  const auto host_id = request.host_context ? zorvik::json_text_member(*request.host_context, "request_id")
                                            : std::optional<std::string>{};
  const std::uint64_t latest_issue = request.now > std::numeric_limits<std::uint64_t>::max() - 5
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : request.now + 5;
  const bool matches =
      schema && schema->is_number_integer() && !schema->is_number_float() && schema->get<std::int64_t>() == 1 &&
      zorvik::json_text_member(*statement, "domain") == request.domain &&
      zorvik::json_text_member(*statement, "binding_id") == request.binding_id &&
      zorvik::json_text_member(*statement, "op") == request.op && arguments && request.arguments &&
      json_equal(*arguments, *request.arguments) && host_id && host_id->size() == 36 && *host_id == out.request_id &&
      out.expires_at > out.issued_at && out.issued_at <= latest_issue && out.expires_at - out.issued_at <= 60 &&
      request.now < out.expires_at && !(request.purpose_is_mismatch && out.has_purpose);
  if (!matches)
    return std::unexpected(refuse("Execution authorization expired or does not match this request/device."));
  return out;
}

namespace {

using SeedKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

SeedKey seed_key(std::string_view seed) {
  if (seed.size() != 32) return SeedKey(nullptr, &EVP_PKEY_free);
  return SeedKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
                 &EVP_PKEY_free);
}

}  // namespace

std::optional<std::string> seed_public_key(std::string_view seed) {
  const SeedKey key = seed_key(seed);
  std::string out(32, '\0');
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != 32)
    return std::nullopt;
  return out;
}

std::optional<std::string> seed_sign(std::string_view seed, std::string_view message) {
  const SeedKey key = seed_key(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    return std::nullopt;
  return sig;
}

}  // namespace execution_auth
