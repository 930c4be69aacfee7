// Build step: writes the helper's seed image of data/state.db from the slot
// row's one definition.
//   make_slot_seed <image>
#include <cstdio>

#include "platform/agent_slots_row.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_slot_seed <image>\n", stderr);
    return 2;
  }
  auto made = zorvik_core::platform::agent_slots::write_seed_image(argv[1]);
  if (!made) {
    const std::string report = made.error().render() + "\n";
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return 0;
}
