#include "ota/update_modules/module_runner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "artifact/trust_gate.hpp"
#include "common/file_digest.hpp"
#include "common/log.hpp"
#include "common/safe_dirs.hpp"
#include "common/text.hpp"
#include "managed_config/permits.hpp"
#include "ota/download/fetch.hpp"
#include "ota/profile_update/config_updater.hpp"
#include "ota/self_update/agent_updater.hpp"
#include "ota/self_update/slot_store.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::ota::update_modules {

namespace safe_dirs = zorvik::safe_dirs;

namespace fs = std::filesystem;
using manifest::ArtifactBlock;
using manifest::ModuleBlock;
using manifest::Step;
using process::ExecOutcome;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::size_t kCapsFileLimit = 4096;

// Lines of `text` ending in "\n" or "\r\n", the last one without an end too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A signed decimal with an optional sign; none when anything else is there.
template <class T>
std::optional<T> parse_signed(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int32_t state_timeout(std::int32_t timeout_secs) {
  return timeout_secs > 1 ? timeout_secs : 1;
}

// The module's artefact block: its own, else the step's.
const ArtifactBlock* module_block_of(const Step& step, const ModuleBlock& module) {
  if (module.artifact) return &*module.artifact;
  if (step.artifact) return &*step.artifact;
  return nullptr;
}

std::string version_text(std::int32_t version) {
  return std::to_string(version);
}

// Every name of an external module step that ends up in a path.
Status check_external_names(std::string_view deployment_id, const Step& step, const ModuleBlock& module) {
  if (auto st = require_safe_component("deployment id", deployment_id); !st) return st;
  if (auto st = require_safe_component("step id", step.step_id); !st) return st;
  if (auto st = require_safe_component("module name", module.name); !st) return st;
  if (!module.system) {
    if (const ArtifactBlock* block = module_block_of(step, module)) {
      if (auto st = require_safe_component("module file name", block->file_name); !st) return st;
    }
  }
  if (step.artifacts) {
    for (const auto& payload : *step.artifacts) {
      if (auto st = require_safe_component("artifact file name", payload.file_name); !st) return st;
    }
  }
  return {};
}

}  // namespace

// ---- free functions ---------------------------------------------------------------------

std::string capabilities_json(const ModuleCapabilities& caps) {
  return fmt::format(R"({{"abi":{},"rollback":{},"verify":{}}})", caps.abi, caps.rollback, caps.verify);
}

Result<ModuleCapabilities> capabilities_from_json(std::string_view text) {
  auto json = ZV_TRY_CTX(zorvik::parse_json_strict(text), "parse caps");
  if (!json.is_object()) return zorvik::fail("caps is not a JSON object");
  ModuleCapabilities caps;
  const auto abi = json.find("abi");
  if (abi == json.end() || !abi->is_number_integer()) return zorvik::fail("caps: abi missing or not an integer");
  const auto abi_value = abi->get<std::int64_t>();
  if (abi_value < std::numeric_limits<std::int32_t>::min() || abi_value > std::numeric_limits<std::int32_t>::max()) {
    return zorvik::fail("caps: abi out of range");
  }
  caps.abi = static_cast<std::int32_t>(abi_value);
  for (auto [key, slot] : {std::pair{"rollback", &caps.rollback}, std::pair{"verify", &caps.verify}}) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_boolean())
      return zorvik::fail(fmt::format("caps: {} missing or not a boolean", key));
    *slot = it->get<bool>();
  }
  return caps;
}

Result<ModuleCapabilities> parse_capabilities(std::string_view text) {
  ModuleCapabilities caps;
  bool have_abi = false;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = zorvik::trim(raw);
    if (line.starts_with("abi=")) {
      const auto abi = parse_signed<std::int32_t>(zorvik::trim(line.substr(4)));
      if (!abi) return zorvik::fail("parse abi");
      caps.abi = *abi;
      have_abi = true;
    } else if (line.starts_with("rollback=")) {
      caps.rollback = zorvik::ascii_iequal(zorvik::trim(line.substr(9)), "yes");
    } else if (line.starts_with("verify=")) {
      caps.verify = zorvik::ascii_iequal(zorvik::trim(line.substr(7)), "yes");
    }
  }
  if (!have_abi) return zorvik::fail("Supports missing abi= line");
  if (caps.abi > kMaxModuleAbi) {
    return zorvik::fail(fmt::format("unsupported module abi {} (max {})", caps.abi, kMaxModuleAbi));
  }
  return caps;
}

