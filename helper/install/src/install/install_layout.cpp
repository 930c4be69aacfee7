#include "install/install_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/file_lock.hpp"
#include "common/fs.hpp"
#include "install/install_state.hpp"
#include "session/build_settings.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCannotInspect = "An install path could not be inspected.";
constexpr const char* kCannotCreate = "Could not create the install directory. Nothing else was changed.";
constexpr const char* kDirectoryCheck =
    "An install directory failed its ownership or symlink check. Nothing was changed.";
constexpr const char* kUnrecognized = "The install directory has an unrecognized layout. Nothing was deleted.";
constexpr const char* kLockBusy =
    "Another Lumbra status check or setup operation is in progress. Nothing was changed. Check status again shortly.";
constexpr const char* kResetIncomplete =
    "A local reset is incomplete. Enrollment was not started and the agent was not restarted.";
constexpr const char* kProductMarker = ".zorvik-lumbra-product";

// Private files of the install are small; anything larger is not one.
constexpr std::size_t kPrivateFileLimit = 1 << 20;

[[noreturn]] void unsafePath(const char* message) {
  throw LumbraFailure("UNSAFE_PATH", message);
}

uid_t runningUser() {
  return ::geteuid();
}

mode_t permissionBits(const struct stat& st) {
  return st.st_mode & 07777;
}

// lstat; false when nothing is there, a failure for any other error.
bool lstatIfPresent(const fs::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  unsafePath(kCannotInspect);
}

bool existsFollowing(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void makeFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) unsafePath(kCannotCreate);
}

// The names in the folder, "." and ".." left out, in listing order.
std::vector<std::string> listFolder(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "list the install directory");
  return folderNames(fd.get(), "list the install directory");
}

// At most `maxBytes` + 1 bytes from `fd`; a read error is thrown.
std::string readAtMost(int fd, std::size_t maxBytes) {
  std::string out;
  std::vector<char> buffer(65536);
  while (out.size() <= maxBytes) {
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), maxBytes + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read an install file");
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

const std::string& productMarkerText() {
  static const std::string text = std::string(build::bundleIdentifier()) + "\n";
  return text;
}

// The marker's replacement while a helper holding the lock writes it, or
// the one left by a helper killed meanwhile: a name of the helper's own,
// never an unknown one.
bool markerStaging(std::string_view name) {
  return isStagedReplacement(name, kProductMarker);
}

// Staged markers of helpers that are gone. Only called under the lock, so
// no helper is writing one; each is removed as the name itself (unlinkat
// follows no link), and only a regular file of the user's.
void removeStaleMarkerStaging(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  std::vector<std::string> names;
  try {
    names = folderNames(fd.get(), "list the install directory");
  } catch (const std::system_error&) {
    return;
  }
  for (const auto& name : names) {
    struct stat st {};
    if (markerStaging(name) && ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == runningUser())
      (void)::unlinkat(fd.get(), name.c_str(), 0);
  }
}

}  // namespace

namespace LayoutName {

const std::set<std::string, std::less<>>& files() {
  static const std::set<std::string, std::less<>> names{kProductMarker, ".layout_v2"};
  return names;
}

const std::set<std::string, std::less<>>& allowed() {
  static const std::set<std::string, std::less<>> names{
      kProductMarker, ".layout_v2", ".lock", "certs",   "config",        "bin",
      "versions",     "staging",    "data",  "tmp",     "ota",           "slots",
      "dll",          "nodes",      "logs",  "scratch", "bundled-nodes", "bundled-nodes.new"};
  return names;
}

}  // namespace LayoutName

std::string designatedRoot(const fs::path& url, const fs::path& home) {
  const auto given = lexicalPath(url.string());
  const auto expected = lexicalPath((home / kInstallRootPath).string());
  if (!given || !expected)
    unsafePath("The install path is not the Zorvik Lumbra support directory. Nothing was changed.");
  if (*given != *expected)
    unsafePath(
        "A product marker outside the Zorvik Lumbra support directory cannot authorize writes. Nothing was "
        "changed.");
  return *expected;
}

