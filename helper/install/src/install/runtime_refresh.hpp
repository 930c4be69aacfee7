#pragma once
// Brings the agent and launcher placed in the slots up to the ones the app
// bundle now ships, in one step or not at all. Only the agent the helper
// itself last placed (its SHA-256 is the state's agentDigest) is replaced; a
// slot agent written by the agent's own update is left alone.
//
// The app's files are copied and verified beside their targets
// ("<target>.staged"), each old file is kept beside it ("<target>.kept") and
// each target is swapped by one rename, so every path always names a whole
// executable. Undoing renames the kept files back.

#include <optional>

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;

// Nothing when no refresh was due (nothing changed), true when the app's
// agent and launcher now stand in the slots, false when a refresh failed and
// was undone (files, recorded digest and the agent job as before). A running
// agent job is stopped for the swap and started again. The one failure
// thrown: "UPDATE_UNKNOWN" (outcome unknown) when the undo itself failed; the
// kept files then stay, and while any stays no refresh is tried again. The
// caller holds the install lock.
std::optional<bool> refreshBundledRuntime(const LumbraEnvironment& env, const InstallLayout& layout);

}  // namespace zorvik::lumbra
