#include "platform/linux/host_tools.hpp"

#include <mutex>

#ifndef ZORVIK_STANDIN_DIR
#define ZORVIK_STANDIN_DIR "/usr/local/libexec/zorvik"
#endif

namespace zorvik_core::platform::host_tools {

namespace {
std::mutex g_mu;
std::optional<std::filesystem::path> g_override;
}  // namespace

void set_stand_in_dir_for_test(std::optional<std::filesystem::path> dir) {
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
  std::filesystem::path dir = ZORVIK_STANDIN_DIR;
  {
    std::lock_guard lock(g_mu);
    if (g_override) dir = *g_override;
  }
  t.path = dir / name;
  t.limit = std::chrono::seconds(30);
  return t;
}

}  // namespace zorvik_core::platform::host_tools
