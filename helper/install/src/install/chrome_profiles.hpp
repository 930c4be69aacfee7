#pragma once
// The user's Google Chrome profiles, read from Chrome's own "Local State"
// with the care of the helper's policy readers: no final link followed, the
// file must be the user's and at most 4 MiB. The result is a short list and
// one word saying why it is empty when it is.

#include <string>
#include <utility>
#include <vector>

#include "protocol/json_line.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;

struct ChromeProfile {
  std::string id;    // the key in "info_cache", e.g. "Default" or "Profile 3"
  std::string name;  // the display name, cleaned; the id when there is none
  bool operator==(const ChromeProfile&) const = default;
};

// At most 32 profiles in key order and the state: "ready", "empty",
// "missing", "permission_required", "invalid", "too_large" or "unavailable"
// (every state but "ready" with no profiles). Never fails.
std::pair<std::vector<ChromeProfile>, std::string> chromeProfileDiscovery(const LumbraEnvironment& env);

// Exactly "Default", or "Profile " followed by one or more digits.
bool validChromeProfile(std::string_view name);

// Sets "chromeProfiles", "chromeProfileDiscovery" and "chromeInstalled".
void addChromeDiscovery(const LumbraEnvironment& env, Event& event);

}  // namespace zorvik::lumbra
