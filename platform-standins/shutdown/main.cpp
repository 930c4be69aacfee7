// Stand-in for the host's shutdown tool: the request is recorded, the machine
// neither reboots nor powers off.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/standin_state.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "Usage: shutdown [-r|-h] TIME\n");
    return 1;
  }
  if (!zorvik_core::platform::standins::record_request("shutdown", args)) {
    std::fprintf(stderr, "shutdown: cannot record the request\n");
    return 1;
  }
  return 0;
}
