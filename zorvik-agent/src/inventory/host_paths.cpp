#include "inventory/host_paths.hpp"

#include <mutex>

namespace zorvik_agent::inventory {

namespace fs = std::filesystem;

namespace {
std::mutex g_mu;
std::optional<fs::path> g_root;
}  // namespace

fs::path host_path(std::string_view absolute) {
  std::lock_guard lock(g_mu);
  if (!g_root) return fs::path(absolute);
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return absolute.empty() ? *g_root : *g_root / fs::path(absolute);
}

void set_host_root_for_test(std::optional<fs::path> root) {
  std::lock_guard lock(g_mu);
  g_root = std::move(root);
}

}  // namespace zorvik_agent::inventory
