#pragma once
// The built-in "zorvik-config" update module: replaces the agent's profile
// file with a deployment's artefact. The new file must be a valid profile for
// this platform; the current one is kept beside it as "<name>.yaml.bak" and
// the new one is staged as "<name>.yaml.new", checked against its signature
// once more and renamed into place. The running agent keeps the profile it
// loaded; the new one takes effect at the next start.

#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::config {

// The profile path with its extension replaced: "profile.yaml" -> "profile.yaml.bak".
std::filesystem::path config_backup_path(const std::filesystem::path& profile);
// "profile.yaml" -> "profile.yaml.new".
std::filesystem::path config_staged_path(const std::filesystem::path& profile);

class ConfigUpdater {
 public:
  // An empty path means the agent has no profile path to replace.
  explicit ConfigUpdater(std::filesystem::path config_path) : config_path_(std::move(config_path)) {}

  const std::filesystem::path& config_path() const { return config_path_; }

  // Swaps `artifact_file` (none when the step has no artefact block) in as
  // the profile. A refusal is an outcome with exit code 1 and the message as
  // stderr; file, trust and signature failures are errors.
  zorvik::Result<process::ExecOutcome> run_step(const manifest::Step& step,
                                                const std::optional<std::filesystem::path>& artifact_file,
                                                state::OtaStateStore& store) const;

 private:
  std::filesystem::path config_path_;
};

}  // namespace zorvik_agent::ota::config
