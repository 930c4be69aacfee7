// The runtime files that name the worker programs to the shell, agents and
// share plug-ins. The programs ship in the Resources folder of the app
// bundle the helper lives in, so the files follow the bundle when it moves;
// they are rewritten only when their bytes would change.
#include <nlohmann/json.hpp>

#include <utility>

#include "install/install_layout.hpp"
#include "protocol/json_text.hpp"
#include "session/consent_requests.hpp"
#include "session/environment.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

// Far above any runtime file the helper writes; a larger file differs.
constexpr std::size_t kRuntimeFileLimit = 65536;

// <bundle>/Contents/Resources, from the helper at <bundle>/Contents/Helpers/<helper>;
// nothing when the helper's path is not absolute.
std::optional<fs::path> resourcesFolder(const LumbraEnvironment& env) {
  const fs::path helper = fs::path(env.helperPath).lexically_normal();
  if (!helper.is_absolute() || !helper.has_filename()) return std::nullopt;
  return helper.parent_path().parent_path() / "Resources";
}

// Writes {"binding_id", "schema": 1} and the named program paths to
// `descriptor` when every program exists and the bytes differ.
void writeRuntime(const LumbraEnvironment& env, const std::string& bindingId, const fs::path& descriptor,
                  const std::vector<std::pair<const char*, std::string_view>>& programs) {
  if (!validBinding(bindingId)) return;
  const auto resources = resourcesFolder(env);
  if (!resources) return;
  nlohmann::json record{{"schema", 1}, {"binding_id", bindingId}};
  for (const auto& [key, name] : programs) {
    const std::string path = (*resources / name).string();
    if (!env.fileExists(path)) return;
    record[key] = path;
  }
  // Text that does not encode throws out of here as an error without a
  // failure code: the command ends as an internal failure.
  const std::string bytes = fileJson(record);
  if (boundedFile(descriptor, kRuntimeFileLimit) == bytes) return;
  InstallLayout::writeSecret(descriptor, bytes);
}

}  // namespace

void InstallLayout::prepareWorker(const LumbraEnvironment& env, const std::string& bindingId, std::string_view name,
                                  const fs::path& descriptor) const {
  writeRuntime(env, bindingId, descriptor, {{"worker_path", name}});
}

void InstallLayout::prepareShellWorker(const LumbraEnvironment& env, const std::string& bindingId) const {
  prepareWorker(env, bindingId, "lumbra-shell-worker", config("lumbra-shell-runtime.json"));
}

void InstallLayout::prepareAgentsWorker(const LumbraEnvironment& env, const std::string& bindingId) const {
  prepareWorker(env, bindingId, "lumbra-agents-worker", config("lumbra-agents-runtime.json"));
}

void InstallLayout::prepareShareWorker(const LumbraEnvironment& env, const std::string& bindingId) const {
  writeRuntime(env, bindingId, config("lumbra-share-runtime.json"),
               {{"worker_path", "lumbra-share-worker"}, {"croc_path", "croc"}});
}

}  // namespace zorvik::lumbra
