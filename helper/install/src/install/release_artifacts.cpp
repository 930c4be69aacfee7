#include "install/release_artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "install/approved_folders.hpp"
#include "install/install_layout.hpp"
#include "session/app_location.hpp"
#include "session/environment.hpp"
#include "support/architecture.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/version.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReceiptLimit = 131072;
constexpr std::size_t kCopyBuffer = 1048576;
constexpr std::int64_t kArchiveLimit = 536870912;
constexpr double kArchiveTimeout = 120.0;

const char* const kReceiptRejected = "The bundled release receipt was rejected. Nothing was installed.";
const char* const kAgentRejected = "The bundled agent was rejected. Nothing was installed.";
const char* const kNotForThisMac = "The bundled agent is not for this Mac. Nothing was installed.";
const char* const kCannotStage = "Could not stage the bundled agent. Nothing was installed.";
const char* const kSizeMismatch = "The bundled agent size did not match the signed receipt. Nothing was installed.";
const char* const kDigestMismatch = "The bundled agent digest did not match the signed receipt. Nothing was installed.";

[[noreturn]] void fail(const char* code, const char* message) {
  throw LumbraFailure(code, message);
}

// The link's own status; none when it cannot be taken.
std::optional<struct stat> linkStatus(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The receipt: a regular file (not a link) of 1 to `maxBytes` bytes.
std::string readNoFollow(const fs::path& path, std::size_t maxBytes) {
  auto bytes = boundedFile(path, maxBytes);
  if (!bytes || bytes->empty()) fail("MANIFEST_REJECTED", kReceiptRejected);
  return *bytes;
}

void requireLocalArtifact(const fs::path& path, const ReleaseArtifact& artifact, const std::string& architecture) {
  auto st = linkStatus(path);
  if (!st || !S_ISREG(st->st_mode)) fail("MANIFEST_REJECTED", kAgentRejected);
  if (static_cast<std::int64_t>(st->st_size) != artifact.size) fail("SIZE_MISMATCH", kSizeMismatch);
  if (sha256File(path) != artifact.sha256) fail("DIGEST_MISMATCH", kDigestMismatch);
  auto architectures = machArchitectures(path);
  if (!architectures || !architectures->contains(architecture))
    fail("ARCH_MISMATCH", "The agent binary's CPU architecture does not match this Mac. It was not started.");
  if (artifact.arch != architecture) fail("ARCH_MISMATCH", kNotForThisMac);
}

// Removes `path`, ignoring a failure to.
void removeQuietly(const fs::path& path) {
  try {
    if (linkStatus(path)) removeRelativeTree(path);
  } catch (const LumbraFailure&) {
  }
}

}  // namespace

std::optional<BundledResources> bundledResourceURLs(const std::string& helperPath) {
  const auto resources = bundledResourcesFolder(helperPath);
  if (!resources) return std::nullopt;
  return BundledResources{*resources + "/initial-release.json", *resources + "/zorvik-agent",
                          *resources + "/zorvik-launcher"};
}

std::optional<BundledPair> bundledInitialPair(const LumbraEnvironment& env, bool checkFiles) {
  auto resources = bundledResourceURLs(env.helperPath);
  if (!resources) return std::nullopt;
  auto st = linkStatus(resources->receipt);
  if (!st) return std::nullopt;
  if (!S_ISREG(st->st_mode)) fail("MANIFEST_REJECTED", kReceiptRejected);
  const std::string receipt = readNoFollow(resources->receipt, kReceiptLimit);
  const ReleaseVerifier verifier = env.verifier();
  const ParsedRelease release = verifier.verifiedRelease(receipt, env.now());

  std::vector<const ReleaseArtifact*> agents;
  std::vector<const ReleaseArtifact*> launchers;
  std::size_t mine = 0;
  for (const auto& artifact : release.artifacts) {
    if (artifact.arch != env.architecture) continue;
    ++mine;
    if (artifact.component == "zorvik-agent") agents.push_back(&artifact);
    if (artifact.component == "zorvik-launcher") launchers.push_back(&artifact);
  }
  if (mine == 0) fail("ARCH_MISMATCH", kNotForThisMac);
  if (mine != 2 || agents.size() != 1 || launchers.size() != 1) fail("MANIFEST_REJECTED", kReceiptRejected);

  const auto own = LumbraVersion::parse(ReleaseTrust::helperVersion);
  for (const ReleaseArtifact* record : {agents.front(), launchers.front()}) {
    auto minimum = LumbraVersion::parse(record->minHelperVersion);
    if (!minimum || !own || *own < *minimum)
      fail("UPDATE_UNAVAILABLE", "This helper is older than the bundled runtime requires. Nothing was installed.");
  }
  BundledPair pair{*agents.front(), *launchers.front(), resources->agent, resources->launcher};
  if (checkFiles) {
    requireLocalArtifact(pair.agentPath, pair.agent, env.architecture);
    requireLocalArtifact(pair.launcherPath, pair.launcher, env.architecture);
  }
  return pair;
}

