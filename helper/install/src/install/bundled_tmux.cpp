#include "install/bundled_tmux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "common/fs.hpp"
#include "install/install_layout.hpp"
#include "session/app_location.hpp"
#include "session/environment.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> carriedPath(const LumbraEnvironment& env) {
  auto resources = bundledResourcesFolder(env.helperPath);
  if (!resources) return std::nullopt;
  return fs::path(*resources) / "tmux";
}

std::optional<std::string> digestOf(const fs::path& path) {
  try {
    return sha256File(path);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

namespace BundledTmux {

LumbraVersion usedSince() {
  return LumbraVersion{1, 2, 0, {}};
}

bool used(const std::optional<NodeListing>& listing) {
  if (!listing) return false;
  const auto shell = listing->nodes.find("lumbra-shell");
  if (shell == listing->nodes.end()) return false;
  const auto version = LumbraVersion::parse(shell->second.version);
  return version && !(*version < usedSince());
}

std::string found(const InstallLayout& layout, bool own) {
  if (own) {
    struct stat status {};
    const auto placed = layout.root() / "bin" / "tmux";
    if (::lstat(placed.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 0122) == 0100)
      return "bundled";
  }
  static constexpr std::array<const char*, 3> kSystem{"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"};
  for (const char* path : kSystem) {
    struct stat status {};
    if (::stat(path, &status) == 0 && S_ISREG(status.st_mode)) return "system";
  }
  return "missing";
}

bool carried(const LumbraEnvironment& env) {
  const auto source = carriedPath(env);
  struct stat status {};
  return source && ::lstat(source->c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void place(const LumbraEnvironment& env, const InstallLayout& layout) {
  try {
    if (!carried(env)) return;
    const auto source = *carriedPath(env);
    const auto bin = layout.root() / "bin";
    const auto target = bin / "tmux";
    const auto placed = digestOf(target);
    if (placed && placed == digestOf(source) && found(layout, true) == "bundled") return;
    const auto bytes = boundedFile(source, kLimit);
    if (!bytes) return;
    struct stat status {};
    if (::lstat(bin.c_str(), &status) != 0 && ::mkdir(bin.c_str(), 0700) != 0) return;
    requireDirectory(bin);
    UniqueFd folder(::open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return;
    writeAtomicAt(folder.get(), "tmux", *bytes, 0755);
  } catch (...) {
  }
}

}  // namespace BundledTmux

}  // namespace zorvik::lumbra
