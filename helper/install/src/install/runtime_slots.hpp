#pragma once
// The slot checks: which agent executable the install's `slots/current`
// selects, and the launcher beside the slots. Every failure is a thrown
// LumbraFailure; nothing is repaired.

#include <optional>
#include <string>

namespace zorvik::lumbra {

class InstallLayout;

// `slots/current` must be a link to exactly "a" or "b"; answers the agent
// executable of that slot (`resolveSlotBinary`). Throws "UNSAFE_PATH" for
// anything else, or `resolveSlotBinary`'s failures.
std::string requireSelectedAgent(const InstallLayout& layout);
// `path` itself when it is an owned executable (not a link), or, when it is a
// link to exactly "zorvik-agent.app/Contents/MacOS/zorvik-agent", that
// bundle's executable when it is one. Throws "UNSAFE_PATH" for another link
// and "VALIDATION_FAILED" for something that is not an owned executable.
std::string resolveSlotBinary(const std::string& path);
// The target of the link `path` (at most 1,023 bytes), or nothing.
std::optional<std::string> symbolicLink(const std::string& path);
// `slots/zorvik-launcher` when it is an owned executable (not a link); else
// throws "VALIDATION_FAILED".
std::string requireLauncher(const InstallLayout& layout);
// Whether the launcher and the selected agent both pass their checks; their
// failures are dropped.
bool runtimeInPlace(const InstallLayout& layout);

}  // namespace zorvik::lumbra
