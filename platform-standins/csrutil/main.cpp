// Stand-in for macOS csrutil: "status" reports the kernel lockdown mode
// (/sys/kernel/security/lockdown, the mode in brackets) as the system's
// integrity protection: enabled under "integrity" or "confidentiality",
// disabled under "none". Without lockdown support there is no such fact.
#include <cstdio>
#include <string>

#include "common/inspection_facts.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "status") return zorvik_standin::usage("csrutil status");
  auto modes = zorvik_standin::read_fact("/sys/kernel/security/lockdown");
  if (!modes) return zorvik_standin::unavailable("csrutil", "kernel lockdown is not available on this system");
  auto open = modes->find('[');
  auto close = open == std::string::npos ? open : modes->find(']', open);
  if (close == std::string::npos) return zorvik_standin::unavailable("csrutil", "no selected kernel lockdown mode");
  std::string mode = modes->substr(open + 1, close - open - 1);
  std::printf("System Integrity Protection status: %s.\n", mode == "none" ? "disabled" : "enabled");
  return 0;
}
