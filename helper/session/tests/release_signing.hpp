#pragma once
// Signed release documents made at test time with the build tree's private
// release key, the pair of the key the helper pins.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/base64.hpp"
#include "protocol/json_text.hpp"
#include "session/build_settings.hpp"
#include "session/release.hpp"

namespace zorvik::lumbra::testing {

// The Ed25519 signature of `bytes` with the build's private release key.
inline std::string releaseSignature(const std::string& bytes) {
#ifndef ZORVIK_LUMBRA_RELEASE_KEY_DIR
  // A build pinning an outside key has no private half to sign with.
  (void)bytes;
  throw std::runtime_error("this build pins an outside release key: configure without one to run these tests");
#else
  FILE* f = std::fopen(ZORVIK_LUMBRA_RELEASE_KEY_DIR "/release-private.pem", "r");
  if (!f) throw std::runtime_error("no release private key in the build tree");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("unreadable release private key");
  unsigned char sig[64];
  std::size_t length = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("signing failed");
  return std::string(reinterpret_cast<const char*>(sig), length);
#endif
}

// The envelope of `payload` signed with the build's key under the build's key id.
inline nlohmann::json signedEnvelope(const std::string& payload) {
  return nlohmann::json{{"keyId", std::string(ReleaseTrust::keyId())},
                        {"payload", zorvik::base64_encode(payload)},
                        {"signature", zorvik::base64_encode(releaseSignature(payload))}};
}

inline std::string signedDocument(const nlohmann::json& document) {
  return signedEnvelope(document.dump()).dump();
}

// One artefact record for `component` at `version` on the release host.
inline nlohmann::json artifactRecord(const std::string& component, const std::string& arch,
                                     const std::string& sha256 = std::string(64, 'a'), std::int64_t size = 1024,
                                     const std::string& version = "1.2.0",
                                     const std::string& minHelperVersion = "0.2.0") {
  std::string file = component == "zorvik-lumbra-app" ? "ZorvikLumbra.zip" : component;
  return nlohmann::json{
      {"component", component},
      {"platform", "macos"},
      {"arch", arch},
      {"version", version},
      {"url", "https://" + std::string(build::releaseHost()) + "/releases/" + version + "/macos-" + arch + "/" + file},
      {"sha256", sha256},
      {"size", size},
      {"minHelperVersion", minHelperVersion}};
}

// A release document valid at `now` (seconds since 1970) listing `artifacts`.
inline nlohmann::json releaseDocument(std::int64_t now, nlohmann::json artifacts, std::int64_t sequence = 7) {
  return nlohmann::json{{"schema", 1},          {"channel", "alpha"},       {"sequence", sequence},
                        {"issuedAt", now - 60}, {"expiresAt", now + 86400}, {"artifacts", std::move(artifacts)}};
}

}  // namespace zorvik::lumbra::testing
