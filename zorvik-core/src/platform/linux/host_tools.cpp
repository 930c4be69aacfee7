#include "platform/linux/host_tools.hpp"

#include <mutex>
#include <vector>

#include "platform/self_process.hpp"

namespace zorvik_core::platform::host_tools {

namespace fs = std::filesystem;

namespace {
std::mutex g_mu;
std::optional<fs::path> g_override;

// Fixed when the program is built: the install prefix's stand-in folder and
// the build tree's.
constexpr const char* kInstalledStandInDir = ZORVIK_INSTALLED_STANDIN_DIR;
constexpr const char* kBuildStandInDir = ZORVIK_BUILD_STANDIN_DIR;

fs::path stand_in_path(std::string_view name) {
  {
    std::lock_guard lock(g_mu);
    if (g_override) return *g_override / name;
  }
  std::vector<fs::path> candidates;
  fs::path first;
  if (auto exe = current_executable()) {
    const fs::path bin = exe->parent_path();
    first = bin.parent_path() / "libexec" / "zorvik" / name;
    candidates = {first, bin / name};
  }
  candidates.push_back(fs::path(kInstalledStandInDir) / name);
  candidates.push_back(fs::path(kBuildStandInDir) / name);
  std::error_code ec;
  for (const auto& candidate : candidates)
    if (fs::exists(candidate, ec)) return candidate;
  return first.empty() ? fs::path(kInstalledStandInDir) / name : first;
}
}  // namespace

void set_stand_in_dir_for_test(std::optional<fs::path> dir) {
  std::lock_guard lock(g_mu);
  g_override = std::move(dir);
}

ToolCommand tool(std::string_view name) {
  ToolCommand t;
  t.name = std::string(name);
  if (name == "who") {
    t.path = "/usr/bin/who";
    t.limit = std::chrono::seconds(10);
    return t;
  }
  t.path = stand_in_path(name);
  // Writing a firmware image or switching the boot slot can take long.
  const bool firmware = name == "switch-boot-slot" || name == "install-firmware";
  t.limit = firmware ? std::chrono::seconds(3600) : std::chrono::seconds(30);
  return t;
}

}  // namespace zorvik_core::platform::host_tools
