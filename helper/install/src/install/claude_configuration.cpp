#include "install/claude_configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "common/fs.hpp"
#include "install/install_layout.hpp"
#include "session/build_settings.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra::ClaudeConnector {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = ".claude.json";
constexpr const char* kLockName = ".claude.json.lock";

constexpr const char* kNotRecognized = "Claude configuration was not recognized. Nothing was configured.";
constexpr const char* kCannotCheck = "Claude configuration could not be checked. Nothing was configured.";
constexpr const char* kPathsChanged = "Configuration paths changed. Nothing was replaced.";
constexpr const char* kStagingFailed = "Configuration staging failed. Nothing was replaced.";

[[noreturn]] void unavailable(const char* message) {
  throw LumbraFailure("HARNESS_CONFIG_UNAVAILABLE", message);
}

[[noreturn]] void changed(const char* message) {
  throw LumbraFailure("HARNESS_PREVIEW_CHANGED", message);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool othersMayWrite(const struct stat& st) {
  return (st.st_mode & 022) != 0;
}

// Test builds only: the process stops itself before the named step, so that
// a test can change the files under it and let it go on.
void pauseAtStep([[maybe_unused]] const LumbraEnvironment& env, [[maybe_unused]] std::string_view step) {
#ifdef ZORVIK_LUMBRA_STOP_STEPS
  if (auto it = env.inheritedEnvironment.find("ZORVIK_LUMBRA_PAUSE_AT");
      it != env.inheritedEnvironment.end() && it->second == step)
    ::raise(SIGSTOP);
#endif
}

// The lock folder while this call holds it: given back on every way out,
// but only while the name still leads to the folder that was made.
class LockHold {
 public:
  LockHold(int dir, const struct stat& made) : dir_(dir), made_(made) {}
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold() {
    struct stat st {};
    if (::fstatat(dir_, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && sameFile(st, made_))
      ::unlinkat(dir_, kLockName, AT_REMOVEDIR);
  }

 private:
  int dir_;
  struct stat made_;
};

// The staging file: closed and its name removed on every way out (after
// the rename the name is gone already).
class Staging {
 public:
  Staging(int dir, std::string name, int fd) : dir_(dir), name_(std::move(name)), fd_(fd) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    fd_.reset();
    ::unlinkat(dir_, name_.c_str(), 0);
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
};

bool writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string stateOf(const nlohmann::json& top) {
  if (const auto projects = top.find("projects"); projects != top.end() && projects->is_object()) {
    for (const auto& project : *projects) {
      if (!project.is_object()) continue;
      const auto servers = project.find("mcpServers");
      if (servers != project.end() && servers->is_object() && servers->contains(kEntryName)) return "conflict";
    }
  }
  const auto servers = top.find("mcpServers");
  if (servers == top.end()) return "not_configured";
  const auto found = servers->find(kEntryName);
  if (found == servers->end()) return "not_configured";
  return recognised(*found) ? "configured" : "conflict";
}

}  // namespace

std::string Configuration::digest() const {
  return sha256Hex(bytes.value_or(std::string()));
}

const std::string& entryURL() {
  return acceptedURLs()[0];
}

const std::array<std::string, 2>& acceptedURLs() {
  static const std::array<std::string, 2> urls{std::string(build::cloudBaseURL()) + "/mcp",
                                               std::string(build::earlierCloudBaseURL()) + "/mcp"};
  return urls;
}

nlohmann::json entry() {
  return {{"type", "http"}, {"url", entryURL()}};
}

bool recognised(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 2 || !value.contains("type") || !value.contains("url")) return false;
  const auto& type = value["type"];
  if (!type.is_string() || type.get_ref<const std::string&>() != "http") return false;
  const auto& url = value["url"];
  const std::string address = url.is_string() ? url.get<std::string>() : std::string();
  for (const auto& accepted : acceptedURLs())
    if (address == accepted) return true;
  return false;
}

std::string readOwned(const fs::path& url, std::size_t maxBytes, std::uint32_t uid) {
  rejectSymlinkComponents(url.string(), false);
  UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) unavailable("The local setup file could not be read. Nothing was configured.");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || st.st_nlink != 1 ||
      othersMayWrite(st) || st.st_size <= 0 || static_cast<std::uintmax_t>(st.st_size) > maxBytes)
    unavailable("The local setup file is unsafe or too large. Nothing was configured.");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n != st.st_size) unavailable("The local setup file changed while reading. Nothing was configured.");
  return bytes;
}

void requireDefaultConfiguration(const LumbraEnvironment& env) {
  if (env.inheritedEnvironment.contains("CLAUDE_CONFIG_DIR"))
    unavailable("Custom Claude configuration requires manual setup. Nothing was configured.");
  const fs::path folder = env.home / ".claude";
  rejectSymlinkComponents(folder.string(), true);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    unavailable(kCannotCheck);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != env.identity.uid || othersMayWrite(st))
    unavailable("The Claude configuration directory is unsafe. Nothing was configured.");
  const fs::path legacy = folder / ".config.json";
  rejectSymlinkComponents(legacy.string(), true);
  if (::lstat(legacy.c_str(), &st) == 0 || errno != ENOENT)
    unavailable("Legacy Claude configuration requires manual setup. Nothing was configured.");
}

