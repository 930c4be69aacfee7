// Stand-in for macOS fdesetup: "status" tells whether the root file system sits
// on a dm-crypt device (directly or below other device-mapper layers such as
// LVM). A root without a block device behind it (overlay, tmpfs, network file
// systems) has no such fact, and the tool fails.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/inspection_facts.hpp"
#include "common/text.hpp"

namespace {

// "major:minor" of the last file system mounted on "/".
std::optional<std::string> root_device() {
  auto mountinfo = zorvik_standin::read_fact("/proc/self/mountinfo");
  if (!mountinfo) return std::nullopt;
  std::optional<std::string> device;
  for (std::string_view line : zorvik_standin::lines(*mountinfo)) {
    // id parent major:minor root mount-point ...
    auto fields = zorvik_standin::words(line);
    if (fields.size() >= 5 && fields[4] == "/") device = std::string(fields[2]);
  }
  return device;
}

enum class Encryption { yes, no, unknown };

// Whether the block device `dev` ("major:minor") is dm-crypt or is built on one.
Encryption encrypted(const std::string& dev, int depth) {
  if (depth > 8) return Encryption::unknown;
  const std::string sys = "/sys/dev/block/" + dev;
  std::error_code ec;
  if (!std::filesystem::is_directory(zorvik_standin::host_file(sys), ec)) return Encryption::unknown;
  if (auto uuid = zorvik_standin::read_fact(sys + "/dm/uuid"); uuid && uuid->starts_with("CRYPT-"))
    return Encryption::yes;
  auto slaves = zorvik_standin::host_file(sys + "/slaves");
  for (std::filesystem::directory_iterator it(slaves, ec), end; !ec && it != end; it.increment(ec)) {
    auto slave_dev = zorvik_standin::read_fact(sys + "/slaves/" + it->path().filename().string() + "/dev");
    if (!slave_dev) return Encryption::unknown;
    auto below = encrypted(std::string(zorvik::trim(*slave_dev)), depth + 1);
    if (below != Encryption::no) return below;
  }
  return Encryption::no;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "status") return zorvik_standin::usage("fdesetup status");
  auto dev = root_device();
  if (!dev || dev->starts_with("0:"))
    return zorvik_standin::unavailable("fdesetup", "the root file system is not on a block device");
  switch (encrypted(*dev, 0)) {
    case Encryption::yes:
      std::printf("FileVault is On.\n");
      return 0;
    case Encryption::no:
      std::printf("FileVault is Off.\n");
      return 0;
    case Encryption::unknown:
      break;
  }
  return zorvik_standin::unavailable("fdesetup", "cannot read the root block device " + *dev);
}
