#include "trust/signing/role_keys.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/openssl.hpp"
#include "common/text.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/der.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::trust::signing {

namespace {

using zorvik::Error;
using zorvik::fail;
using zorvik::Status;
using zorvik::ossl::PkeyPtr;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL's queued reasons as an error (the queue is emptied).
Error openssl_error(std::string_view fallback) {
  return Error(zorvik::ossl::last_error(fallback));
}

// The DER of the first "PUBLIC KEY" block of `pem`: the base64 between its
// BEGIN and END lines, white space left out.
std::optional<std::string> pem_public_key_der(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  const auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto body = begin + kBegin.size();
  const auto end = pem.find(kEnd, body);
  if (end == std::string_view::npos) return std::nullopt;
  std::string text;
  text.reserve(end - body);
  for (char c : pem.substr(body, end - body))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') text.push_back(c);
  auto der = codesign::crypto::b64(text);
  if (!der) return std::nullopt;
  return std::move(*der);
}

// A P-256 key from its PEM SubjectPublicKeyInfo. The DER is walked here and
// OpenSSL is handed only the point: its PEM reader goes through the 3.0
// decoders, which cost several verifications a call, and a plan's manifest
// is checked against its key on every intake and again when it is picked.
zorvik::Result<PkeyPtr> pem_key(std::string_view pem) {
  auto der = pem_public_key_der(pem);
  auto spki = der ? codesign::der::read_spki(*der) : std::nullopt;
  if (!spki) return fail(Error("no public key in PEM text").context("parse PKIX public key"));
  if (!codesign::der::is_ec_public_key(spki->alg_oid) || !codesign::der::is_p256_curve(spki->alg_params))
    return fail(Error("not an EC key on P-256").context("parse PKIX public key"));
  PkeyPtr key = codesign::der::p256_key(spki->key);
  if (!key) return fail(Error("point is not on P-256 curve").context("parse PKIX public key"));
  return key;
}

zorvik::Result<PkeyPtr> point_key(std::string_view hex) {
  auto point = zorvik::hex_decode(hex);
  if (!point) return fail(std::move(point.error()).context("decode hex point"));
  if (point->size() != 65 || (*point)[0] != '\x04') {
    return fail(
        fmt::format("invalid uncompressed P-256 point (expected 65 bytes starting with 0x04, got {})", point->size()));
  }
  auto key = codesign::der::p256_key(*point);
  if (!key) return fail("point is not on P-256 curve");
  return key;
}

// Keys decoded from their text, kept by that text: a plan's manifest is
// checked against the same few keys again and again. A rotated key has other
// text and so misses; the cache is emptied when it holds more than a trust
// set's worth of keys. EVP_PKEY is reference counted, and verifying with a
// shared one from several threads is safe.
class KeyCache {
 public:
  using Shared = std::shared_ptr<EVP_PKEY>;

  zorvik::Result<Shared> get(std::string_view text) {
    {
      std::lock_guard lock(mu_);
      if (auto it = keys_.find(text); it != keys_.end()) return it->second;
    }
    auto key = ZV_TRY(text.find("BEGIN") != std::string_view::npos ? pem_key(text) : point_key(text));
    Shared shared(key.release(), EVP_PKEY_free);
    std::lock_guard lock(mu_);
    if (keys_.size() >= kMaxKeys) keys_.clear();
    keys_.emplace(std::string(text), shared);
    return shared;
  }