Configuration configuration(const fs::path& url, std::uint32_t uid) {
  struct stat st {};
  if (::lstat(url.c_str(), &st) != 0) {
    if (errno == ENOENT) return Configuration{std::nullopt, nlohmann::json::object(), "not_configured"};
    unavailable(kCannotCheck);
  }
  Configuration result;
  result.bytes = readOwned(url, kConfigurationLimit, uid);
  auto parsed = nlohmann::json::parse(*result.bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) unavailable(kNotRecognized);
  if (const auto servers = parsed.find("mcpServers"); servers != parsed.end() && !servers->is_object())
    unavailable(kNotRecognized);
  result.state = stateOf(parsed);
  result.object = std::move(parsed);
  return result;
}

bool preserved(const Configuration& current, const Receipt& receipt, const fs::path& checkpointURL, std::uint32_t uid) {
  if (!receipt.configurationExisted) return true;
  requireSecretFile(checkpointURL);
  const Configuration before = configuration(checkpointURL, uid);
  if (before.digest() != receipt.configurationSHA256) return false;
  nlohmann::json expected = current.object;
  nlohmann::json servers = nlohmann::json::object();
  if (const auto found = expected.find("mcpServers"); found != expected.end() && found->is_object()) servers = *found;
  servers.erase(std::string(kEntryName));
  if (before.object.contains("mcpServers") || !servers.empty())
    expected["mcpServers"] = std::move(servers);
  else
    expected.erase("mcpServers");
  return expected == before.object;
}

void insertOriginal(const LumbraEnvironment& env, const std::string& expected, bool existed, std::string_view bytes,
                    const std::function<void()>& checkpoint) {
  const std::uint32_t uid = env.identity.uid;
  const fs::path file = env.home / kFileName;

  rejectSymlinkComponents(env.home.string(), false);
  UniqueFd dir(::open(env.home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) unavailable("Claude's home directory could not be checked. Nothing was replaced.");
  struct stat dirStat {};
  if (::fstat(dir.get(), &dirStat) != 0 || dirStat.st_uid != uid || othersMayWrite(dirStat))
    unavailable("Claude's home directory is unsafe. Nothing was replaced.");

  // The lock is taken once: a folder already there, even one left behind by
  // a crash, means busy until someone else removes it.
  if (::mkdirat(dir.get(), kLockName, 0700) != 0)
    throw LumbraFailure("HARNESS_CONFIG_BUSY",
                        "Claude configuration is busy or unsafe. This attempt was not repeated.");
  UniqueFd lock(::openat(dir.get(), kLockName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat lockStat {};
  if (!lock.valid() || ::fstat(lock.get(), &lockStat) != 0 || lockStat.st_uid != uid ||
      (lockStat.st_mode & 07777) != 0700)
    unavailable("The configuration lock changed. Nothing was replaced.");
  const LockHold hold(dir.get(), lockStat);

  const Configuration seen = configuration(file, uid);
  if (seen.digest() != expected || seen.bytes.has_value() != existed || seen.state != "not_configured")
    changed("Claude configuration changed during derivation. Nothing was replaced.");
  struct stat fileSeen {};
  if ((::fstatat(dir.get(), kFileName, &fileSeen, AT_SYMLINK_NOFOLLOW) == 0) != existed)
    changed("Claude configuration changed. Nothing was replaced.");

  std::string name = std::string(kFileName) + "." + uuidText() + ".lumbra.tmp";
  const int tmp = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (tmp < 0) unavailable(kStagingFailed);
  const Staging staging(dir.get(), std::move(name), tmp);
  // The new file keeps the staging file's mode: exactly 0600, whatever the umask.
  if (::fchmod(staging.fd(), 0600) != 0 || !writeWhole(staging.fd(), bytes) || ::fsync(staging.fd()) != 0)
    unavailable(kStagingFailed);

  checkpoint();

  rejectSymlinkComponents(file.string(), !existed);
  const Configuration again = configuration(file, uid);
  if (again.digest() != expected || again.bytes.has_value() != existed) changed(kPathsChanged);
  struct stat st {};
  if (::lstat(env.home.c_str(), &st) != 0 || !sameFile(st, dirStat) || st.st_uid != uid || !S_ISDIR(st.st_mode) ||
      othersMayWrite(st))
    changed(kPathsChanged);
  if (::fstatat(dir.get(), kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, lockStat) || st.st_uid != uid ||
      !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700)
    changed(kPathsChanged);
  if (existed && (::fstatat(dir.get(), kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, fileSeen)))
    changed(kPathsChanged);
  if (::futimes(lock.get(), nullptr) != 0) changed(kPathsChanged);

  pauseAtStep(env, "claude-rename");
  // Without an earlier file the name must still be free: a file that
  // appeared since the checks is never replaced.
  const int renamed = existed ? ::renameat(dir.get(), staging.name().c_str(), dir.get(), kFileName)
                              : ::renameat2(dir.get(), staging.name().c_str(), dir.get(), kFileName, RENAME_NOREPLACE);
  if (renamed != 0 || ::fsync(dir.get()) != 0)
    throw LumbraFailure("HARNESS_SETUP_UNKNOWN",
                        "Configuration replacement could not be confirmed. It was not repeated.", false, true);
}

}  // namespace zorvik::lumbra::ClaudeConnector
