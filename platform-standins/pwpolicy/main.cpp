// Stand-in for macOS pwpolicy: this system keeps no account policies of that tool's
// kind, so every question fails.
#include "common/inspection_facts.hpp"

int main() {
  return zorvik_standin::unavailable("pwpolicy", "no account policies on this system");
}
