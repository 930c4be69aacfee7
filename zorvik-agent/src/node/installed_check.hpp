#pragma once
// Whether an installed plug-in may be loaded: the copy read from its file
// (the copy that is then loaded) must hash to the digest of its install record and neither the file nor its signers may
// be revoked for that install. A plug-in installed before install records
// existed first has its signatures verified against the OTA trust set and
// then receives its one install record.

#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "node/child_outcome.hpp"
#include "node/plugin_loader.hpp"
#include "node/registry/registry.hpp"

namespace zorvik_agent::node {

// None when the plug-in of `record` may be loaded; otherwise the refusal as
// the child's outcome: -100 (registry, trust data or revocations
// unreadable), -105 ("INTEGRITY_CHANGED: …") or -107 ("{verdict}: node …
// is revoked for this install"). A "builtin" row passes without any check.
// `root` is the agent root (for data/state.db); `image` is the plug-in's
// file as read for loading, or why it could not be read ("INTEGRITY_CHANGED:
// cannot hash {path}: …").
std::optional<ChildOutcome> check_installed_node(const std::filesystem::path& root,
                                                 zorvik_agent::node::registry::Registry& registry,
                                                 const zorvik_agent::node::registry::NodeRecord& record,
                                                 const zorvik::Result<PluginImage>& image);

}  // namespace zorvik_agent::node
