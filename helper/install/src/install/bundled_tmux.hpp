#pragma once
// The tmux the app may carry in Contents/Resources/tmux, placed as the
// install root's bin/tmux for the shell plug-in, and where a usable tmux is
// for the readiness report: the placed copy, else a system one, in the order
// the shell plug-in looks.

#include <optional>
#include <string>

#include "install/node_listing.hpp"
#include "support/version.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;

namespace BundledTmux {

// The largest carried tmux that is placed.
inline constexpr std::size_t kLimit = 16777216;
// The first shell plug-in that uses the placed copy.
LumbraVersion usedSince();

// The listing has a "lumbra-shell" node whose version reads and is at
// least usedSince().
bool used(const std::optional<NodeListing>& listing);
// "bundled" when `own` and bin/tmux is a regular file of the effective user
// with the owner-execute bit and neither group- nor other-write; else
// "system" for the first regular file (links followed) of
// /opt/homebrew/bin/tmux, /usr/local/bin/tmux and /usr/bin/tmux; else
// "missing".
std::string found(const InstallLayout& layout, bool own);
// The app carries a tmux: a regular file, not a link.
bool carried(const LumbraEnvironment& env);
// Writes the carried tmux (at most 16 MiB) as bin/tmux, 0755, unless the
// same bytes are already there and count as "bundled". Stops when bin is
// not a real owner-only folder of the user; the file is replaced through a
// handle on bin, never through a link. Never fails.
void place(const LumbraEnvironment& env, const InstallLayout& layout);

}  // namespace BundledTmux

}  // namespace zorvik::lumbra
