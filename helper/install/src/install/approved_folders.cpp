#include "install/approved_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "install/install_layout.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void unsafeRoot(const char* message) {
  throw LumbraFailure("UNSAFE_ROOT", message);
}

[[noreturn]] void cleanupFailed(const char* what) {
  throw LumbraFailure("DISCONNECT_UNKNOWN", std::string("Local cleanup is incomplete. ") + what, false, true);
}

constexpr const char* kEscaped = "A path escaped the install root.";
constexpr const char* kCannotInspectDirectory = "A directory could not be inspected.";

bool keyFileName(std::string_view lower) {
  for (std::string_view suffix : {".pem", ".key", ".p12", ".pfx"})
    if (lower.ends_with(suffix)) return true;
  return false;
}

// Whether `path` is `base` or lies below it; both normalised.
bool atOrUnder(std::string_view path, std::string_view base) {
  if (path == base) return true;
  if (base == "/") return true;
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

UniqueFd openFolderAt(int dirfd, const char* name) {
  return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The last component and the parent of a normalised path other than "/".
std::pair<std::string, std::string> splitLast(const std::string& path) {
  const auto slash = path.rfind('/');
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

namespace LayoutName {

const std::set<std::string, std::less<>>& sensitive() {
  static const std::set<std::string, std::less<>> names{
      ".git",           ".ssh",     ".aws",   ".azure",    ".gnupg", ".kube",       ".claude",          ".codex",
      ".cursor",        ".env",     ".npmrc", ".pypirc",   ".netrc", "credentials", "credentials.json", "auth.json",
      "access.sqlite3", "state.db", "id_rsa", "id_ed25519"};
  return names;
}

}  // namespace LayoutName

std::vector<std::string> validateApprovedRoots(const std::vector<std::string>& roots, const fs::path& home,
                                               const std::string& stateRoot) {
  if (roots.empty() || roots.size() > kMaxApprovedRoots)
    unsafeRoot("Approve between one and eight folders. Nothing was changed.");
  const auto normalHome = lexicalPath(home.string());
  const auto normalState = lexicalPath(stateRoot);
  if (!normalHome || !normalState) unsafeRoot("An approved folder was rejected. Nothing was changed.");
  std::vector<std::string> out;
  std::size_t bytes = 0;
  for (const auto& root : roots) {
    auto normal = lexicalPath(root);
    if (!normal) unsafeRoot("Approved folders must be absolute. Nothing was changed.");
    // A control character would be written as six bytes in every status
    // line, so the length cap would no longer bound the line.
    if (std::any_of(normal->begin(), normal->end(), [](char c) { return c >= 0 && (c < 0x20 || c == 0x7F); }))
      unsafeRoot("Approved folders must not hold control characters. Nothing was changed.");
    for (const auto& seen : out)
      if (seen == *normal) unsafeRoot("An approved folder was duplicated. Nothing was changed.");
    bytes += normal->size();
    if (bytes > kMaxApprovedRootBytes)
      unsafeRoot("The approved folders' paths are too long together. Nothing was changed.");
    rejectApproved(*normal, *normalHome, *normalState);
    out.push_back(std::move(*normal));
  }
  return out;
}

void rejectApproved(const std::string& path, const std::string& home, const std::string& state) {
  if (path != home && !path.starts_with(home + "/"))
    throw LumbraFailure("FOLDER_NEEDS_DISK", "Choose Entire disk to include that folder. Nothing was changed.");
  if (atOrUnder(path, state)) unsafeRoot("That folder holds Zorvik Lumbra's own files. Nothing was changed.");
  if (atOrUnder(state, path))
    throw LumbraFailure("FOLDER_NEEDS_HOME", "Choose Home folder to include that folder. Nothing was changed.");
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    const std::string lower = zorvik::ascii_lower(part);
    if (LayoutName::sensitive().contains(lower) || lower.starts_with(".env.") || keyFileName(lower))
      unsafeRoot("That folder is not an allowed workspace. Nothing was changed.");
    if (part == "ZorvikLumbra-alpha" || part == ".zorvik")
      unsafeRoot("Refusing to approve an existing Zorvik installation. Nothing was changed.");
  }
  rejectSymlinkComponents(path, false);
  const struct stat st = fileStat(path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    unsafeRoot("An approved folder must be a directory you own. Nothing was changed.");
}

namespace LumbraApprovedFolders {

std::optional<std::string> validationMessage(const std::vector<std::string>& roots, const fs::path& home) {
  try {
    validateApprovedRoots(roots, home, (home / std::string(kInstallRootPath)).string());
    return std::nullopt;
  } catch (const LumbraFailure& failure) {
    return failure.message;
  } catch (...) {
    return "A chosen folder could not be checked. Choose an existing folder you own. Nothing was started.";
  }
}

}  // namespace LumbraApprovedFolders

std::vector<std::string> directoryNames(int fd) {
  try {
    return folderNames(fd, "list a folder");
  } catch (const std::system_error&) {
    cleanupFailed(kCannotInspectDirectory);
  }
}

void removeAt(int dirfd, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) cleanupFailed(kEscaped);
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    cleanupFailed("An entry could not be inspected.");
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return;
    cleanupFailed("A file could not be removed.");
  }
  // Something may be created inside while it is emptied; three passes.
  for (int pass = 0; pass < 3; ++pass) {
    UniqueFd folder = openFolderAt(dirfd, name.c_str());
    if (!folder.valid()) {
      if (errno == ENOENT) return;
      cleanupFailed(kCannotInspectDirectory);
    }
    for (const auto& entry : directoryNames(folder.get())) removeAt(folder.get(), entry);
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    if (errno != ENOTEMPTY && errno != EEXIST) break;
  }
  cleanupFailed("A directory could not be removed.");
}

void removeRelativeTree(const fs::path& path) {
  try {
    const auto normal = lexicalPath(path.string());
    if (!normal || *normal == "/") cleanupFailed(kEscaped);
    const auto [parent, last] = splitLast(*normal);
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) cleanupFailed(kCannotInspectDirectory);
    removeAt(folder.get(), last);
  } catch (const LumbraFailure&) {
    throw LumbraFailure("UPDATE_FAILED",
                        "A staging directory could not be removed. The installed app was not changed.");
  }
}

void removeOwnedEntry(const std::string& path, const std::string& root) {
  const auto normalPath = lexicalPath(path);
  const auto normalRoot = lexicalPath(root);
  if (!normalPath || !normalRoot || *normalPath == *normalRoot || !atOrUnder(*normalPath, *normalRoot))
    cleanupFailed(kEscaped);
  const auto [parent, last] = splitLast(*normalPath);
  if (!atOrUnder(parent, *normalRoot)) cleanupFailed(kEscaped);
  UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) cleanupFailed(kCannotInspectDirectory);
  removeAt(folder.get(), last);
}

void eraseLocalMaterial(const InstallLayout& layout) {
  UniqueFd root(::open(layout.root().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) cleanupFailed("The install root is not a real directory.");
  for (const auto& name : directoryNames(root.get()))
    if (name != ".lock" && name != ".zorvik-lumbra-product" && name != "config") removeAt(root.get(), name);
  UniqueFd config = openFolderAt(root.get(), "config");
  if (!config.valid()) cleanupFailed("Config is not a real directory.");
  for (const auto& name : directoryNames(config.get()))
    if (name != "reset-journal.json") removeAt(config.get(), name);
  layout.ensureStructure();
  if (layout.credentialsPresent()) cleanupFailed("Credentials are still present.");
}

}  // namespace zorvik::lumbra
