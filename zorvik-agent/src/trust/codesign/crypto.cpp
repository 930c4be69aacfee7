#include "trust/codesign/crypto.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "trust/codesign/der.hpp"
#include "trust/codesign/error.hpp"
#include "trust/codesign/wire.hpp"

namespace zorvik_agent::trust::codesign {

namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A DER ECDSA signature as its canonical encoding: it must parse and re-encode
// to exactly the same bytes.
bool is_der_ecdsa_signature(std::string_view bytes) {
  const unsigned char* p = bytes_of(bytes);
  std::unique_ptr<ECDSA_SIG, zorvik::ossl::Deleter<ECDSA_SIG_free>> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(bytes.size())));
  if (!sig || p != bytes_of(bytes) + bytes.size()) {
    ERR_clear_error();
    return false;
  }
  unsigned char* out = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &out);
  zorvik::ossl::OsslMem keep(out);
  return n == static_cast<int>(bytes.size()) &&
         std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const char*>(out));
}

// A verification context for `key`: ECDSA (DER signature) for an EC key,
// PKCS#1 v1.5 with SHA-256 for an RSA key; null when it cannot be set up.
zorvik::ossl::PkeyCtxPtr verify_context(EVP_PKEY* key) {
  zorvik::ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1;
  if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1;
  }
  ERR_clear_error();
  if (!ok) ctx.reset();
  return ctx;
}

// The context's signature check over SHA-256 of `message`.
bool verify_sha256(EVP_PKEY_CTX* ctx, std::string_view message, std::string_view signature) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes_of(message), message.size(), digest);
  bool ok = EVP_PKEY_verify(ctx, bytes_of(signature), signature.size(), digest, sizeof digest) == 1;
  ERR_clear_error();
  return ok;
}

// Public keys already built, each with its verification context, by the
// exact bytes they were read from (a whole certificate or a whole
// SubjectPublicKeyInfo). Only bytes that were read and accepted in full are
// kept, so an entry stands for the same reading of the same bytes and a hit
// gives the verdict a fresh reading would: bytes that differ in any place
// miss. Per thread, since a context serves one verification at a time; a few
// entries, the oldest replaced first.
class KeyCache {
 public:
  enum class Source : char { Certificate, Spki };

  EVP_PKEY_CTX* find(Source source, std::string_view der) {
    for (auto& e : entries_) {
      if (e.ctx && e.source == source && e.der == der) return e.ctx.get();
    }
    return nullptr;
  }

  // Takes the key built from `der`; its context, or null when none could be
  // set up (nothing is then kept).
  EVP_PKEY_CTX* add(Source source, std::string_view der, zorvik::ossl::PkeyPtr key) {
    auto ctx = verify_context(key.get());
    if (!ctx) return nullptr;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.source = source;
    e.der.assign(der);
    e.key = std::move(key);
    e.ctx = std::move(ctx);
    return e.ctx.get();
  }

 private:
  struct Entry {
    Source source = Source::Certificate;
    std::string der;
    zorvik::ossl::PkeyPtr key;
    zorvik::ossl::PkeyCtxPtr ctx;
  };
  std::array<Entry, 8> entries_;
  std::size_t next_ = 0;
};

KeyCache& key_cache() {
  thread_local KeyCache cache;
  return cache;
}

// The kind of key a SubjectPublicKeyInfo holds, by its algorithm identifier.
std::optional<crypto::KeyKind> kind_of(const der::Spki& spki) {
  if (der::is_ec_public_key(spki.alg_oid)) {
    if (der::is_p256_curve(spki.alg_params)) return crypto::KeyKind::P256;
    return std::nullopt;
  }
  if (der::is_rsa_encryption(spki.alg_oid)) return crypto::KeyKind::Rsa;
  return std::nullopt;
}

// What the stricter end-entity reading refuses in a certificate that parsed:
// bytes after it, a version other than 3, a critical extension it does not
// understand. The short name of the fault, or empty.
std::string_view end_entity_fault(const der::Certificate& cert, std::size_t size) {
  if (cert.size != size) return "TrailingData";
  if (cert.version != 2) return "UnsupportedCertVersion";
  if (cert.unsupported_critical_extension) return "UnsupportedCriticalExtension";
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

zorvik::Result<std::string> crypto::b64(std::string_view text) {
  auto bytes = zorvik::base64_decode(text);
  if (!bytes) return fail(Code::Malformed, "value is not padded standard base64");
  return std::move(*bytes);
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
  auto signature = zorvik::hex_decode(signature_hex);
  if (!signature) return fail(Code::SignatureInvalid, "signature is not hex");
  if (signature->empty()) return fail(Code::SignatureInvalid, "signature is empty");

  auto& cache = key_cache();
  EVP_PKEY_CTX* ctx = cache.find(KeyCache::Source::Certificate, cert_der);
  if (!ctx) {
    auto cert = der::read_certificate(cert_der);
    if (!cert) return fail(Code::UntrustedSigner, "certificate does not parse");
    auto kind = kind_of(cert->spki);
    if (!kind) return fail(Code::SignatureInvalid, "unsupported public key");
    if (auto fault = end_entity_fault(*cert, cert_der.size()); !fault.empty()) {
      return fail(Code::UntrustedSigner, "certificate: " + std::string(fault));
    }
    zorvik::ossl::PkeyPtr key;
    if (*kind == KeyKind::P256) {
      key = der::p256_key(cert->spki.key);
    } else {
      int bits = 0;
      key = der::rsa_key(cert->spki.key, bits);
      if (bits < 2048 || bits > 8192) key.reset();
    }
    if (key) ctx = cache.add(KeyCache::Source::Certificate, cert_der, std::move(key));
  }
  if (!ctx || !verify_sha256(ctx, message, *signature)) {
    return fail(Code::SignatureInvalid, "signature does not verify");
  }
  return {};
}

zorvik::Status crypto::verify_with_p256_spki(std::string_view spki_der, std::string_view message,
                                             std::string_view signature_hex) {
  auto& cache = key_cache();
  EVP_PKEY_CTX* ctx = cache.find(KeyCache::Source::Spki, spki_der);
  if (!ctx) {
    auto spki = der::read_spki(spki_der);
    zorvik::ossl::PkeyPtr key;
    if (spki && kind_of(*spki) == KeyKind::P256) key = der::p256_key(spki->key);
    if (!key) return fail(Code::SignatureInvalid, "vendor key is not an ECDSA P-256 SPKI");
    ctx = cache.add(KeyCache::Source::Spki, spki_der, std::move(key));
  }
  auto signature = zorvik::hex_decode(signature_hex);
  if (!signature || !is_der_ecdsa_signature(*signature)) {
    return fail(Code::SignatureInvalid, "signature is not DER hex");
  }
  if (!ctx || !verify_sha256(ctx, message, *signature)) {
    return fail(Code::SignatureInvalid, "ECDSA signature does not verify");
  }
  return {};
}

zorvik::Result<std::string> crypto::verify_envelope_signature(const wire::Envelope& envelope,
                                                              std::string_view signer_cert_der) {
  auto context = ZV_TRY(context_for(envelope.payload_type));
  auto payload = ZV_TRY(b64(envelope.payload));
  ZV_TRY(verify_with_cert(signer_cert_der, message(context, payload), envelope.signature));
  return payload;
}

}  // namespace zorvik_agent::trust::codesign
