#include "ota/codesign/crypto.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/text.hpp"
#include "ota/codesign/error.hpp"
#include "ota/codesign/hex.hpp"
#include "ota/codesign/wire.hpp"

namespace zorvik_agent::ota::codesign {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol values of the standard alphabet; -1 for anything else ("=" included).
constexpr std::array<signed char, 256> kSymbol = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}();

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A DER ECDSA signature as its canonical encoding: it must parse and re-encode
// to exactly the same bytes.
bool is_der_ecdsa_signature(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  std::unique_ptr<ECDSA_SIG, zorvik::ossl::Deleter<ECDSA_SIG_free>> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != bytes_of(der) + der.size()) return false;
  unsigned char* out = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &out);
  zorvik::ossl::OsslMem keep(out);
  return n == static_cast<int>(der.size()) && std::equal(der.begin(), der.end(), reinterpret_cast<const char*>(out));
}

bool is_p256_key(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[32];
  std::size_t len = 0;
  return EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 && std::string_view(group, len) == "prime256v1";
}

// The key's signature over SHA-256 of `message`: ECDSA (DER signature) for an
// EC key, PKCS#1 v1.5 for an RSA key.
bool verify_sha256(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes_of(message), message.size(), digest);
  zorvik::ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1;
  if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1;
  }
  ok = ok && EVP_PKEY_verify(ctx.get(), bytes_of(signature), signature.size(), digest, sizeof digest) == 1;
  ERR_clear_error();
  return ok;
}

// What the stricter end-entity load refuses in a certificate that parsed:
// bytes after it, a version other than 3, malformed or unknown critical
// extensions. The short name of the fault, or empty.
std::string_view end_entity_fault(X509* cert, std::size_t consumed, std::size_t size) {
  if (consumed != size) return "TrailingData";
  if (X509_get_version(cert) != X509_VERSION_3) return "UnsupportedCertVersion";
  std::uint32_t flags = X509_get_extension_flags(cert);
  if (flags & EXFLAG_INVALID) return "BadDer";
  if (flags & EXFLAG_CRITICAL) return "UnsupportedCriticalExtension";
  return {};
}

}  // namespace

std::string crypto::sha256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(bytes_of(bytes), bytes.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string crypto::sha256_hex(std::string_view bytes) {
  return zorvik::hex_lower(sha256(bytes));
}

std::string crypto::message(std::string_view context, std::string_view payload) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  zorvik::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned int n = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), context.data(), context.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), payload.data(), payload.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 ||
      n != SHA256_DIGEST_LENGTH) {
    // Only an allocation failure gets here; there is no digest to return.
    std::abort();
  }
  return out;
}

zorvik::Result<std::string_view> crypto::context_for(std::string_view payload_type) {
  struct Entry {
    std::string_view type;
    std::string_view context;
  };
  static constexpr Entry kContexts[] = {
      {"vantrel.trust_list.v1", "vantrel-codesign:trust-list:v1\n"},
      {"vantrel.anchor_bridge.v1", "vantrel-codesign:anchor-bridge:v1\n"},
      {"vantrel.anchor_statement.v1", "vantrel-codesign:anchor-statement:v1\n"},
      {"vantrel.revocation_snapshot.v1", "vantrel-codesign:revocation-snapshot:v1\n"},
  };
  for (const auto& e : kContexts) {
    if (e.type == payload_type) return e.context;
  }
  return fail(Code::Malformed, "unknown payload type " + zorvik::quoted(payload_type));
}

std::string crypto::b64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest != 0) {
    unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0u);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

zorvik::Result<std::string> crypto::b64(std::string_view text) {
  auto bad = [] { return fail(Code::Malformed, "value is not padded standard base64"); };
  if (text.size() % 4 != 0) return bad();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int s[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      // "=" only ends the last group: in its fourth place, or in its third and fourth.
      if (c == '=' && last && (k == 3 || (k == 2 && text[i + 3] == '='))) {
        ++pad;
        s[k] = 0;
        continue;
      }
      s[k] = kSymbol[static_cast<unsigned char>(c)];
      if (s[k] < 0) return bad();
    }
    unsigned v = static_cast<unsigned>(s[0] << 18 | s[1] << 12 | s[2] << 6 | s[3]);
    // The bits of the last symbol that no byte takes must be zero.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return bad();
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  // The decoder above admits only canonical text; this holds it to that.
  if (b64_encode(out) != text) return fail(Code::Malformed, "value is not canonical padded standard base64");
  return out;
}

