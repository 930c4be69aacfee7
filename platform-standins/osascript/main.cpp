// Stand-in for macOS osascript: scripts that would change the machine (set the
// volume, lock the screen) are only recorded, never carried out.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/standin_state.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool has_script = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-e" && i + 1 < args.size()) has_script = true;
  }
  if (!has_script) {
    std::fprintf(stderr, "usage: osascript -e statement [-e statement ...]\n");
    return 1;
  }
  if (!zorvik_core::platform::standins::record_request("osascript", args)) {
    std::fprintf(stderr, "osascript: cannot record the request\n");
    return 1;
  }
  return 0;
}