namespace release_copy {

void streamCopyNoFollow(const fs::path& from, const fs::path& to, std::int64_t expectedSize,
                        const std::string& expectedSHA256, std::uint16_t mode) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.valid()) fail("MANIFEST_REJECTED", kAgentRejected);
  UniqueFd destination(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!destination.valid()) fail("UNSAFE_PATH", kCannotStage);
  try {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) fail("UNSAFE_PATH", kCannotStage);
    std::vector<char> buffer(kCopyBuffer);
    std::int64_t total = 0;
    for (;;) {
      ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("MANIFEST_REJECTED", kAgentRejected);
      if (n == 0) break;
      total += n;
      if (total > expectedSize) fail("SIZE_MISMATCH", kSizeMismatch);
      EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(n));
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(destination.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fail("UNSAFE_PATH", kCannotStage);
        done += w;
      }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(sha.get(), digest, &length) != 1) fail("UNSAFE_PATH", kCannotStage);
    if (total < expectedSize ||
        hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length)) != expectedSHA256)
      fail("DIGEST_MISMATCH", kDigestMismatch);
    if (::fchmod(destination.get(), mode) != 0 || ::fsync(destination.get()) != 0) fail("UNSAFE_PATH", kCannotStage);
  } catch (...) {
    destination.reset();
    ::unlink(to.c_str());
    throw;
  }
  destination.reset();
}

}  // namespace release_copy

void copyVerifiedBinary(const fs::path& from, const fs::path& to, const ReleaseArtifact& artifact,
                        const std::string& architecture) {
  requireLocalArtifact(from, artifact, architecture);
  const fs::path folder = to.parent_path();
  if (!linkStatus(folder)) {
    if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0)
      fail("UNSAFE_PATH", "Could not create the install directory. Nothing else was changed.");
  }
  requireDirectory(folder);
  if (linkStatus(to)) fail("UPDATE_FAILED", "An installed runtime file already exists. It was not overwritten.");
  release_copy::streamCopyNoFollow(from, to, artifact.size, artifact.sha256, 0755);
}

fs::path stageAppZip(const LumbraEnvironment& env, const InstallLayout& layout, const ReleaseArtifact& artifact) {
  if (artifact.component != "zorvik-lumbra-app")
    fail("MANIFEST_REJECTED", "Release metadata was rejected. Nothing was changed.");
  const fs::path destination = layout.root() / "staging" / kStagedAppArchive;
  if (linkStatus(destination)) removeRelativeTree(destination);
  try {
    try {
      env.resources->download(artifact.url, destination, kArchiveLimit, kArchiveTimeout);
    } catch (const LumbraFailure& failure) {
      auto alternate = ReleaseLimits::otherHost(artifact.url);
      if (failure.code != "NETWORK" || !alternate) throw;
      removeQuietly(destination);
      env.resources->download(*alternate, destination, kArchiveLimit, kArchiveTimeout);
    }
  } catch (...) {
    removeQuietly(destination);
    throw;
  }
  const struct stat st = fileStat(destination);
  if (!S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_size) != artifact.size) {
    removeQuietly(destination);
    fail("SIZE_MISMATCH", "The download size did not match the signed manifest. The installed app was not changed.");
  }
  if (sha256File(destination) != artifact.sha256) {
    removeQuietly(destination);
    fail("DIGEST_MISMATCH",
         "The download digest did not match the signed manifest. The installed app was not changed.");
  }
  return destination;
}

}  // namespace zorvik::lumbra
