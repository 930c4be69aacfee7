// Stand-in for macOS systemextensionsctl: this system has no system extensions, so every
// question fails.
#include "common/inspection_facts.hpp"

int main() {
  return zorvik_standin::unavailable("systemextensionsctl", "no system extensions on this system");
}