void rejectForbidden(const std::string& path) {
  constexpr const char* kExisting = "Refusing to touch an existing Zorvik installation. Nothing was changed.";
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part == "ZorvikLumbra-alpha" || part == ".zorvik") unsafePath(kExisting);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  constexpr std::string_view kSystemRoot = "/Library/Application Support/zorvik";
  if (path == kSystemRoot || path.starts_with(std::string(kSystemRoot) + "/") || path.starts_with("/Library/"))
    unsafePath(kExisting);
}

void rejectSymlinkComponents(const std::string& path, bool allowMissingLeaf) {
  const auto normal = lexicalPath(path);
  if (!normal) unsafePath("The install path is not absolute. Nothing was changed.");
  std::size_t end = 0;
  while (end < normal->size()) {
    end = normal->find('/', end + 1);
    if (end == std::string::npos) end = normal->size();
    const std::string prefix = normal->substr(0, end);
    if (prefix == "/") break;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (end == normal->size() && allowMissingLeaf && errno == ENOENT) return;
      unsafePath(kCannotInspect);
    }
    if (S_ISLNK(st.st_mode)) unsafePath("Refusing a symlink in the install path. Nothing was changed.");
  }
}

void requireDirectory(const fs::path& path) {
  const struct stat st = fileStat(path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != runningUser() || permissionBits(st) != 0700) unsafePath(kDirectoryCheck);
}

void ensureDirectory(const fs::path& path) {
  if (!existsFollowing(path)) makeFolder(path);
  requireDirectory(path);
}

void requireSecretFile(const fs::path& path) {
  const struct stat st = fileStat(path);
  if (!S_ISREG(st.st_mode) || st.st_uid != runningUser() || permissionBits(st) != 0600)
    throw LumbraFailure("UNSAFE_PERMISSIONS",
                        "A secret file failed its permission check. It was not replaced with weaker permissions.");
}

bool fileExists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> readSecretFile(const fs::path& path, std::size_t maxBytes) {
  requireSecretFile(path);
  // The file may have been swapped since the check: the descriptor is what
  // gets read, so it is checked again, links counted too.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) unsafePath(kCannotInspect);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) unsafePath(kCannotInspect);
  if (!S_ISREG(st.st_mode) || st.st_uid != runningUser() || permissionBits(st) != 0600 || st.st_nlink != 1)
    throw LumbraFailure("UNSAFE_PERMISSIONS",
                        "A secret file failed its permission check. It was not replaced with weaker permissions.");
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return std::nullopt;
  std::string data = readAtMost(fd.get(), maxBytes);
  if (data.size() > maxBytes) return std::nullopt;
  return data;
}

void validateRoot(const std::string& path, bool fresh) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) unsafePath(kCannotInspect);
  if (!S_ISDIR(st.st_mode)) unsafePath("The install path is not a real directory. Nothing was changed.");
  if (st.st_uid != runningUser()) unsafePath("The install directory is not owned by this user. Nothing was changed.");
  if (permissionBits(st) != 0700)
    throw LumbraFailure("UNSAFE_PERMISSIONS",
                        "The install directory permissions are not owner-only. Nothing was changed.");
  if (fresh) return;

  const auto names = listFolder(path);
  for (const auto& name : names)
    if (!LayoutName::allowed().contains(name) && !markerStaging(name))
      throw LumbraFailure("UNRECOGNIZED_LAYOUT", kUnrecognized);
  const fs::path root(path);
  for (const auto& name : names) {
    if (name == ".lock") continue;
    struct stat entry {};
    if (::lstat((root / name).c_str(), &entry) != 0) {
      // The lock's holder may have renamed or removed it since the listing.
      if (errno == ENOENT) continue;
      unsafePath(kCannotInspect);
    }
    if (S_ISLNK(entry.st_mode) || entry.st_uid != runningUser())
      unsafePath("An install entry is not an owned real file. Nothing was changed.");
    if (markerStaging(name)) {
      // Its mode is set once it is written whole.
      if (!S_ISREG(entry.st_mode)) unsafePath("An install entry is not an owned real file. Nothing was changed.");
    } else if (LayoutName::files().contains(name)) {
      if (!S_ISREG(entry.st_mode) || permissionBits(entry) != 0600)
        throw LumbraFailure("UNSAFE_PERMISSIONS", "An install file is not owner-only. Nothing was changed.");
    } else if (!S_ISDIR(entry.st_mode) || permissionBits(entry) != 0700) {
      throw LumbraFailure("UNSAFE_PERMISSIONS", "An install directory is not owner-only. Nothing was changed.");
    }
  }

  const fs::path marker = root / kProductMarker;
  struct stat ms {};
  if (lstatIfPresent(marker, ms)) {
    if (S_ISLNK(ms.st_mode) || ms.st_uid != runningUser() || permissionBits(ms) != 0600)
      unsafePath("The install marker is unsafe. Nothing was changed.");
    UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "read the install marker");
    if (readAtMost(fd.get(), productMarkerText().size()) != productMarkerText())
      throw LumbraFailure("UNRECOGNIZED_LAYOUT", "The install marker was not recognized. Nothing was changed.");
    return;
  }
  for (const auto& name : names)
    if (name != ".lock" && !markerStaging(name)) throw LumbraFailure("UNRECOGNIZED_LAYOUT", kUnrecognized);
}

