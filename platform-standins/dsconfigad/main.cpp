// Stand-in for macOS dsconfigad: this system keeps no directory-binding record of
// that tool's kind, so every question fails.
#include "common/inspection_facts.hpp"

int main() {
  return zorvik_standin::unavailable("dsconfigad", "no directory binding record on this system");
}
