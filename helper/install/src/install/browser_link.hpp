#pragma once
// Pairing the Chrome extension with this Mac. The helper offers a one-time
// code in nodes/lumbra-browser/pair.json and answers the address Chrome must
// open with it: the extension's own pairing page or the service's. The
// adapter scripts report in connection.json and link-bindings.json of the
// same folder, which the helper only reads (and removes when it forgets a
// link).

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;

namespace BrowserLink {

// The address to open in Chrome with a new code, or nothing when Chrome was
// sent there less than 5 s ago (then nothing is written). Waits up to
// 40 × 0.1 s for the adapter's report of the policy's generation. Throws the
// write and folder failures.
std::optional<std::string> address(const LumbraEnvironment& env, const InstallLayout& layout,
                                   const std::string& bindingId);

// The adapter's connection.json when it is an object of schema 1 reporting
// `generation` (a non-empty text); nothing otherwise.
std::optional<nlohmann::json> report(const InstallLayout& layout, const std::string& generation);

// The report's "legacy" for `generation` (false when it is not a boolean);
// nothing when there is no report of that generation.
std::optional<bool> legacyWaiting(const InstallLayout& layout, const std::string& generation);

// Whether link-bindings.json records a link.
bool paired(const InstallLayout& layout);

// Withdraws the offer: pair.json and the opened marker go (failures ignored).
void unmake(const InstallLayout& layout);

// Drops the link: link-bindings.json and pair.json go (failures ignored).
void forget(const InstallLayout& layout);

}  // namespace BrowserLink

}  // namespace zorvik::lumbra
