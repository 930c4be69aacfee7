#include "ota/profile_update/config_updater.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "common/file_digest.hpp"
#include "common/fs.hpp"
#include "config/profile.hpp"
#include "ota/download/fetch.hpp"
#include "artifact/trust_gate.hpp"

namespace zorvik_agent::ota::config {

namespace fs = std::filesystem;
using zorvik::Error;
using zorvik::Result;
using zorvik::Status;

namespace {

fs::path with_extension(const fs::path& profile, std::string_view extension) {
  fs::path out = profile;
  out.replace_extension(extension);
  return out;
}

process::ExecOutcome refusal(std::string message) {
  process::ExecOutcome out;
  out.exit_code = 1;
  out.stderr_text = std::move(message);
  return out;
}

// The new file decoded and checked as the agent loads its profile at start:
// read as UTF-8 text, templates filled in from the environment, one YAML
// document, and meant for this platform.
Status validate_new_profile(const fs::path& file) {
  const std::string shown = file.string();
  auto decoded = [&]() -> Result<zorvik_core::Profile> {
    auto bytes = ZV_TRY_CTX(zorvik_core::read_profile_file(file), "read profile " + shown);
    return zorvik_core::Profile::from_file_bytes(bytes, shown);
  }();
  if (!decoded) return zorvik::fail(std::move(decoded.error()).context("new config is not a valid profile"));
  if (auto valid = decoded->validate_platform(); !valid)
    return zorvik::fail(std::move(valid.error()).context("new config failed platform validation"));
  return {};
}

Status copy_over(const fs::path& from, const fs::path& to, std::string context) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return zorvik::fail(
        Error::from_code(fmt::format("copy {} to {}", from.string(), to.string()), ec).context(std::move(context)));
  return {};
}

}  // namespace

fs::path config_backup_path(const fs::path& profile) {
  return with_extension(profile, "yaml.bak");
}
fs::path config_staged_path(const fs::path& profile) {
  return with_extension(profile, "yaml.new");
}

Result<process::ExecOutcome> ConfigUpdater::run_step(const manifest::Step& step,
                                                     const std::optional<fs::path>& artifact_file,
                                                     state::OtaStateStore& store) const {
  if (!artifact_file) return refusal("config step missing verified artifact");
  if (config_path_.empty()) return refusal("config updater not configured (no profile path)");
  if (auto valid = validate_new_profile(*artifact_file); !valid)
    return refusal("config update rejected: " + valid.error().render());

  const manifest::ArtifactBlock* block = nullptr;
  if (step.module && step.module->artifact)
    block = &*step.module->artifact;
  else if (step.artifact)
    block = &*step.artifact;
  if (block == nullptr) return zorvik::fail("config step missing artifact block");

  std::error_code ec;
  const bool have_current = fs::exists(config_path_, ec);
  if (ec)
    return zorvik::fail(Error::from_code("stat " + config_path_.string(), ec)
                            .context("back up current config to " + config_backup_path(config_path_).string()));
  if (have_current) {
    const fs::path backup = config_backup_path(config_path_);
    ZV_TRY(copy_over(config_path_, backup, "back up current config to " + backup.string()));
  }
  const fs::path staged = config_staged_path(config_path_);
  ZV_TRY(copy_over(*artifact_file, staged, "stage new config to " + staged.string()));

  // The staged copy is what goes into place, so it is the file checked.
  const std::string digest = ZV_TRY(zorvik::sha256_file(staged));
  const trust::signing::TrustSet trust = ZV_TRY(artifact::current_trust(*store.trust()));
  ZV_TRY(download::verify_artifact_block(*block, digest, trust));

  fs::rename(staged, config_path_, ec);
  if (ec)
    return zorvik::fail(Error::from_code(fmt::format("rename {} to {}", staged.string(), config_path_.string()), ec)
                            .context("swap config into " + config_path_.string()));
  return process::ExecOutcome{};
}

}  // namespace zorvik_agent::ota::config