 private:
  static constexpr std::size_t kMaxKeys = 32;
  std::mutex mu_;
  std::map<std::string, Shared, std::less<>> keys_;
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

Status verify_roles(const TrustSet& trust, std::string_view digest, const std::vector<ArtifactSignature>& signatures,
                    std::string_view subject, const std::vector<std::string>& roles, bool missing_is_verdict) {
  for (const auto& role : roles) {
    std::optional<Error> last;
    bool satisfied = false;
    for (const auto& sig : signatures) {
      if (sig.role != role || sig.subject != subject) continue;
      auto r = trust.verify_digest_for_role(role, digest, sig.signature, sig.key_fingerprint);
      if (r) {
        satisfied = true;
        break;
      }
      last = std::move(r.error());
    }
    if (satisfied) continue;
    if (last) return fail(std::move(*last));
    auto missing = fmt::format("missing required signature for role {} subject {}", role, subject);
    if (missing_is_verdict) return codesign::fail(codesign::Code::RoleSignatureMissing, std::move(missing));
    return fail(std::move(missing));
  }
  return {};
}

}  // namespace

std::string hash_for_signing(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(bytes_of(bytes), bytes.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Status verify_signature_with_key(std::string_view public_key, std::string_view message, std::string_view signature) {
  auto key_text = zorvik::trim(public_key);
  if (key_text.empty()) return fail("no signing public key configured");
  const auto key = ZV_TRY(key_cache().get(key_text));

  auto der = zorvik::hex_decode(zorvik::trim(signature));
  if (!der) return fail(std::move(der.error()).context("decode signature hex"));
  const unsigned char* p = bytes_of(*der);
  std::unique_ptr<ECDSA_SIG, zorvik::ossl::Deleter<ECDSA_SIG_free>> parsed(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
  if (!parsed) return fail(openssl_error("not a DER ECDSA signature").context("parse ASN.1 ECDSA signature"));
  if (p != bytes_of(*der) + der->size()) {
    return fail(Error("trailing bytes after the signature").context("parse ASN.1 ECDSA signature"));
  }

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes_of(message), message.size(), digest);
  zorvik::ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), bytes_of(*der), der->size(), digest, sizeof digest) == 1;
  ERR_clear_error();
  if (!ok) return fail("signature verification failed");
  return {};
}

bool key_usable_for_role(const TrustKey& key, std::string_view role, zorvik::SystemTime now) {
  if (!key.active || key.role != role) return false;
  if (!key.expires_at || zorvik::trim(*key.expires_at).empty()) return true;
  auto expires = zorvik::parse_rfc3339(zorvik::trim(*key.expires_at));
  return expires && *expires > now;
}

Status TrustSet::verify_digest_for_role(std::string_view role, std::string_view digest, std::string_view signature,
                                        std::optional<std::string_view> fingerprint) const {
  auto now = zorvik::now();
  std::vector<const TrustKey*> candidates;
  for (const auto& k : keys) {
    if (key_usable_for_role(k, role, now)) candidates.push_back(&k);
  }
  if (candidates.empty()) return fail(fmt::format("no active trust keys for role {}", role));

  if (fingerprint && !zorvik::trim(*fingerprint).empty()) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const TrustKey* k) { return zorvik::ascii_iequal(k->fingerprint, *fingerprint); });
    if (it == candidates.end()) {
      return fail(fmt::format("no active trust key for role {} fingerprint {}", role, *fingerprint));
    }
    return verify_signature_with_key((*it)->pem, digest, signature);
  }

  Status last;
  for (const TrustKey* k : candidates) {
    last = verify_signature_with_key(k->pem, digest, signature);
    if (last) return {};
  }
  return last;
}

Status verify_role_bound_signatures(const TrustSet& trust, std::string_view digest,
                                    const std::vector<ArtifactSignature>& signatures, std::string_view subject) {
  if (signatures.empty()) return fail("artifact signatures are required");
  std::set<std::string> roles{"platform"};
  for (const auto& r : trust.policy.required_roles) {
    if (!zorvik::trim(r).empty()) roles.insert(r);
  }
  return verify_roles(trust, digest, signatures, subject, {roles.begin(), roles.end()}, false);
}

Status verify_org_role_signatures(const TrustSet& trust, std::string_view digest,
                                  const std::vector<ArtifactSignature>& signatures, std::string_view subject) {
  std::vector<std::string> roles;
  for (const auto& r : trust.policy.required_roles) {
    if (r != "platform") roles.push_back(r);
  }
  return verify_roles(trust, digest, signatures, subject, roles, true);
}

Status verify_checksum(std::string_view computed, std::string_view declared) {
  auto trimmed = zorvik::trim(declared);
  if (trimmed.empty()) return fail("checksum is required but was not provided");
  auto actual = zorvik::hex_lower(computed);
  auto want = zorvik::ascii_lower(trimmed);
  if (actual != want) return fail(fmt::format("checksum mismatch: got {}, want {}", actual, want));
  return {};
}

std::optional<zorvik::Json> trust_sync_request_if_stale(std::int32_t local, std::int32_t remote) {
  if (local < remote) return zorvik::Json{{"kind", "trust_sync"}};
  return std::nullopt;
}

}  // namespace zorvik_agent::trust::signing
