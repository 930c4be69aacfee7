// Stand-in for macOS kmutil: "showloaded --list-only" lists the loaded kernel
// modules of /proc/modules, one line each:
//   <index> <refs> <address> <size> <wired> <name> (<version>) <srcversion>
// The version is the module's own (/sys/module/<name>/version) or, for a
// module built with the kernel, the kernel release; a module without a
// source version shows "-" in its place.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/inspection_facts.hpp"
#include "common/text.hpp"

namespace {

std::string fact_word(const std::string& path, const std::string& fallback) {
  auto text = zorvik_standin::read_fact(path);
  if (!text) return fallback;
  auto value = zorvik_standin::words(*text);
  return value.empty() ? fallback : std::string(value.front());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args != std::vector<std::string>{"showloaded", "--list-only"})
    return zorvik_standin::usage("kmutil showloaded --list-only");
  auto modules = zorvik_standin::read_fact("/proc/modules");
  if (!modules) return zorvik_standin::unavailable("kmutil", "cannot read /proc/modules");
  const std::string kernel = fact_word("/proc/sys/kernel/osrelease", "-");
  std::printf("Index Refs Address            Size       Wired      Name (Version) UUID\n");
  unsigned index = 0;
  for (std::string_view line : zorvik_standin::lines(*modules)) {
    // name size refcount dependencies state address
    auto f = zorvik_standin::words(line);
    if (f.size() < 3) continue;
    const std::string name(f[0]);
    if (name.find('/') != std::string::npos || name.starts_with(".")) continue;
    const std::uint64_t size = std::strtoull(std::string(f[1]).c_str(), nullptr, 10);
    const std::string address = f.size() >= 6 ? std::string(f[5]) : "0x0";
    const std::string version = fact_word("/sys/module/" + name + "/version", kernel);
    const std::string source = fact_word("/sys/module/" + name + "/srcversion", "-");
    std::printf("%5u %4.*s %-18s 0x%-8" PRIx64 " 0x%-8" PRIx64 " %s (%s) %s\n", ++index, static_cast<int>(f[2].size()),
                f[2].data(), address.c_str(), size, size, name.c_str(), version.c_str(), source.c_str());
  }
  return 0;
}
