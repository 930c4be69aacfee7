// Stand-in for macOS sysctl: `sysctl [-n] <name>...` answered from the Linux
// machine's facts (/proc/meminfo, /proc/cpuinfo, the CPU cache and topology
// folders, DMI, uname). A name it has no fact for is refused the way an
// unknown name is: a message on standard error and exit status 1, after the
// names that could be answered are printed. The performance-level names of
// Apple processors are such names here, as they are on an Intel Mac.
#include <sys/utsname.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/host_facts.hpp"

namespace {

using zorvik_standin::host_file;
using Answer = std::optional<std::string>;

Answer number(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Size in bytes of cpu0's data or unified cache of `level` ("1280K", "32M").
std::optional<std::uint64_t> cache_size(int level) {
  auto caches = host_file("/sys/devices/system/cpu/cpu0/cache");
  for (const auto& index : zorvik_standin::folder_names(caches)) {
    if (!index.starts_with("index")) continue;
    auto dir = caches / index;
    auto lv = zorvik_standin::first_line(dir / "level");
    auto type = zorvik_standin::first_line(dir / "type");
    auto size = zorvik_standin::first_line(dir / "size");
    if (!lv || !size || *lv != std::to_string(level) || type == "Instruction") continue;
    std::uint64_t factor = 1;
    std::string digits = *size;
    if (digits.ends_with('K')) factor = 1024;
    if (digits.ends_with('M')) factor = 1024 * 1024;
    if (factor != 1) digits.pop_back();
    if (auto v = zorvik_standin::parse_u64(digits)) return *v * factor;
  }
  return std::nullopt;
}

Answer from_uname(char (utsname::*field)[sizeof(utsname::sysname)]) {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.*field);
}

const std::map<std::string, std::function<Answer()>>& answers() {
  static const std::map<std::string, std::function<Answer()>> table = {
      {"hw.memsize", [] { return number(zorvik_standin::mem_total_bytes()); }},
      {"hw.ncpu", [] { return number(zorvik_standin::logical_cpus()); }},
      {"hw.l2cachesize", [] { return number(cache_size(2)); }},
      {"hw.l3cachesize", [] { return number(cache_size(3)); }},
      {"machdep.cpu.core_count", [] { return number(zorvik_standin::physical_cores()); }},
      {"machdep.cpu.brand_string", [] { return zorvik_standin::cpu_brand(); }},
      {"hw.model", [] { return zorvik_standin::machine_model(); }},
      {"hw.machine", [] { return from_uname(&utsname::machine); }},
      {"kern.ostype", [] { return from_uname(&utsname::sysname); }},
      {"kern.osrelease", [] { return from_uname(&utsname::release); }},
      {"kern.hostname", [] { return from_uname(&utsname::nodename); }},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  bool values_only = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-n") {
      values_only = true;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "usage: sysctl [-n] name ...\n");
      return 1;
    } else {
      names.push_back(arg);
    }
  }
  if (names.empty()) {
    std::fprintf(stderr, "usage: sysctl [-n] name ...\n");
    return 1;
  }
  int status = 0;
  for (const auto& name : names) {
    auto it = answers().find(name);
    Answer value = it == answers().end() ? std::nullopt : it->second();
    if (!value) {
      std::fprintf(stderr, "sysctl: unknown oid '%s'\n", name.c_str());
      status = 1;
      continue;
    }
    if (values_only)
      std::printf("%s\n", value->c_str());
    else
      std::printf("%s: %s\n", name.c_str(), value->c_str());
  }
  return status;
}
