// Stand-in for macOS socketfilterfw: this system has no application firewall of that
// tool's kind, so every question fails.
#include "common/inspection_facts.hpp"

int main() {
  return zorvik_standin::unavailable("socketfilterfw", "no application firewall on this system");
}
