// Stand-in for macOS sysadminctl: this system has no screen-lock or account settings of
// that tool's kind, so every question fails.
#include "common/inspection_facts.hpp"

int main() {
  return zorvik_standin::unavailable("sysadminctl", "no screen lock or account settings on this system");
}
