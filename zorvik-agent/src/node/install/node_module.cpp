#include "node/install/node_module.hpp"

#include <fmt/format.h>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "node/registry/registry.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::node::install {

namespace fs = std::filesystem;
using zorvik_core::platform::path_to_string;

namespace {

constexpr const char* kTarget = "zorvik_agent::ota::node_module";
constexpr int kDeleteAttempts = 5;
constexpr std::chrono::milliseconds kDeletePause{200};

// Deletes the file; "not found" counts as deleted. Other failures are tried
// again after a pause; the last one is returned.
std::error_code delete_with_retries(const fs::path& path) {
  std::error_code ec;
  for (int attempt = 1;; ++attempt) {
    ec.clear();
    fs::remove(path, ec);  // a missing file is no error here
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    if (attempt == kDeleteAttempts) return ec;
    std::this_thread::sleep_for(kDeletePause);
  }
}

}  // namespace

zorvik::Result<std::vector<std::string>> unregister_node(const fs::path& root, std::string_view domain) {
  ZV_TRY(zorvik_agent::node::registry::native::require_removable(domain));
  auto registry = ZV_TRY(zorvik_agent::node::registry::Registry::open(root / "data/registry.db"));
  auto row = ZV_TRY(registry.get(domain));
  std::vector<std::string> notes;
  if (row && !row->path.empty()) {
    fs::path file(row->path);
    if (auto ec = delete_with_retries(file)) {
      zorvik::log::warn(kTarget, "unregister: failed to delete node file",
                        {{"domain", std::string(domain)}, {"path", path_to_string(file)}, {"error", ec.message()}});
      notes.push_back(fmt::format("failed to delete {}: {}", path_to_string(file), ec.message()));
    }
  }
  ZV_TRY(registry.remove(domain));
  return notes;
}

}  // namespace zorvik_agent::node::install
