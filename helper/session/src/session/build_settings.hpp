#pragma once
// Settings fixed when the helper is built (all set in helper/CMakeLists.txt):
// the cloud's hosts, the pinned release key, the bundle identifier and the
// machine fingerprint's key.

#include <string_view>

namespace zorvik::lumbra::build {

// The cloud base URL and the earlier one still answered by the cloud.
std::string_view cloudBaseURL();
std::string_view earlierCloudBaseURL();
// The release-feed public key: an Ed25519 key, 44 characters of Base64.
std::string_view releasePublicKey();
// The id the signed release envelopes name with that key.
std::string_view releaseKeyId();
// The release host of the feed and archives, and its alternate.
std::string_view releaseHost();
std::string_view releaseAlternateHost();
// The reverse-DNS identifier of the app bundle; the launchd labels share it.
std::string_view bundleIdentifier();
// The key of the machine fingerprint: 34 ASCII characters, the same in
// every build; a public salt, not a secret.
std::string_view fingerprintKey();

}  // namespace zorvik::lumbra::build
