#pragma once
// Update modules: the "update_module" step primitive. A step either goes to
// one of the two built-in modules (the agent's own self-update and the
// profile update) or to an external module program, which is run once per
// protocol state ("Supports", "Install", "Verify", "Rollback", "Cleanup") as
// `<module> <State> <work folder>`.
//
// External modules are either system modules found beside the agent
// executable or modules downloaded under a grant, verified and kept in a
// versioned cache under <root>/modules with pins and least-recently-used
// eviction. Every name that shapes a path (deployment id, step id, module
// name, artefact file name) must be one safe path component, and the work
// folders and the cache are walked from their base without following links.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/safe_dirs.hpp"
#include "ota/download/download.hpp"
#include "ota/manifest/blocks.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/place_file/place_file.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/state/state_store.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::ota::self_update {
class VantrelAgentUpdater;
}

namespace zorvik_agent::ota::update_modules {

// The highest module ABI this agent speaks.
inline constexpr std::int32_t kMaxModuleAbi = 1;
// The module cache limit when OTA_MODULE_CACHE_MAX gives none (512 MiB).
inline constexpr std::uint64_t kDefaultModuleCacheMax = 536870912;
// Standard error kept per state run.
inline constexpr std::size_t kStateStderrLimit = 65536;
inline constexpr std::int32_t kSupportsTimeoutSecs = 60;
inline constexpr std::int32_t kCleanupTimeoutSecs = 120;

// What a module reports in its "Supports" state.
struct ModuleCapabilities {
  std::int32_t abi = 0;
  bool rollback = false;
  bool verify = false;
  bool operator==(const ModuleCapabilities&) const = default;
};

// The `caps` file text: {"abi":1,"rollback":true,"verify":false}.
std::string capabilities_json(const ModuleCapabilities& caps);
// Reads a `caps` file text back; all three keys are required.
zorvik::Result<ModuleCapabilities> capabilities_from_json(std::string_view text);

// The "Supports" output: "abi=", "rollback=" and "verify=" lines (trimmed,
// later lines win). Errors: "parse abi", "Supports missing abi= line",
// "unsupported module abi {abi} (max 1)".
zorvik::Result<ModuleCapabilities> parse_capabilities(std::string_view text);

// A failed run that never started a program: exit code 1, `message` as stderr.
process::ExecOutcome failed_outcome(std::string message);

// At most the last 64 KiB of `text`, starting on a character boundary.
std::string ring_tail(std::string_view text);

// The 32-byte SHA-256 of a file. Errors: "open {path}", "hash file".
zorvik::Result<std::string> sha256_file(const std::filesystem::path& path);

// The `args` file: one "key=value" line per member (strings as their text,
// other values as compact JSON), sorted by the whole line, no final newline.
std::string format_args(const std::optional<std::map<std::string, zorvik::Json>>& args);
// The `meta` file.
std::string format_meta(std::string_view deployment_id, std::string_view step_id, std::int32_t attempt,
                        std::int32_t abi);

// The cache limit from a value of OTA_MODULE_CACHE_MAX: plain unsigned
// decimal with an optional "+"; anything else gives the default.
std::uint64_t parse_module_cache_limit(std::optional<std::string_view> text);
// The limit in force: the default under a managed runtime, else the
// environment's.
std::uint64_t module_cache_limit();

// Whether `text` can name one folder entry: [A-Za-z0-9._-]+, not "." or "..".
using zorvik::safe_dirs::is_safe_component;
// As is_safe_component; the refusal names `what`.
zorvik::Status require_safe_component(std::string_view what, std::string_view text);

// A cached binary, or none on a miss.
using CacheLookup = std::optional<std::filesystem::path>;

// One step's view of the backend: its folders and shared services. Built for
// one call and dropped afterwards.
struct ModuleRunner {
  std::filesystem::path root_dir;            // base of the work folders and the cache
  std::filesystem::path system_modules_dir;  // where system modules are looked up
  std::filesystem::path staging_dir;         // download folder
  std::shared_ptr<download::DataDownloader> downloader;
  std::shared_ptr<process::ProcessRunner> process_runner;
  std::shared_ptr<place_file::ArtifactUrlClient> url_client;
  std::shared_ptr<state::OtaStateStore> store;
  std::shared_ptr<std::function<void(std::int32_t)>> progress;  // install percentage; may be empty
  bool allow_insecure_http = false;

