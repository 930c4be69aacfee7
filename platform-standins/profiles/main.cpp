// Stand-in for macOS profiles: this system has no configuration-profile or MDM
// enrolment records, so every question fails.
#include "common/inspection_facts.hpp"

int main() {
  return zorvik_standin::unavailable("profiles", "no MDM enrollment or configuration profile records on this system");
}
