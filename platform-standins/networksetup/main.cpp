// Stand-in for macOS networksetup: "-listallnetworkservices" lists the
// network links of /sys/class/net that are network services (the links
// system_profiler lists: adapters, bridges, VLANs, VPNs and tunnels) by name,
// sorted, each marked with "*" when it is administratively down.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/inspection_facts.hpp"
#include "common/text.hpp"

namespace {

constexpr unsigned long kIffUp = 0x1;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "-listallnetworkservices")
    return zorvik_standin::usage("networksetup -listallnetworkservices");
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(zorvik_standin::host_file("/sys/class/net"), ec), end; !ec && it != end;
       it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return zorvik_standin::unavailable("networksetup", "cannot list /sys/class/net: " + ec.message());
  std::sort(names.begin(), names.end());
  std::printf("An asterisk (*) marks a network service that is disabled.\n");
  for (const auto& name : names) {
    if (!zorvik_standin::is_network_service(name)) continue;
    const std::string sys = "/sys/class/net/" + name;
    auto flags = zorvik_standin::read_fact(sys + "/flags");
    bool up = flags && (std::strtoul(flags->c_str(), nullptr, 16) & kIffUp) != 0;
    std::printf("%s%s\n", up ? "" : "*", name.c_str());
  }
  return 0;
}