zorvik::FileLock lock(const std::string& root, const std::function<void(double)>& wait) {
  const fs::path path = fs::path(root) / ".lock";
  // Closed on every failure; handed to the layout on success.
  auto file = zorvik::FileLock::open(path);
  if (!file) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      unsafePath("Refusing a symlink install lock. Nothing was changed.");
    throw LumbraFailure("LOCK_BUSY",
                        "Could not open the Lumbra operation lock. Nothing was changed. Check status again shortly.",
                        true);
  }
  const int fd = file->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw LumbraFailure("UNSAFE_PATH", "The install lock could not be inspected. Nothing was changed.");
  if (!S_ISREG(st.st_mode) || st.st_uid != runningUser() || st.st_nlink != 1)
    throw LumbraFailure("UNSAFE_PATH", "The install lock is not an owned regular file. Nothing was changed.");
  if (::fchmod(fd, 0600) != 0) throw LumbraFailure("LOCK_BUSY", kLockBusy, true);
  // Tried again through the caller's `wait`, not a timed wait: tests decide how
  // long the waits take.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto taken = file->try_lock();
    if (taken && *taken) return std::move(*file);
    if (!taken) break;
    if (attempt < 15) wait(0.1);
  }
  throw LumbraFailure("LOCK_BUSY", kLockBusy, true);
}

std::shared_ptr<InstallLayout> InstallLayout::open(const fs::path& at, const LumbraEnvironment& env, bool create) {
  if (::getuid() == 0 || ::geteuid() == 0 || env.identity.uid == 0 || env.identity.gid == 0)
    throw LumbraFailure("ROOT_REFUSED", "Zorvik Lumbra refuses to install as root. Nothing was changed.");
  const std::string root = designatedRoot(at, env.home);
  rejectForbidden(root);
  rejectSymlinkComponents(root, true);
  struct stat st {};
  bool fresh = false;
  if (!lstatIfPresent(root, st)) {
    if (!create) throw LumbraFailure("NOT_INSTALLED", "Zorvik Lumbra is not installed. Nothing was changed.");
    makeFolder(root);
    requireDirectory(root);
    fresh = true;
  }
  validateRoot(root, fresh);
  std::shared_ptr<InstallLayout> layout(new InstallLayout(root, lock(root, env.sleep)));
  try {
    layout->ensureStructure();
  } catch (...) {
    layout->close();
    throw;
  }
  return layout;
}

InstallLayout::~InstallLayout() {
  close();
}

void InstallLayout::close() {
  if (closed_) return;
  closed_ = true;
  lock_ = zorvik::FileLock();
}

void InstallLayout::ensureStructure() const {
  removeStaleMarkerStaging(root_);
  writeSecret(root_ / kProductMarker, productMarkerText());
  for (const auto name : LayoutName::kStructure) {
    const fs::path folder = root_ / name;
    struct stat st {};
    if (!lstatIfPresent(folder, st)) makeFolder(folder);
    requireDirectory(folder);
  }
}

