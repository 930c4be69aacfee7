#include "platform/linux/host_tools.hpp"

#include <mutex>

#include "platform/self_process.hpp"

namespace zorvik_core::platform::host_tools {

namespace fs = std::filesystem;

namespace {
std::mutex g_mu;
std::optional<fs::path> g_override;

// Used only when the running executable cannot be named: the default
// install prefix's folder, still an absolute path.
constexpr const char* kFallbackStandInDir = "/usr/local/libexec/zorvik";

fs::path stand_in_path(std::string_view name) {
  {
    std::lock_guard lock(g_mu);
    if (g_override) return *g_override / name;
  }
  auto exe = current_executable();
  if (!exe) return fs::path(kFallbackStandInDir) / name;
  const fs::path bin = exe->parent_path();
  const fs::path installed = bin.parent_path() / "libexec" / "zorvik" / name;
  std::error_code ec;
  if (fs::exists(installed, ec)) return installed;
  const fs::path beside = bin / name;
  if (fs::exists(beside, ec)) return beside;
  return installed;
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
