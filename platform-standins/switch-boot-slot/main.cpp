// Stand-in for the platform's boot-slot switch: "--slot a|b" records the slot
// the device would boot next in <state>/boot-slot; nothing else changes.
#include <cstdio>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "platform/linux/standin_state.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 2 || args[0] != "--slot" || (args[1] != "a" && args[1] != "b")) {
    std::fprintf(stderr, "Usage: switch-boot-slot --slot a|b\n");
    return 2;
  }
  if (!zorvik_core::platform::standins::ensure_state_dir()) {
    std::fprintf(stderr, "switch-boot-slot: cannot use the state folder\n");
    return 1;
  }
  if (auto written =
          zorvik::write_file_atomic(zorvik_core::platform::standins::state_dir() / "boot-slot", args[1] + "\n", 0600);
      !written) {
    std::fprintf(stderr, "switch-boot-slot: %s\n", written.error().render().c_str());
    return 1;
  }
  return 0;
}
