// Stand-in for macOS spctl: this system has no code-assessment policy, so every
// question fails.
#include "common/inspection_facts.hpp"

int main() {
  return zorvik_standin::unavailable("spctl", "no code assessment policy on this system");
}
