#include "session/build_settings.hpp"

namespace zorvik::lumbra::build {

std::string_view cloudBaseURL() {
  return ZORVIK_LUMBRA_CLOUD_BASE_URL;
}
std::string_view earlierCloudBaseURL() {
  return ZORVIK_LUMBRA_EARLIER_CLOUD_BASE_URL;
}
std::string_view releasePublicKey() {
  return ZORVIK_LUMBRA_RELEASE_PUBLIC_KEY;
}
std::string_view releaseKeyId() {
  return ZORVIK_LUMBRA_RELEASE_KEY_ID;
}
std::string_view releaseHost() {
  return ZORVIK_LUMBRA_RELEASE_HOST;
}
std::string_view releaseAlternateHost() {
  return ZORVIK_LUMBRA_RELEASE_ALTERNATE_HOST;
}
std::string_view bundleIdentifier() {
  return ZORVIK_LUMBRA_BUNDLE_ID;
}
std::string_view fingerprintKey() {
  return ZORVIK_LUMBRA_FINGERPRINT_KEY;
}

}  // namespace zorvik::lumbra::build
