#pragma once
// `zorvik-agent nodes --json [--root <dir>]`: the node catalogue of an install
// root (`nodes` in data/registry.db) and the outcomes of bundled-node
// installation (`ota_bundled_nodes` in data/state.db) as one compact JSON line:
//   {"bundled":[...],"nodes":[...],"schema":1}
// Other programs parse this output, so its keys and types must not change.
// Both databases are opened read-only; a missing file or table lists nothing.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace zorvik_agent::node::registry {

inline constexpr const char* kUsage = "usage: zorvik-agent nodes --json [--root <dir>]";

// Runs the command with the words after `nodes`. The root is `--root` when
// given, else ZORVIK_ROOT when set and not empty. Prints the listing on
// standard output (or, for --help, the usage on standard error); a failure
// prints nothing and is returned.
zorvik::Status run(const std::vector<std::string>& args);

}  // namespace zorvik_agent::node::registry
