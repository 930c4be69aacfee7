// The agent's side of pkgutil_collect.sh: one run of the installer-receipt
// collector with the tool folder pointed at the fake pkgutil's folder.
// Usage: pkgutil_collect_run <tool folder> <expected rows>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "inventory/collectors/collect_darwin.hpp"
#include "platform/linux/host_tools.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pkgutil_collect_run <tool folder> <expected rows>\n");
    return 2;
  }
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(std::filesystem::path(argv[1]));
  auto rows = zorvik_agent::inventory::collectors::collect_darwin::collect_pkgutil_live("2026-01-01T00:00:00Z");
  if (!rows) {
    std::fprintf(stderr, "collect_pkgutil_live: %s\n", rows.error().render().c_str());
    return 1;
  }
  if (rows->size() != std::strtoull(argv[2], nullptr, 10) || rows->back().version != "1.0.0") {
    std::fprintf(stderr, "collect_pkgutil_live: %zu rows\n", rows->size());
    return 1;
  }
  return 0;
}
