#include "install/runtime_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/fs.hpp"
#include "install/agent_version.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/profile_upkeep.hpp"
#include "install/read_policy.hpp"
#include "install/release_artifacts.hpp"
#include "install/runtime_slots.hpp"
#include "install/state_seed.hpp"
#include "session/app_location.hpp"
#include "session/consent_requests.hpp"
#include "session/environment.hpp"
#include "support/architecture.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

constexpr double kValidationTimeout = 20.0;
// The profile and the device key are small; anything larger is not ours.
constexpr std::size_t kMaterialLimit = 1048576;

const char* const kCannotValidate = "The agent could not be validated. It was not started.";

[[noreturn]] void fail(const char* code, const char* message, bool unknownOutcome = false) {
  throw LumbraFailure(code, message, false, unknownOutcome);
}

// The stand-in tools of the bundle's Contents/libexec/zorvik, copied to
// slots/libexec/zorvik, where an agent in either slot finds them from its
// own folder (<bin>/../libexec/zorvik). Only regular files are taken, never
// through a link, each copy checked against its source's size and digest.
// A tool already there is left when it is an owned regular file; anything
// else there is refused. A bundle without the folder has nothing to place.
void placeStandIns(const LumbraEnvironment& env, const InstallLayout& layout) {
  const auto bundle = ownAppBundle(env.helperPath);
  if (!bundle) return;
  const fs::path source = fs::path(*bundle) / "Contents" / "libexec" / "zorvik";
  struct stat folder {};
  if (::lstat(source.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return;
  UniqueFd listing(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!listing.valid()) throw std::system_error(errno, std::generic_category(), "list the bundled tools");
  const std::vector<std::string> names = folderNames(listing.get(), "list the bundled tools");

  const fs::path target = layout.root() / "slots" / "libexec" / "zorvik";
  ensureDirectory(target.parent_path());
  ensureDirectory(target);
  for (const auto& name : names) {
    const fs::path from = source / name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const fs::path to = target / name;
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0) {
      if (!S_ISREG(there.st_mode) || there.st_uid != ::geteuid())
        fail("UNSAFE_PATH", "A placed stand-in tool is not an owned file. It was not replaced.");
      continue;
    }
    release_copy::streamCopyNoFollow(from, to, static_cast<std::int64_t>(st.st_size), sha256File(from), 0755);
  }
}

// Reads a file the validation must leave as it is.
std::string readMaterial(const fs::path& path) {
  auto bytes = readSecretFile(path, kMaterialLimit);
  if (!bytes) throw std::system_error(EFBIG, std::generic_category(), "read " + path.filename().string());
  return *bytes;
}

}  // namespace

void requireArchitecture(const std::string& path, const std::string& architecture) {
  const auto architectures = machArchitectures(fs::path(path));
  if (!architectures || !architectures->contains(architecture))
    fail("ARCH_MISMATCH", "The agent binary's CPU architecture does not match this Mac. It was not started.");
}

void placeBundledRuntime(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state) {
  const auto pair = bundledInitialPair(env, true);
  if (!pair) fail("MANIFEST_REJECTED", "The bundled agent and launcher are missing. Nothing was installed.");
  ensureRuntimeProfile(env, layout);
  boundaryLegacyAgent(env, layout, state);
  prepareNative(layout, state);

  const fs::path slots = layout.root() / "slots";
  if (!fileExists(slots / "a" / "zorvik-agent"))
    copyVerifiedBinary(pair->agentPath, slots / "a" / "zorvik-agent", pair->agent, env.architecture);
  if (!fileExists(slots / "zorvik-launcher"))
    copyVerifiedBinary(pair->launcherPath, slots / "zorvik-launcher", pair->launcher, env.architecture);
  placeStandIns(env, layout);
  seedStateDatabase(layout);
  ensureCurrentSlot(layout);

  const std::string agent = requireSelectedAgent(layout);
  if (legacyBlocksExecution(layout, agent))
    fail("MIGRATION_UNKNOWN", "The slot matches the legacy agent. It was not started.", true);
  const std::string launcher = requireLauncher(layout);
  requireArchitecture(agent, env.architecture);
  requireArchitecture(launcher, env.architecture);

  state.agentDigest = sha256File(agent);
  layout.writeState(state);
  validateIsolated(env, layout, agent);
}

