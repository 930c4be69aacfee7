#pragma once
// The signed release feed's values as the helper's commands pass them on.
// The feed itself, the shipped-runtime receipt and their checks come with
// the update code; the verifier is built here from the pinned key.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::lumbra {

// One artefact of the release feed or of the receipt shipped in the app.
struct ReleaseArtifact {
  std::string component;
  std::string version;
  std::string url;
  std::string sha256;  // lower-case hex
  std::int64_t size = 0;
  std::string arch;
  std::string minHelperVersion;
  std::int64_t sequence = 0;
};

// The feed's answer for this Mac: an artefact, or why there is none.
struct ManifestAcceptance {
  std::optional<ReleaseArtifact> artifact;
  bool architectureUnavailable = false;
  bool helperTooOld = false;
};

// The agent and launcher shipped in the app, with their paths.
struct BundledPair {
  ReleaseArtifact agent;
  ReleaseArtifact launcher;
  std::string agentPath;
  std::string launcherPath;
};

// Verifies the signed feed and receipt.
struct ReleaseVerifier {
  std::string keyId;
  std::shared_ptr<EVP_PKEY> publicKey;  // Ed25519
};

inline constexpr std::string_view kReleaseKeyId = "lumbra-release-2026-01";

// The verifier of `base64Key` (standard Base64 with padding of a raw 32-byte
// Ed25519 public key), decoded on every call. Throws LumbraFailure
// "SIGNATURE_INVALID" "The pinned release key is unusable. Nothing was
// changed." for text that does not decode, another length or a key the
// Ed25519 implementation refuses.
ReleaseVerifier releaseVerifier(std::string_view base64Key);

}  // namespace zorvik::lumbra
