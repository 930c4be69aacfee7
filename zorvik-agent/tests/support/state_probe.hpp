#pragma once
// The build's zorvik-state-probe: a second opener of state.db in its own
// process, where the launcher and the node children stand.

#include <string>
#include <vector>

#include "testing/env.hpp"

namespace zorvik_agent::testing {

inline zorvik::testing::ProcessResult state_probe(std::vector<std::string> args) {
  args.insert(args.begin(), zorvik::testing::bin_path("zorvik-state-probe").string());
  return zorvik::testing::run_process({.args = args});
}

}  // namespace zorvik_agent::testing
