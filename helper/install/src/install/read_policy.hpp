#pragma once
// config/lumbra-read-policy.json: the user's read consent as the plug-ins
// see it. One compact JSON object with sorted keys: `approvedRoots`,
// `bindingId`, `readApproved`, `schema` 1, `scope` ("home" or "disk", only
// for a broad scope) and `shellEnabled` false.

#include <optional>
#include <string>
#include <vector>

namespace zorvik::lumbra {

class InstallLayout;

// Writes the policy owner-only and then proves the written bytes with
// `assertReadPolicy`. Throws LumbraFailure "UNSAFE_ROOT" "The read policy
// was not written. The agent was not started." with nothing written for an
// invalid binding id, more than 8 roots or more than 1,536 bytes of them, a
// root not starting with "/" or holding a line feed, or a scope other than
// "home" or "disk" with exactly one root.
void writeReadPolicy(const InstallLayout& layout, const std::string& bindingId, const std::vector<std::string>& roots,
                     const std::optional<std::string>& scope);

// Accepts only the policy of exactly these values. JSON that does not parse
// throws JsonTextError, JSON that is no object "MANIFEST_REJECTED", any other
// difference "PROFILE_TAMPERED".
void assertReadPolicy(const std::string& bytes, const std::string& bindingId, const std::vector<std::string>& roots,
                      const std::optional<std::string>& scope);

}  // namespace zorvik::lumbra
