#include "session/release.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "common/base64.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "session/build_settings.hpp"
#include "session/environment.hpp"
#include "session/expect.hpp"
#include "support/failure.hpp"
#include "support/version.hpp"

namespace zorvik::lumbra {

namespace {

constexpr std::size_t kEnvelopeLimit = 131072;
constexpr std::int64_t kArtifactSizeLimit = 536870912;  // 512 MiB
constexpr double kFeedTimeout = 8.0;
constexpr std::string_view kAppComponent = "zorvik-lumbra-app";

const char* const kRejected = "Release metadata was rejected. Nothing was changed.";
const char* const kBadSignature = "The release signature was rejected. Nothing was changed.";
const char* const kBadURL = "The artifact URL was rejected. Nothing was downloaded.";

[[noreturn]] void rejected(const char* message = kRejected) {
  throw LumbraFailure("MANIFEST_REJECTED", message);
}
[[noreturn]] void badSignature() {
  throw LumbraFailure("SIGNATURE_INVALID", kBadSignature);
}

// Whether the object's member names are exactly `names`.
bool hasExactly(const nlohmann::json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object() || object.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return member(object, n) != nullptr; });
}

const nlohmann::json& at(const nlohmann::json& object, std::string_view name) {
  return *member(object, name);
}

bool verifyEd25519(EVP_PKEY* key, const std::string& signature, const std::string& message) {
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// An absolute URL taken apart: "scheme://[user[:password]@]host[:port]path[?query][#fragment]".
struct URLParts {
  std::string scheme;
  std::string userinfo;
  bool hasUserinfo = false;
  std::string host;
  bool hasPort = false;
  std::string path;
  bool hasQuery = false;
  bool hasFragment = false;
  // Where the host starts and how long it is in the original text.
  std::size_t hostAt = 0;
};

std::optional<URLParts> splitURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts parts;
  parts.scheme = std::string(url.substr(0, sep));
  std::size_t authorityAt = sep + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityAt);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityAt, authorityEnd - authorityAt);
  std::size_t hostAt = authorityAt;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.hasUserinfo = true;
    parts.userinfo = std::string(authority.substr(0, at));
    hostAt = authorityAt + at + 1;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    parts.hasPort = true;
    host = authority.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  parts.host = std::string(host);
  parts.hostAt = hostAt;
  std::string_view rest = url.substr(authorityEnd);
  auto queryAt = rest.find('?');
  auto fragmentAt = rest.find('#');
  parts.hasQuery = queryAt != std::string_view::npos && (fragmentAt == std::string_view::npos || queryAt < fragmentAt);
  parts.hasFragment = fragmentAt != std::string_view::npos;
  parts.path = std::string(rest.substr(0, std::min(queryAt, fragmentAt)));
  return parts;
}