ExecOutcome failed_outcome(std::string message) {
  ExecOutcome out;
  out.exit_code = 1;
  out.stderr_text = std::move(message);
  return out;
}

std::string ring_tail(std::string_view text) {
  if (text.size() <= kStateStderrLimit) return std::string(text);
  std::size_t start = text.size() - kStateStderrLimit;
  // Move the cut forward past every byte from which the rest is not valid
  // UTF-8: a sequence cut at the front, or a malformed one further on.
  for (std::size_t p = start; p < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = zorvik::utf8_seq(text, p, cp);
    if (n == 0) {
      start = p + 1;
      ++p;
    } else {
      p += n;
    }
  }
  return std::string(text.substr(start));
}

Result<std::string> sha256_file(const fs::path& path) {
  auto digest = zorvik::sha256_file(path);
  if (!digest && !digest.error().message().starts_with("open ")) {
    return std::unexpected(std::move(digest.error()).context("hash file"));
  }
  return digest;
}

std::string format_args(const std::optional<std::map<std::string, zorvik::Json>>& args) {
  if (!args) return {};
  std::vector<std::string> lines;
  lines.reserve(args->size());
  for (const auto& [key, value] : *args) {
    lines.push_back(key + "=" + (value.is_string() ? value.get<std::string>() : value.dump()));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string format_meta(std::string_view deployment_id, std::string_view step_id, std::int32_t attempt,
                        std::int32_t abi) {
  return fmt::format("deployment_id={}\nstep_id={}\ncomponent=\nattempt={}\nabi={}\n", deployment_id, step_id, attempt,
                     abi);
}

std::uint64_t parse_module_cache_limit(std::optional<std::string_view> text) {
  if (!text) return kDefaultModuleCacheMax;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultModuleCacheMax;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return kDefaultModuleCacheMax;
  return value;
}

std::uint64_t module_cache_limit() {
  if (zorvik_core::managed_config::is_managed_runtime()) return kDefaultModuleCacheMax;
  const auto text = zorvik::env_text("OTA_MODULE_CACHE_MAX");
  return parse_module_cache_limit(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

Status require_safe_component(std::string_view what, std::string_view text) {
  if (is_safe_component(text)) return {};
  return zorvik::fail(fmt::format("{} {} is not a safe path component (one name of A-Z a-z 0-9 . _ -, not . or ..)",
                                  what, zorvik::quoted(text)));
}

// ---- ModuleRunner -----------------------------------------------------------------------

Result<fs::path> ModuleRunner::workdir_path(std::string_view deployment_id, std::string_view step_id) const {
  ZV_TRY(require_safe_component("deployment id", deployment_id));
  ZV_TRY(require_safe_component("step id", step_id));
  return root_dir / "ota" / std::string(deployment_id) / std::string(step_id);
}

Result<fs::path> ModuleRunner::resolve_system_binary(std::string_view name) const {
  ZV_TRY(require_safe_component("module name", name));
  for (const fs::path& candidate :
       {system_modules_dir / "modules" / std::string(name), system_modules_dir / std::string(name)}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return zorvik::fail(fmt::format("system module {} not found in {}", name, system_modules_dir.string()));
}

namespace {

// Removes a cached binary, but only where the cache keeps it: a stored path
// that points anywhere else is left alone.
void remove_cached_file(const fs::path& root_dir, const ModuleBlock& module, std::string_view stored_path) {
  const fs::path path(stored_path);
  const fs::path expected_dir = root_dir / "modules" / module.name / version_text(module.version);
  const std::string file = path.filename().string();
  if (path.parent_path() != expected_dir || !is_safe_component(file) || !is_safe_component(module.name)) {
    zorvik::log::warn("ota::modules", "module cache: not removing a file outside the cache",
                      {{"name", module.name}, {"path", std::string(stored_path)}});
    return;
  }
  auto dir = safe_dirs::open_under(root_dir, {"modules", module.name, version_text(module.version)}, false);
  if (dir) (void)safe_dirs::unlink_at(dir->get(), file);
}

void drop_cache_entry(state::OtaStateStore& store, const fs::path& root_dir, const ModuleBlock& module,
                      const std::optional<std::string_view> stored_path) {
  if (stored_path) remove_cached_file(root_dir, module, *stored_path);
  (void)store.delete_module_cache_entry(module.name, module.version);
}

}  // namespace

Result<CacheLookup> ModuleRunner::try_cache_hit(const ModuleBlock& module, const ArtifactBlock& block,
                                                const trust::signing::TrustSet& trust) const {
  auto row = ZV_TRY(store->get_module_cache_entry(module.name, module.version));
  if (!row) return CacheLookup{};
  const fs::path path(row->path);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
    drop_cache_entry(*store, root_dir, module, std::nullopt);
    return CacheLookup{};
  }
  const std::string digest = ZV_TRY(sha256_file(path));
  if (zorvik::hex_lower(digest) != zorvik::ascii_lower(row->sha256)) {
    drop_cache_entry(*store, root_dir, module, row->path);
    return CacheLookup{};
  }
  if (auto verified = download::verify_cached_artifact_file(block, digest, trust, path); !verified) {
    zorvik::log::warn("ota::modules", "module cache: cached binary no longer verifies",
                      {{"name", module.name}, {"error", verified.error().render()}});
    drop_cache_entry(*store, root_dir, module, row->path);
    return CacheLookup{};
  }
  ZV_TRY(store->touch_module_cache_entry(module.name, module.version));
  return CacheLookup{path};
}

Result<fs::path> ModuleRunner::resolve_cached_binary(const ModuleBlock& module,
                                                     const trust::signing::TrustSet& trust) const {
  if (module.system) return resolve_system_binary(module.name);
  if (!module.artifact) return zorvik::fail(fmt::format("module {} missing artifact", module.name));
  ZV_TRY(require_safe_component("module name", module.name));
  auto hit = ZV_TRY(try_cache_hit(module, *module.artifact, trust));
  if (!hit) return zorvik::fail(fmt::format("module {}@{} not in cache", module.name, module.version));
  return *hit;
}

Status ModuleRunner::evict_cache_if_needed(std::optional<state::ModuleKey> keep) const {
  const std::uint64_t limit = module_cache_limit();
  const std::int64_t stored_total = ZV_TRY(store->module_cache_total_bytes());
  std::uint64_t total = stored_total > 0 ? static_cast<std::uint64_t>(stored_total) : 0;
  if (total <= limit) return {};
  const auto rows = ZV_TRY(store->list_module_cache_lru());
  for (const auto& lru : rows) {
    if (total <= limit) break;
    if (keep && keep->name == lru.name && keep->version == lru.version) continue;
    if (ZV_TRY(store->is_module_version_pinned(lru.name, lru.version))) continue;
    ModuleBlock module;
    module.name = lru.name;
    module.version = lru.version;
    if (auto row = store->get_module_cache_entry(lru.name, lru.version); row && *row) {
      remove_cached_file(root_dir, module, (*row)->path);
    }
    ZV_TRY(store->delete_module_cache_entry(lru.name, lru.version));
    const std::uint64_t size = lru.size_bytes > 0 ? static_cast<std::uint64_t>(lru.size_bytes) : 0;
    total = total > size ? total - size : 0;
    zorvik::log::info("ota::modules", "module cache: evicted",
                      {{"name", lru.name}, {"version", version_text(lru.version)}});
  }
  return {};
}

Status ModuleRunner::verify_payloads_at_use(const Step& step, const ModuleBlock& module, const fs::path& binary,
                                            const fs::path& workdir, bool check_payloads) const {
  std::vector<std::pair<const ArtifactBlock*, std::string>> pairs;
  if (!module.system) {
    const ArtifactBlock* block = module_block_of(step, module);
    if (!block) return zorvik::fail(fmt::format("module {} missing artifact block", module.name));
    pairs.emplace_back(block, ZV_TRY(sha256_file(binary)));
  }
  if (check_payloads && step.artifacts) {
    for (const auto& payload : *step.artifacts) {
      ZV_TRY(require_safe_component("artifact file name", payload.file_name));
      pairs.emplace_back(&payload, ZV_TRY(sha256_file(workdir / "artifacts" / payload.file_name)));
    }
  }
  if (pairs.empty()) return {};
  const auto trust = ZV_TRY(artifact::current_trust(*store->trust()));
  for (const auto& [block, digest] : pairs) ZV_TRY(download::verify_artifact_block(*block, digest, trust));
  return {};
}

Status ModuleRunner::save_capabilities(const fs::path& workdir, const ModuleCapabilities& caps) const {
  // The work folder is always <root>/ota/<deployment>/<step>.
  const fs::path rel = workdir.lexically_relative(root_dir);
  std::vector<std::string> parts(rel.begin(), rel.end());
  if (parts.size() != 3 || parts[0] != "ota") return zorvik::fail("write caps: not a work folder: " + workdir.string());
  auto dir = ZV_TRY_CTX(safe_dirs::open_under(root_dir, {parts[0], parts[1], parts[2]}, true), "write caps");
  ZV_TRY_CTX(safe_dirs::write_file_at(dir.get(), "caps", capabilities_json(caps)), "write caps");
  return {};
}

Result<ExecOutcome> ModuleRunner::invoke_state(const fs::path& binary, std::string_view state, const fs::path& workdir,
                                               std::int32_t timeout_secs) const {
  const std::string program = zorvik::is_valid_utf8(binary.native()) ? binary.native() : std::string("module");
  const std::vector<std::string> args{std::string(state), zorvik_core::platform::utf8_lossy(workdir.native())};
  auto out = ZV_TRY(process_runner->exec(program, args, {}, std::chrono::seconds(timeout_secs)));
  out.stderr_text = ring_tail(out.stderr_text);
  return out;
}

Result<ExecOutcome> ModuleRunner::invoke_state_with_progress(const fs::path& binary, const fs::path& workdir,
                                                             std::int32_t timeout_secs) const {
  auto out = ZV_TRY(invoke_state(binary, "Install", workdir, timeout_secs));
  std::int32_t best = 0;
  for (std::string_view raw : split_lines(out.stdout_text)) {
    const std::string_view line = zorvik::trim(raw);
    if (!line.starts_with("PROGRESS")) continue;
    const auto value = parse_signed<std::int64_t>(zorvik::trim(line.substr(8)));
    if (!value) continue;
    best = std::max(best, static_cast<std::int32_t>(std::clamp<std::int64_t>(*value, 0, 100)));
    if (progress && *progress) (*progress)(best);
  }
  return out;
}

void ModuleRunner::cleanup_step(std::string_view deployment_id, const Step& step) const {
  if (!step.module) return;
  const ModuleBlock& module = *step.module;
  auto trust = store->trust()->load_trust_set();
  if (!trust) return;
  auto binary = resolve_cached_binary(module, *trust);
  if (!binary) return;
  auto workdir = workdir_path(deployment_id, step.step_id);
  if (!workdir) return;
  if (!verify_payloads_at_use(step, module, *binary, *workdir, true)) return;
  (void)invoke_state(*binary, "Cleanup", *workdir, kCleanupTimeoutSecs);
  auto dir = safe_dirs::open_under(root_dir, {"ota", deployment_id, step.step_id}, true);
  if (!dir) return;
  (void)safe_dirs::remove_tree_at(dir->get(), "tmp");
  (void)safe_dirs::open_dir_at(dir->get(), "tmp", true);
}

// ---- the step ---------------------------------------------------------------------------

namespace {

// Requests the artefact's URL and fetches it verified into the staging folder.
Result<download::FetchedArtifact> fetch_artifact(const ModuleRunner& runner, const trust::signing::TrustSet& trust,
                                                 std::string_view deployment_id, const Step& step,
                                                 const ArtifactBlock& block, std::int32_t attempt) {
  const std::string url = ZV_TRY(runner.url_client->request_artifact_url(deployment_id, block.artifact_id, step.step_id,
                                                                         static_cast<std::uint32_t>(attempt)));
  return download::download_verified_artifact_for_session(*runner.downloader, *runner.store, trust, runner.staging_dir,
                                                          block, url, runner.allow_insecure_http, std::nullopt);
}

Result<ExecOutcome> run_agent_self_update(const UpdateModuleDeps& deps, std::string_view deployment_id,
                                          std::string_view component_id, const Step& step, std::int32_t attempt) {
  if (!deps.agent_updater) return zorvik::fail("vantrel-agent updater not configured");
  const ModuleRunner& runner = deps.runner;
  const store::TenantStamp tenant = runner.store->tenant_stamp(deps.device_id);
  const auto trust = ZV_TRY(runner.store->trust()->load_trust_set());
  const std::string version = self_update::version_from_step(step);
  std::optional<fs::path> file;
  if (const ArtifactBlock* block = module_block_of(step, *step.module)) {
    auto fetched = ZV_TRY(fetch_artifact(runner, trust, deployment_id, step, *block, attempt));
    ZV_TRY(artifact::current_verified_trust(*runner.store->trust(), *block, fetched.digest));
    file = std::move(fetched.path);
  }
  const self_update::SelfUpdateContext context{std::string(deployment_id), std::string(component_id), step.step_id,
                                               attempt};
  return deps.agent_updater->run_step(step, file, version, tenant, context);
}

Result<ExecOutcome> run_profile_update(const UpdateModuleDeps& deps, std::string_view deployment_id, const Step& step,
                                       std::int32_t attempt) {
  const ModuleRunner& runner = deps.runner;
  const auto trust = ZV_TRY(runner.store->trust()->load_trust_set());
  std::optional<fs::path> file;
  if (const ArtifactBlock* block = module_block_of(step, *step.module)) {
    file = ZV_TRY(fetch_artifact(runner, trust, deployment_id, step, *block, attempt)).path;
  }
  const config::ConfigUpdater updater(deps.config_path ? fs::path(*deps.config_path) : fs::path());
  return updater.run_step(step, file, *runner.store);
}

// Downloads a module that is not cached yet into the cache and pins it for
// this deployment before anything else may be evicted.
Result<fs::path> install_into_cache(const ModuleRunner& runner, const trust::signing::TrustSet& trust,
                                    std::string_view deployment_id, const Step& step, const ModuleBlock& module,
                                    const ArtifactBlock& block, std::int32_t attempt) {
  auto fetched = ZV_TRY(fetch_artifact(runner, trust, deployment_id, step, block, attempt));
  ZV_TRY(artifact::current_verified_trust(*runner.store->trust(), block, fetched.digest));

  const std::uint64_t limit = module_cache_limit();
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(fetched.path, ec);
  if (ec) return std::unexpected(zorvik::Error::from_code("install module to cache", ec));
  if (size > limit) {
    return zorvik::fail(fmt::format("module {}@{} is {} bytes, larger than the module cache limit of {} bytes",
                                    module.name, module.version, size, limit));
  }

  const std::string version = version_text(module.version);
  auto dir = ZV_TRY_CTX(safe_dirs::open_under(runner.root_dir, {"modules", module.name, version}, true),
                        "create module cache dir");
  const std::uint64_t copied =
      ZV_TRY_CTX(safe_dirs::copy_file_into(fetched.path, dir.get(), block.file_name, 0755), "install module to cache");
  const fs::path path = runner.root_dir / "modules" / module.name / version / block.file_name;
  ZV_TRY(runner.store->upsert_module_cache_entry(module.name, module.version,
                                                 zorvik_core::platform::utf8_lossy(path.native()), block.sha256,
                                                 static_cast<std::int64_t>(copied)));
  // Pinned first, and kept by the eviction below as well should the pin
  // fail: the module about to run is never evicted before it runs.
  (void)runner.store->pin_module_version(deployment_id, module.name, module.version);
  ZV_TRY(runner.evict_cache_if_needed(state::ModuleKey{module.name, module.version}));
  return path;
}

// The install role, from the artefacts folder to the Install state.
Result<ExecOutcome> run_install(const ModuleRunner& runner, const trust::signing::TrustSet& download_trust,
                                std::string_view deployment_id, const Step& step, const ModuleBlock& module,
                                const fs::path& binary, const fs::path& workdir, std::int32_t attempt) {
  const std::string_view dep = deployment_id;
  {
    auto artifacts = ZV_TRY_CTX(safe_dirs::open_under(runner.root_dir, {"ota", dep, step.step_id, "artifacts"}, true),
                                "create artifacts dir");
    if (step.artifacts) {
      for (const auto& payload : *step.artifacts) {
        auto fetched = ZV_TRY(fetch_artifact(runner, download_trust, deployment_id, step, payload, attempt));
        const auto trust = ZV_TRY(artifact::current_trust(*runner.store->trust()));
        ZV_TRY(download::verify_artifact_block(payload, fetched.digest, trust));
        ZV_TRY_CTX(safe_dirs::copy_file_into(fetched.path, artifacts.get(), payload.file_name, 0644),
                   "stage artifact into workdir");
      }
    }
  }
  auto dir = ZV_TRY_CTX(safe_dirs::open_under(runner.root_dir, {"ota", dep, step.step_id}, true), "create workdir");
  ZV_TRY_CTX(safe_dirs::open_dir_at(dir.get(), "tmp", true), "create tmp dir");
  ZV_TRY_CTX(safe_dirs::write_file_at(dir.get(), "args", format_args(step.args)), "write args");
  ZV_TRY_CTX(safe_dirs::write_file_at(dir.get(), "meta", format_meta(deployment_id, step.step_id, attempt, module.abi)),
             "write meta");

  ZV_TRY(runner.verify_payloads_at_use(step, module, binary, workdir, true));
  auto supports = ZV_TRY(runner.invoke_state(binary, "Supports", workdir, kSupportsTimeoutSecs));
  if (supports.timed_out || supports.exit_code != 0) return supports;
  auto caps = parse_capabilities(supports.stdout_text);
  if (!caps) return failed_outcome(caps.error().render());
  ZV_TRY(runner.save_capabilities(workdir, *caps));

  ZV_TRY(runner.verify_payloads_at_use(step, module, binary, workdir, true));
  auto install = ZV_TRY(runner.invoke_state_with_progress(binary, workdir, state_timeout(step.timeout_secs)));
  ZV_TRY(runner.verify_payloads_at_use(step, module, binary, workdir, true));
  return install;
}

Result<ExecOutcome> run_external_module(const UpdateModuleDeps& deps, std::string_view deployment_id, const Step& step,
                                        std::int32_t attempt) {
  const ModuleRunner& runner = deps.runner;
  const auto trust = ZV_TRY(runner.store->trust()->load_trust_set());
  if (!step.module) return zorvik::fail("update_module step missing module block");
  const ModuleBlock& module = *step.module;
  ZV_TRY(check_external_names(deployment_id, step, module));

  auto outcome = [&]() -> Result<ExecOutcome> {
    if (module.abi >= 2) {
      return failed_outcome(fmt::format("unsupported module abi {} (max {})", module.abi, kMaxModuleAbi));
    }
    const fs::path workdir = ZV_TRY(runner.workdir_path(deployment_id, step.step_id));
    fs::path binary;
    if (module.system) {
      binary = ZV_TRY(runner.resolve_system_binary(module.name));
    } else {
      const ArtifactBlock* block = module_block_of(step, module);
      if (!block) return zorvik::fail(fmt::format("non-system module {} missing artifact block", module.name));
      auto hit = ZV_TRY(runner.try_cache_hit(module, *block, trust));
      binary = hit ? std::move(*hit)
                   : ZV_TRY(install_into_cache(runner, trust, deployment_id, step, module, *block, attempt));
    }
    (void)runner.store->pin_module_version(deployment_id, module.name, module.version);

    if (step.role == "verify") {
      ZV_TRY(runner.verify_payloads_at_use(step, module, binary, workdir, true));
      return runner.invoke_state(binary, "Verify", workdir, state_timeout(step.timeout_secs));
    }
    return run_install(runner, trust, deployment_id, step, module, binary, workdir, attempt);
  }();
  // Cleanup follows every outcome; a returned error skips it.
  if (outcome) runner.cleanup_step(deployment_id, step);
  return outcome;
}

}  // namespace

Result<ExecOutcome> run_update_module(const UpdateModuleDeps& deps, std::string_view deployment_id,
                                      std::string_view component_id, const Step& step, std::int32_t attempt) {
  if (step.primitive == "update_module" && step.module) {
    if (step.module->name == "vantrel-agent" && step.module->system) {
      return run_agent_self_update(deps, deployment_id, component_id, step, attempt);
    }
    if (step.module->name == "zorvik-config") return run_profile_update(deps, deployment_id, step, attempt);
  }
  return run_external_module(deps, deployment_id, step, attempt);
}

Result<ExecOutcome> run_update_module_rollback(const ModuleRunner& runner, std::string_view deployment_id,
                                               const Step& step) {
  ZV_TRY(runner.store->trust()->load_trust_set());
  if (!step.module) return zorvik::fail("update_module rollback missing module block");
  const ModuleBlock& module = *step.module;
  const fs::path workdir = ZV_TRY(runner.workdir_path(deployment_id, step.step_id));
  fs::path binary;
  if (module.system) {
    binary = ZV_TRY(runner.resolve_system_binary(module.name));
  } else {
    const auto trust = ZV_TRY(runner.store->trust()->load_trust_set());
    binary = ZV_TRY(runner.resolve_cached_binary(module, trust));
  }

  if (auto dir = safe_dirs::open_under(runner.root_dir, {"ota", deployment_id, step.step_id}, false)) {
    if (auto text = safe_dirs::read_file_at(dir->get(), "caps", kCapsFileLimit)) {
      if (auto caps = capabilities_from_json(*text); caps && !caps->rollback) return ExecOutcome{};
    }
  }

  const bool check = !(module.system && module.name == "container");
  ZV_TRY(runner.verify_payloads_at_use(step, module, binary, workdir, check));
  auto outcome = runner.invoke_state(binary, "Rollback", workdir, state_timeout(step.timeout_secs));
  runner.cleanup_step(deployment_id, step);
  return outcome;
}

}  // namespace zorvik_agent::ota::update_modules
