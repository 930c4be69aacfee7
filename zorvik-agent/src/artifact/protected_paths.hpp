#pragma once
// Folders that nothing the agent places may land in, and the test of a write
// target against them. The target is resolved through the file system as far
// as it exists, so a link inside it that leads into a protected folder is
// caught. Nothing is cached: a list is made for one check and dropped.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik_agent::artifact::protected_paths {

// What is protected, as path texts. An absent directory and an empty text
// protect nothing.
struct ProtectedConfig {
  std::vector<std::string> extra_paths;
  std::optional<std::string> exe_dir;
  std::optional<std::string> config_dir;
  std::optional<std::string> data_dir;
  std::optional<std::string> cert_dir;
};

class ProtectedPaths {
 public:
  // The four directories (executable, configuration, data, certificates), then
  // the extra paths. Relative texts are taken from the working directory;
  // entries that exist are kept in canonical form, the others as written.
  // Duplicates remain. Never fails.
  static ProtectedPaths from_config(const ProtectedConfig& config);

  // True when `target` lies inside a protected path, or cannot be resolved at
  // all (an empty target, a relative one whose first component is missing):
  // true means refuse.
  bool check_write_target(std::string_view target) const;

  const std::vector<std::filesystem::path>& paths() const { return paths_; }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace zorvik_agent::artifact::protected_paths
