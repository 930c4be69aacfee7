#include "artifact/check_dest.hpp"

#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "managed_config/permits.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/self_process.hpp"

namespace zorvik_agent::artifact {

namespace {

namespace paths = zorvik_core::paths;
using zorvik_core::platform::path_to_string;

// Items separated by commas, trimmed, empty ones dropped; no escaping.
std::vector<std::string> split_extra(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t end = value.find(',', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = zorvik::trim(value.substr(pos, end - pos));
    if (!item.empty()) out.emplace_back(item);
    pos = end + 1;
  }
  return out;
}

}  // namespace

zorvik_agent::artifact::protected_paths::ProtectedConfig agent_protected_config() {
  zorvik_agent::artifact::protected_paths::ProtectedConfig config;
  if (auto exe = zorvik_core::platform::current_executable(); exe && exe->has_parent_path()) {
    config.exe_dir = path_to_string(exe->parent_path());
  }
  config.config_dir = path_to_string(paths::config_dir());
  config.data_dir = path_to_string(paths::data_dir());
  config.cert_dir = path_to_string(paths::certs_dir());

  config.extra_paths.push_back(path_to_string(paths::slots_root()));
  config.extra_paths.push_back(path_to_string(paths::tmp_dir()));
  config.extra_paths.push_back(path_to_string(paths::resolve_root() / "bundled-nodes"));
  if (auto home = zorvik::env_text("HOME")) config.extra_paths.push_back(*home + "/Library/LaunchAgents");
  if (!zorvik_core::managed_config::is_managed_runtime()) {
    if (auto extra = zorvik::env_text("ZORVIK_PROTECTED_PATHS_EXTRA")) {
      for (auto& item : split_extra(*extra)) config.extra_paths.push_back(std::move(item));
    }
  }
  return config;
}

zorvik::Status check_dest(const std::filesystem::path& dest) {
  const std::string shown = path_to_string(dest);
  if (!zorvik::is_valid_utf8(dest.native())) {
    return zorvik::fail("destination " + shown + " is not valid UTF-8");
  }
  const auto protected_paths =
      zorvik_agent::artifact::protected_paths::ProtectedPaths::from_config(agent_protected_config());
  if (protected_paths.check_write_target(dest.native())) {
    return zorvik::fail("destination " + shown + " resolves inside a protected path \u2014 refusing to write");
  }
  return {};
}

}  // namespace zorvik_agent::artifact
