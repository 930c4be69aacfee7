// Stand-in for macOS softwareupdate: "--schedule" tells whether the package
// lists are refreshed automatically (APT::Periodic::Update-Package-Lists, the
// setting apt's daily job reads). Without apt-config there is no such fact.
#include <cstdio>
#include <string>

#include "common/inspection_facts.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "--schedule") return zorvik_standin::usage("softwareupdate --schedule");
  auto periodic = zorvik_standin::apt_periodic();
  if (!periodic) return zorvik_standin::unavailable("softwareupdate", "cannot read APT's periodic settings");
  bool on = zorvik_standin::apt_periodic_enabled(*periodic, "Update-Package-Lists");
  std::printf("Automatic checking for updates is turned %s.\n", on ? "on" : "off");
  return 0;
}
