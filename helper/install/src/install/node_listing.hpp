#pragma once
// What the agent knows of its node plug-ins: asked of the agent itself
// (`nodes --json` in a throwaway scratch root), else read from its node
// registry data/registry.db, read-only. And the read-scope test: whether the
// installed plug-ins can take read scopes wider than chosen folders.

#include <map>
#include <optional>
#include <string>

namespace zorvik::lumbra {

struct LumbraEnvironment;

struct NodeListing {
  struct Node {
    std::string version;
    std::string health;
    bool enabled = false;
    bool operator==(const Node&) const = default;
  };
  std::map<std::string, Node> nodes;
  // What became of each plug-in carried in the app ("installed", "rejected",
  // "waiting_for_trust", ...), and the reason of each rejection.
  std::map<std::string, std::string> bundled;
  std::map<std::string, std::string> rejected;
  bool operator==(const NodeListing&) const = default;
};

// Runs `binary` with "nodes", "--json", "--root" and `root` (else the scratch
// folder) through `env.run`: 5 s, at most 262,144 bytes of output, `schema`
// exactly 1 and `nodes` and `bundled` arrays of objects, the first 256 of
// each. Anything else falls back to `registryListing(root)` when a root is
// given. The scratch folder is gone when this returns. Never throws.
std::optional<NodeListing> nodeListing(const LumbraEnvironment& env, const std::string& binary,
                                       const std::optional<std::string>& root);

// The first 256 rows of `nodes` in data/registry.db under `root`: a regular
// file of the effective user (a link refused), opened read-only (the agent
// may be writing it in WAL mode), 2 s busy wait. Nothing when it cannot be
// read or keeps no row. Never throws.
std::optional<NodeListing> registryListing(const std::string& root);

namespace Readiness {
// The files node at least 1.1.0 and, when a shell node is listed, that one
// at least 1.2.0; with no shell node listed, not while the carried shell
// plug-in waits for trust.
bool filesHasScopes(const std::optional<NodeListing>& listing);
}  // namespace Readiness

}  // namespace zorvik::lumbra
