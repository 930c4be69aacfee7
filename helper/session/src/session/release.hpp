#pragma once
// The signed release document: an envelope {"keyId", "payload",
// "signature"} whose payload is the base64 of a JSON release document and
// whose signature is Ed25519 over exactly those payload bytes. The same
// format serves the release feed (app archives only) and the receipt shipped
// in the app (its agent and launcher). Every refusal is a thrown
// LumbraFailure that is not retryable.

#include <openssl/types.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/version.hpp"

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

// A verified release document: its sequence and its artefacts in document order.
struct ParsedRelease {
  std::int64_t sequence = 0;
  std::vector<ReleaseArtifact> artifacts;
};

// The agent and launcher shipped in the app, with their paths.
struct BundledPair {
  ReleaseArtifact agent;
  ReleaseArtifact launcher;
  std::string agentPath;
  std::string launcherPath;
};

struct LumbraEnvironment;

// Verifies the signed feed and receipt.
struct ReleaseVerifier {
  std::string keyId;
  std::shared_ptr<EVP_PKEY> publicKey;  // Ed25519

  // The envelope checked in order (size, members, key id, base64, signature
  // length, payload length, signature), then its payload read as a release
  // document without a sequence floor. Text that is not JSON throws
  // JsonTextError; every other refusal "MANIFEST_REJECTED" or
  // "SIGNATURE_INVALID", or the document's own.
  ParsedRelease verifiedRelease(std::string_view envelope, std::chrono::system_clock::time_point now) const;

  // The feed's verdict for a Mac of `architecture` ("unknown" when not
  // known), with the document's sequence, which comes with every verdict.
  // The feed must list app archives only, at most one per architecture.
  std::pair<ManifestAcceptance, std::int64_t> accept(std::string_view envelope,
                                                     std::chrono::system_clock::time_point now,
                                                     const std::string& architecture,
                                                     std::optional<std::int64_t> highestSequence) const;
};

// The build's pinned values.
namespace ReleaseTrust {
// This helper's own version, compared with each artefact's minimum.
inline constexpr std::string_view helperVersion = kHelperVersion;
std::string_view keyId();
std::string_view publicKeyBase64();
// "https://<release host>/channels/alpha/manifest.json".
std::string manifestURL();
}  // namespace ReleaseTrust

namespace ReleaseLimits {
// The release host and its alternate, which serves the same files.
const std::set<std::string, std::less<>>& hosts();
// `url` with its host swapped for the other of the two; none when the URL
// cannot be taken apart or names neither host.
std::optional<std::string> otherHost(const std::string& url);
}  // namespace ReleaseLimits

// The verifier of `base64Key` (standard Base64 with padding of a raw 32-byte
// Ed25519 public key), decoded on every call, naming the build's key id.
// Throws LumbraFailure "SIGNATURE_INVALID" "The pinned release key is
// unusable. Nothing was changed." for text that does not decode, another
// length or a key the Ed25519 implementation refuses.
ReleaseVerifier releaseVerifier(std::string_view base64Key);

// A decoded release document (an object) read strictly: exactly its six
// members, schema 1, channel "alpha", the integers, the time window around
// `now` (issued at most 300 s ahead, not yet expired), the sequence not
// below `highestSequence`, one or more artefacts.
ParsedRelease parseRelease(const nlohmann::json& document, std::optional<std::int64_t> highestSequence,
                           std::chrono::system_clock::time_point now);

// One artefact record: exactly its eight members, platform "macos", a known
// component and architecture, versions that parse, a lower-case digest, a
// size up to 512 MiB and a URL passing validateArtifactURL.
ReleaseArtifact parseArtifact(const nlohmann::json& record, std::int64_t sequence);

// An https URL on one of the two release hosts, without user, password,
// port, query or fragment, whose decoded path is exactly
// /releases/<version>/macos-<arch>/<file> ("ZorvikLumbra.zip" for the app
// archive, the component's name otherwise) and holds no "..". Throws
// "MANIFEST_REJECTED" "The artifact URL was rejected. Nothing was downloaded.".
void validateArtifactURL(const std::string& url, const std::string& component, const std::string& version,
                         const std::string& arch);

// The feed fetched from the release host (131,072 bytes, 8 s), once more
// from the alternate host after a "NETWORK" failure only, and judged with
// the environment's verifier, clock and architecture against `highest`.
std::pair<ManifestAcceptance, std::int64_t> loadFeed(const LumbraEnvironment& env, std::optional<std::int64_t> highest);

}  // namespace zorvik::lumbra