zorvik::ossl::X509Ptr crypto::parse_cert(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  zorvik::ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

std::optional<crypto::KeyKind> crypto::spki_kind(const X509_PUBKEY* spki) {
  if (!spki) return std::nullopt;
  X509_ALGOR* alg = nullptr;
  if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, spki) != 1 || !alg) return std::nullopt;
  const ASN1_OBJECT* oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &param_type, &param, alg);
  switch (OBJ_obj2nid(oid)) {
    case NID_X9_62_id_ecPublicKey:
      if (param_type == V_ASN1_OBJECT && OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)) == NID_X9_62_prime256v1)
        return KeyKind::P256;
      return std::nullopt;
    case NID_rsaEncryption:
      return KeyKind::Rsa;
    default:
      return std::nullopt;
  }
}

zorvik::Status crypto::verify_with_cert(std::string_view cert_der, std::string_view message,
                                        std::string_view signature_hex) {
  auto signature = hex_decode(signature_hex);
  if (!signature) return fail(Code::SignatureInvalid, "signature is not hex");
  if (signature->empty()) return fail(Code::SignatureInvalid, "signature is empty");

  const unsigned char* p = bytes_of(cert_der);
  zorvik::ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert) {
    ERR_clear_error();
    return fail(Code::UntrustedSigner, "certificate does not parse");
  }
  auto kind = spki_kind(X509_get_X509_PUBKEY(cert.get()));
  if (!kind) return fail(Code::SignatureInvalid, "unsupported public key");

  auto fault = end_entity_fault(cert.get(), static_cast<std::size_t>(p - bytes_of(cert_der)), cert_der.size());
  if (!fault.empty()) {
    ERR_clear_error();
    return fail(Code::UntrustedSigner, "certificate: " + std::string(fault));
  }

  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  bool ok = key != nullptr;
  if (ok && *kind == KeyKind::Rsa) {
    int bits = EVP_PKEY_get_bits(key);
    ok = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && bits >= 2048 && bits <= 8192;
  } else if (ok) {
    ok = is_p256_key(key) && is_der_ecdsa_signature(*signature);
  }
  ok = ok && verify_sha256(key, message, *signature);
  ERR_clear_error();
  if (!ok) return fail(Code::SignatureInvalid, "signature does not verify");
  return {};
}

zorvik::Status crypto::verify_with_p256_spki(std::string_view spki_der, std::string_view message,
                                             std::string_view signature_hex) {
  const unsigned char* p = bytes_of(spki_der);
  zorvik::ossl::PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size())));
  if (!key || p != bytes_of(spki_der) + spki_der.size() || !is_p256_key(key.get())) {
    ERR_clear_error();
    return fail(Code::SignatureInvalid, "vendor key is not an ECDSA P-256 SPKI");
  }
  auto signature = hex_decode(signature_hex);
  if (!signature || !is_der_ecdsa_signature(*signature)) {
    ERR_clear_error();
    return fail(Code::SignatureInvalid, "signature is not DER hex");
  }
  if (!verify_sha256(key.get(), message, *signature))
    return fail(Code::SignatureInvalid, "ECDSA signature does not verify");
  return {};
}

zorvik::Result<std::string> crypto::verify_envelope_signature(const wire::Envelope& envelope,
                                                              std::string_view signer_cert_der) {
  auto context = ZV_TRY(context_for(envelope.payload_type));
  auto payload = ZV_TRY(b64(envelope.payload));
  ZV_TRY(verify_with_cert(signer_cert_der, message(context, payload), envelope.signature));
  return payload;
}

}  // namespace zorvik_agent::ota::codesign
