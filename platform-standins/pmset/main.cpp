// Stand-in for macOS pmset: "sleepnow" is recorded, the machine does not sleep.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/standin_state.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 1 || args[0] != "sleepnow") {
    std::fprintf(stderr, "Usage: pmset sleepnow\n");
    return 1;
  }
  if (!zorvik_core::platform::standins::record_request("pmset", args)) {
    std::fprintf(stderr, "pmset: cannot record the request\n");
    return 1;
  }
  std::printf("Sleeping now...\n");
  return 0;
}