  // <root>/ota/<deployment_id>/<step_id>; refuses unsafe names.
  zorvik::Result<std::filesystem::path> workdir_path(std::string_view deployment_id, std::string_view step_id) const;

  // <system_modules_dir>/modules/<name>, else <system_modules_dir>/<name>.
  zorvik::Result<std::filesystem::path> resolve_system_binary(std::string_view name) const;

  // The cached binary when its row, file, digest and signatures still hold;
  // a stale entry is removed and counts as a miss.
  zorvik::Result<CacheLookup> try_cache_hit(const manifest::ModuleBlock& module, const manifest::ArtifactBlock& block,
                                            const trust::signing::TrustSet& trust) const;

  // A system module, or a module already in the cache; never downloads.
  zorvik::Result<std::filesystem::path> resolve_cached_binary(const manifest::ModuleBlock& module,
                                                              const trust::signing::TrustSet& trust) const;

  // Removes unpinned versions, least recently used first, while the cache
  // is over its limit. `keep` is never removed.
  zorvik::Status evict_cache_if_needed(std::optional<state::ModuleKey> keep = std::nullopt) const;

  // Checks the binary (non-system modules) and, with `check_payloads`, the
  // staged payloads against their blocks and the trust as it stands now.
  zorvik::Status verify_payloads_at_use(const manifest::Step& step, const manifest::ModuleBlock& module,
                                        const std::filesystem::path& binary, const std::filesystem::path& workdir,
                                        bool check_payloads) const;

  zorvik::Status save_capabilities(const std::filesystem::path& workdir, const ModuleCapabilities& caps) const;

  // Runs `<binary> <state> <workdir>`; stderr cut to its last 64 KiB.
  zorvik::Result<process::ExecOutcome> invoke_state(const std::filesystem::path& binary, std::string_view state,
                                                    const std::filesystem::path& workdir,
                                                    std::int32_t timeout_secs) const;

  // The "Install" state; "PROGRESS <n>" lines of its output go to `progress`.
  zorvik::Result<process::ExecOutcome> invoke_state_with_progress(const std::filesystem::path& binary,
                                                                  const std::filesystem::path& workdir,
                                                                  std::int32_t timeout_secs) const;

  // Best effort: runs "Cleanup" and empties the work folder's tmp.
  void cleanup_step(std::string_view deployment_id, const manifest::Step& step) const;
};

// What an update-module step needs beyond the runner.
struct UpdateModuleDeps {
  ModuleRunner runner;
  std::string device_id;                                            // for the tenant stamp of a self-update
  std::optional<std::string> config_path;                           // the profile the configuration module replaces
  std::shared_ptr<self_update::VantrelAgentUpdater> agent_updater;  // none: self-update refused
};

// Runs one "update_module" step: the agent self-update, the profile update
// or an external module. `component_id` is empty outside a watched run.
zorvik::Result<process::ExecOutcome> run_update_module(const UpdateModuleDeps& deps, std::string_view deployment_id,
                                                       std::string_view component_id, const manifest::Step& step,
                                                       std::int32_t attempt);

// Rolls back one "update_module" step: "Rollback" unless the saved `caps`
// say the module cannot, then "Cleanup".
zorvik::Result<process::ExecOutcome> run_update_module_rollback(const ModuleRunner& runner,
                                                                std::string_view deployment_id,
                                                                const manifest::Step& step);

}  // namespace zorvik_agent::ota::update_modules