// The path with its percent escapes decoded; none for a broken escape.
std::optional<std::string> percentDecoded(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hex(path[i + 1]);
    int lo = hex(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string lowerASCII(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool lowerHexDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

double secondsSince1970(std::chrono::system_clock::time_point now) {
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

}  // namespace

namespace ReleaseTrust {
std::string_view keyId() {
  return build::releaseKeyId();
}
std::string_view publicKeyBase64() {
  return build::releasePublicKey();
}
std::string manifestURL() {
  return "https://" + std::string(build::releaseHost()) + "/channels/alpha/manifest.json";
}
}  // namespace ReleaseTrust

namespace ReleaseLimits {
const std::set<std::string, std::less<>>& hosts() {
  static const std::set<std::string, std::less<>> pair{std::string(build::releaseHost()),
                                                       std::string(build::releaseAlternateHost())};
  return pair;
}

std::optional<std::string> otherHost(const std::string& url) {
  auto parts = splitURL(url);
  if (!parts) return std::nullopt;
  std::string host = lowerASCII(parts->host);
  std::string release(build::releaseHost());
  std::string alternate(build::releaseAlternateHost());
  std::string other;
  if (host == release)
    other = alternate;
  else if (host == alternate)
    other = release;
  else
    return std::nullopt;
  std::string out = url;
  out.replace(parts->hostAt, parts->host.size(), other);
  return out;
}
}  // namespace ReleaseLimits

ReleaseVerifier releaseVerifier(std::string_view base64Key) {
  auto unusable = [] {
    return LumbraFailure("SIGNATURE_INVALID", "The pinned release key is unusable. Nothing was changed.");
  };
  auto raw = zorvik::base64_decode(base64Key);
  if (!raw || raw->size() != 32) throw unusable();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (!key) throw unusable();
  return ReleaseVerifier{std::string(ReleaseTrust::keyId()), std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

void validateArtifactURL(const std::string& url, const std::string& component, const std::string& version,
                         const std::string& arch) {
  auto parts = splitURL(url);
  if (!parts || parts->scheme != "https") rejected(kBadURL);
  if (!ReleaseLimits::hosts().contains(lowerASCII(parts->host))) rejected(kBadURL);
  if (parts->hasUserinfo || parts->hasPort || parts->hasQuery || parts->hasFragment) rejected(kBadURL);
  if (version.find_first_of("/%") != std::string::npos || arch.find('/') != std::string::npos ||
      component.find('/') != std::string::npos)
    rejected(kBadURL);
  auto path = percentDecoded(parts->path);
  std::string file = component == kAppComponent ? "ZorvikLumbra.zip" : component;
  if (!path || *path != "/releases/" + version + "/macos-" + arch + "/" + file) rejected(kBadURL);
  if (path->find("..") != std::string::npos || parts->path.find("..") != std::string::npos) rejected(kBadURL);
}

ReleaseArtifact parseArtifact(const nlohmann::json& record, std::int64_t sequence) {
  if (!hasExactly(record, {"component", "platform", "arch", "version", "url", "sha256", "size", "minHelperVersion"}))
    rejected();
  ReleaseArtifact artifact;
  artifact.component = expectString(record, "component");
  if (artifact.component != "zorvik-agent" && artifact.component != "zorvik-launcher" &&
      artifact.component != kAppComponent)
    rejected();
  if (expectString(record, "platform") != "macos") rejected();
  artifact.arch = expectString(record, "arch");
  if (artifact.arch != "arm64" && artifact.arch != "amd64") rejected();
  artifact.version = expectString(record, "version");
  artifact.minHelperVersion = expectString(record, "minHelperVersion");
  if (!LumbraVersion::parse(artifact.version) || !LumbraVersion::parse(artifact.minHelperVersion)) rejected();
  artifact.sha256 = expectString(record, "sha256");
  if (!lowerHexDigest(artifact.sha256)) rejected();
  artifact.size = expectInt(at(record, "size"), "MANIFEST_REJECTED", kRejected);
  if (artifact.size > kArtifactSizeLimit) rejected();
  artifact.url = expectString(record, "url");
  if (!isURLWithScheme(artifact.url)) rejected();
  validateArtifactURL(artifact.url, artifact.component, artifact.version, artifact.arch);
  artifact.sequence = sequence;
  return artifact;
}

ParsedRelease parseRelease(const nlohmann::json& document, std::optional<std::int64_t> highestSequence,
                           std::chrono::system_clock::time_point now) {
  if (!hasExactly(document, {"schema", "channel", "sequence", "issuedAt", "expiresAt", "artifacts"})) rejected();
  auto schema = jsonExactInt(&at(document, "schema"));
  if (!schema || *schema != 1) rejected();
  if (expectString(document, "channel") != "alpha") rejected();
  std::int64_t sequence = expectInt(at(document, "sequence"), "MANIFEST_REJECTED", kRejected);
  std::int64_t issuedAt = expectInt(at(document, "issuedAt"), "MANIFEST_REJECTED", kRejected);
  std::int64_t expiresAt = expectInt(at(document, "expiresAt"), "MANIFEST_REJECTED", kRejected);
  double seconds = secondsSince1970(now);
  if (static_cast<double>(issuedAt) > seconds + 300 || seconds >= static_cast<double>(expiresAt) ||
      issuedAt >= expiresAt)
    rejected("Release metadata was expired or future-dated. Nothing was changed.");
  if (highestSequence && sequence < *highestSequence)
    throw LumbraFailure("SEQUENCE_REJECTED",
                        "The release feed is older than one already accepted. Nothing was changed.");
  const auto& artifacts = at(document, "artifacts");
  if (!artifacts.is_array() || artifacts.empty() ||
      !std::all_of(artifacts.begin(), artifacts.end(), [](const nlohmann::json& a) { return a.is_object(); }))
    rejected();
  ParsedRelease release{sequence, {}};
  for (const auto& record : artifacts) release.artifacts.push_back(parseArtifact(record, sequence));
  return release;
}

ParsedRelease ReleaseVerifier::verifiedRelease(std::string_view envelope,
                                               std::chrono::system_clock::time_point now) const {
  if (envelope.size() > kEnvelopeLimit) rejected();
  nlohmann::json outer = readJson(envelope);
  if (!hasExactly(outer, {"keyId", "payload", "signature"})) rejected();
  const auto& id = at(outer, "keyId");
  if (!id.is_string()) rejected();
  if (id.get_ref<const std::string&>() != keyId) badSignature();
  const auto& payloadText = at(outer, "payload");
  if (!payloadText.is_string()) rejected();
  auto payload = zorvik::base64_decode(payloadText.get_ref<const std::string&>());
  if (!payload) badSignature();
  const auto& signatureText = at(outer, "signature");
  if (!signatureText.is_string()) rejected();
  auto signature = zorvik::base64_decode(signatureText.get_ref<const std::string&>());
  if (!signature || signature->size() != 64) badSignature();
  if (payload->empty() || payload->size() > kEnvelopeLimit) badSignature();
  if (!verifyEd25519(publicKey.get(), *signature, *payload)) badSignature();
  nlohmann::json document = readJson(*payload);
  if (!document.is_object()) rejected();
  return parseRelease(document, std::nullopt, now);
}

std::pair<ManifestAcceptance, std::int64_t> ReleaseVerifier::accept(std::string_view envelope,
                                                                    std::chrono::system_clock::time_point now,
                                                                    const std::string& architecture,
                                                                    std::optional<std::int64_t> highestSequence) const {
  ParsedRelease release = verifiedRelease(envelope, now);
  if (highestSequence && release.sequence < *highestSequence)
    throw LumbraFailure("SEQUENCE_REJECTED",
                        "The release feed is older than one already accepted. Nothing was changed.");
  std::vector<const ReleaseArtifact*> mine;
  for (const auto& artifact : release.artifacts) {
    if (artifact.component != kAppComponent) rejected();
    if (artifact.arch == architecture) mine.push_back(&artifact);
  }
  ManifestAcceptance verdict;
  if (mine.size() > 1) rejected();
  if (mine.empty()) {
    verdict.architectureUnavailable = true;
    return {verdict, release.sequence};
  }
  auto minimum = LumbraVersion::parse(mine.front()->minHelperVersion);
  auto own = LumbraVersion::parse(ReleaseTrust::helperVersion);
  if (!minimum || !own) rejected();
  if (*own < *minimum)
    verdict.helperTooOld = true;
  else
    verdict.artifact = *mine.front();
  return {verdict, release.sequence};
}

std::pair<ManifestAcceptance, std::int64_t> loadFeed(const LumbraEnvironment& env,
                                                     std::optional<std::int64_t> highest) {
  const std::string url = ReleaseTrust::manifestURL();
  std::string body;
  try {
    body = env.resources->fetch(url, kEnvelopeLimit, kFeedTimeout);
  } catch (const LumbraFailure& failure) {
    if (failure.code != "NETWORK") throw;
    auto alternate = ReleaseLimits::otherHost(url);
    if (!alternate) throw;
    body = env.resources->fetch(*alternate, kEnvelopeLimit, kFeedTimeout);
  }
  ReleaseVerifier verifier = env.verifier();
  return verifier.accept(body, env.now(), env.architecture, highest);
}

}  // namespace zorvik::lumbra
