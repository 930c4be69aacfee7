#pragma once
// The agent profile config/profile.yaml, the one profile the user consented
// to: a read-only agent over MQTT that never renews its certificate itself,
// runs no remote commands, exposes no sensitive telemetry and collects
// inventory only as far as the app-inventory consent allows. Written as JSON
// text, which the agent's YAML reader takes as it is.

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

namespace zorvik::lumbra {

namespace InventoryProfile {
// The 32 inventory sources the profile turns off, in order.
const std::array<std::string_view, 32>& disabledSources();
// {`disabled_sources`, `hbom` false, `pbom` false, `sbom` true}; with
// `collectApps` the sources lack "app_bundle".
nlohmann::json document(bool collectApps);
}  // namespace InventoryProfile

// The profile bytes: pretty-printed JSON, keys sorted at every level, "/"
// written as "\/", one line feed at the end. Throws LumbraFailure "INTERNAL"
// "Could not encode the agent profile." for text that is not UTF-8.
std::string profileDocument(const std::string& deviceName, const std::string& serverURL, const std::string& clientID,
                            const std::string& rootTopic, const std::string& certDir, bool collectApps);

// `profile` as the profile file holds it: pretty-printed, keys sorted at
// every level, "/" written as "\/", one line feed at the end unless
// `finalLineFeed` is false. Throws nlohmann::json::type_error for text that
// is not UTF-8.
std::string profileText(const nlohmann::json& profile, bool finalLineFeed = true);

// The profile `data` with its top-level "inventory" member replaced by
// InventoryProfile::document(collectApps), every other member kept. Parse
// errors pass on (JsonTextError); JSON that is no object throws
// "MANIFEST_REJECTED".
nlohmann::json withInventory(std::string_view data, bool collectApps);

// Holds `data` against the consented profile: parse errors pass on
// (JsonTextError), JSON that is no object throws "MANIFEST_REJECTED", and a
// profile with `ai-access`, another service name, certificate renewal,
// sensitive telemetry, remote commands or an inventory other than the
// consent's throws "PROFILE_TAMPERED".
void assertProfileSafe(const std::string& data, bool collectApps);

}  // namespace zorvik::lumbra
