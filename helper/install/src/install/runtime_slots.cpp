#include "install/runtime_slots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "install/install_layout.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace {

constexpr const char* kBundleTarget = "zorvik-agent.app/Contents/MacOS/zorvik-agent";
constexpr const char* kNotExecutable = "The slot agent is not an owned executable. It was not started.";

// A regular file of the user that the owner may run and nobody else may
// change; the other mode bits do not matter.
bool ownedExecutable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_IXUSR) != 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> symbolicLink(const std::string& path) {
  std::array<char, 1024> buffer{};
  const ssize_t count = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  if (count <= 0) return std::nullopt;
  return std::string(buffer.data(), ::strnlen(buffer.data(), static_cast<std::size_t>(count)));
}

std::string resolveSlotBinary(const std::string& path) {
  const struct stat st = fileStat(path);
  if (S_ISLNK(st.st_mode)) {
    if (symbolicLink(path) != kBundleTarget)
      throw LumbraFailure("UNSAFE_PATH",
                          "The slot agent is not the documented bundle link. The agent was not started.");
    const std::string candidate = path.substr(0, path.rfind('/')) + "/" + kBundleTarget;
    struct stat target {};
    if (::lstat(candidate.c_str(), &target) != 0 || !ownedExecutable(target))
      throw LumbraFailure("VALIDATION_FAILED", kNotExecutable);
    return candidate;
  }
  if (!ownedExecutable(st)) throw LumbraFailure("VALIDATION_FAILED", kNotExecutable);
  return path;
}

std::string requireSelectedAgent(const InstallLayout& layout) {
  const std::string current = (layout.root() / "slots" / "current").string();
  const struct stat st = fileStat(current);
  const auto target = S_ISLNK(st.st_mode) ? symbolicLink(current) : std::nullopt;
  if (target != "a" && target != "b")
    throw LumbraFailure("UNSAFE_PATH",
                        "The current slot is not the documented relative link. The agent was not started.");
  return resolveSlotBinary((layout.root() / "slots" / *target / "zorvik-agent").string());
}

std::string requireLauncher(const InstallLayout& layout) {
  const std::string launcher = (layout.root() / "slots" / "zorvik-launcher").string();
  if (!ownedExecutable(fileStat(launcher)))
    throw LumbraFailure("VALIDATION_FAILED", "The launcher is not an owned executable. It was not started.");
  return launcher;
}

bool runtimeInPlace(const InstallLayout& layout) {
  try {
    requireLauncher(layout);
    requireSelectedAgent(layout);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace zorvik::lumbra