void InstallLayout::writeSecret(const fs::path& path, std::string_view data) {
  // The parent may be missing (it is made below), so it is checked as a
  // path of its own first: no link up to it, then none at the file.
  rejectSymlinkComponents(path.parent_path().string(), true);
  ensureDirectory(path.parent_path());
  rejectSymlinkComponents(path.string(), true);
  writeAtomic(path, data, 0600);
  requireSecretFile(path);
}

InstallState InstallLayout::readState() const {
  const auto path = config("state.json");
  if (!existsFollowing(path)) return InstallState{};
  const auto text = readSecretFile(path, kPrivateFileLimit);
  try {
    if (text) return decodeState(*text);
  } catch (const JournalDecodeError&) {
  }
  throw LumbraFailure("UNRECOGNIZED_LAYOUT", "Install state was not recognized. Nothing was changed.");
}

void InstallLayout::writeState(const InstallState& state) const {
  writeSecret(config("state.json"), encodeState(state));
}

bool InstallLayout::credentialsPresent() const {
  for (const auto& path : {root_ / "certs" / "device.key", root_ / "certs" / "device.crt", root_ / "certs" / "ca.pem",
                           config("profile.yaml")})
    if (!existsFollowing(path)) return false;
  return true;
}

namespace {

template <class Decode>
auto readJournal(const fs::path& path, Decode decode) -> std::optional<decltype(decode(std::string()))> {
  if (!existsFollowing(path)) return std::nullopt;
  const auto text = readSecretFile(path, kPrivateFileLimit);
  if (!text) throw JournalDecodeError("journal larger than an install file may be");
  return decode(*text);
}

void clearJournal(const fs::path& path) {
  if (existsFollowing(path)) fs::remove(path);
}

}  // namespace

std::optional<EnrollmentJournal> InstallLayout::readEnrollmentJournal() const {
  return readJournal(config("enrollment-journal.json"), decodeEnrollmentJournal);
}
std::optional<UpdateJournal> InstallLayout::readUpdateJournal() const {
  return readJournal(config("update-journal.json"), decodeUpdateJournal);
}
std::optional<AppJournal> InstallLayout::readAppJournal() const {
  return readJournal(config("app-update-journal.json"), decodeAppJournal);
}
std::optional<MigrationJournal> InstallLayout::readMigrationJournal() const {
  return readJournal(config("slot-migration.json"), decodeMigrationJournal);
}

void InstallLayout::writeAppJournal(const AppJournal& journal) const {
  writeSecret(config("app-update-journal.json"), encodeJournal(journal));
}

void InstallLayout::clearEnrollmentJournal() const {
  clearJournal(config("enrollment-journal.json"));
}
void InstallLayout::clearUpdateJournal() const {
  clearJournal(config("update-journal.json"));
}
void InstallLayout::clearAppJournal() const {
  clearJournal(config("app-update-journal.json"));
}
void InstallLayout::clearMigrationJournal() const {
  clearJournal(config("slot-migration.json"));
}

std::optional<std::string> InstallLayout::readResetJournal() const {
  const auto path = config("reset-journal.json");
  if (!fileExists(path)) return std::nullopt;  // a dangling link counts as present
  requireSecretFile(path);
  std::string state;
  try {
    const auto text = readSecretFile(path, kPrivateFileLimit);
    if (text) state = decodeResetJournal(*text);
  } catch (const LumbraFailure&) {
    throw;
  } catch (...) {
  }
  if (state != "clearing" && state != "stop-uncertain")
    throw LumbraFailure("DISCONNECT_UNKNOWN", kResetIncomplete, false, true);
  return state;
}

void InstallLayout::clearResetJournal() const {
  const auto path = config("reset-journal.json");
  if (!fileExists(path)) return;
  const struct stat st = fileStat(path);
  if (S_ISLNK(st.st_mode))
    throw LumbraFailure("DISCONNECT_UNKNOWN", "Local cleanup is incomplete. The reset marker is a symlink.", false,
                        true);
  if (::unlink(path.c_str()) != 0)
    throw LumbraFailure("DISCONNECT_UNKNOWN", "Local cleanup is incomplete. The reset marker could not be removed.",
                        false, true);
}

}  // namespace zorvik::lumbra