void prepareNative(const InstallLayout& layout, const InstallState& state) {
  if (!state.bindingId || !validBinding(*state.bindingId))
    fail("PROFILE_TAMPERED", "The read policy has no binding. The agent was not started.");
  const fs::path& root = layout.root();
  for (const fs::path& folder : {root / "scratch", root / "logs", root / "slots" / "a", root / "slots" / "b"})
    ensureDirectory(folder);
  ensureLayoutMarker(layout);

  // The folder list carries no scope; only the broad scopes are written.
  std::optional<std::string> scope;
  if (state.fileScope == "home" || state.fileScope == "disk") scope = state.fileScope;
  writeReadPolicy(layout, *state.bindingId, state.approvedRoots, scope);
  const auto written = readSecretFile(root / "config" / "lumbra-read-policy.json", kMaterialLimit);
  assertReadPolicy(written.value_or(""), *state.bindingId, state.approvedRoots, scope);
}

void ensureLayoutMarker(const InstallLayout& layout) {
  const fs::path marker = layout.root() / ".layout_v2";
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) {
    writeAtomic(marker, "", 0600);
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    fail("UNSAFE_PATH", "The layout marker is not an owned file. The agent was not started.");
}

void ensureCurrentSlot(const InstallLayout& layout) {
  const fs::path slots = layout.root() / "slots";
  if (fileExists(slots / "current")) {
    requireSelectedAgent(layout);
    return;
  }
  if (fileExists(slots / "current_slot"))
    fail("UNSAFE_PATH", "A slot marker exists without the current link. It was not replaced.");
  if (::symlink("a", (slots / "current").c_str()) != 0)
    fail("UNSAFE_PATH", "The current slot could not be created. The agent was not started.");
  writeAtomic(slots / "current_slot", "a\n", 0600);
}

AgentLaunch agentLaunchArguments(const InstallLayout& layout) {
  const std::string launcher = requireLauncher(layout);
  requireSelectedAgent(layout);
  const fs::path& root = layout.root();
  return AgentLaunch{
      launcher,
      {launcher, "--client", (root / "config" / "profile.yaml").string()},
      {{"ZORVIK_LOG_FILE", (root / "logs" / "zorvik-agent.log").string()}, {"ZORVIK_ROOT", root.string()}},
      (root / "scratch").string()};
}

void validateIsolated(const LumbraEnvironment& env, const InstallLayout& layout, const std::string& agentPath) {
  const fs::path profile = layout.root() / "config" / "profile.yaml";
  const fs::path key = layout.root() / "certs" / "device.key";
  const std::string profileBefore = readMaterial(profile);
  const std::string keyBefore = readMaterial(key);

  const auto scratch = makeVersionScratch();
  if (!scratch) fail("VALIDATION_FAILED", kCannotValidate);
  try {
    const auto environment = isolatedScratchEnvironment(env, *scratch);
    if (!environment) fail("VALIDATION_FAILED", kCannotValidate);
    const auto out =
        env.run(agentPath, {"--validate", "--client", profile.string()}, *environment, kValidationTimeout, *scratch);
    if (out.timedOut || out.status != 0) fail("VALIDATION_FAILED", "The agent failed validation. It was not started.");
    if (readMaterial(profile) != profileBefore || readMaterial(key) != keyBefore)
      fail("PROFILE_TAMPERED", "Validation changed the profile or credentials. The agent was not started.");
  } catch (...) {
    removeScratch(*scratch);
    throw;
  }
  removeScratch(*scratch);
}

}  // namespace zorvik::lumbra
