#include "fsutil/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "platform/privacy_permissions.hpp"

namespace fsutil {

namespace {

namespace fs = std::filesystem;
using Kind = OpenFail::Kind;

OpenFail fail_errno(int err) {
  return classify(std::error_code(err, std::system_category()));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.ends_with(tail);
}

// Compared with the name's ASCII letters lowered.
// clang-format off
constexpr std::string_view kSensitiveNames[] = {
    ".git", ".ssh", ".aws", ".env", ".kube", ".azure", ".gnupg", ".codex", ".npmrc", ".netrc", "id_rsa", ".docker",
    ".claude", ".cursor", ".pypirc", ".secrets", "state.db", "auth.json", "id_ed25519", "credentials",
    "access.sqlite3", ".password-store", "credentials.json", "lumbra-read-policy.json"};
// clang-format on

}  // namespace

bool sensitive_name(std::string_view name) {
  const std::string n = zorvik::ascii_lower(name);
  if (n.size() <= 3) return false;
  if (std::find(std::begin(kSensitiveNames), std::end(kSensitiveNames), n) != std::end(kSensitiveNames)) return true;
  if (n.size() >= 5 && n.starts_with(".env.")) return true;
  if (ends_with(n, ".pem") || ends_with(n, ".key") || ends_with(n, ".p12") || ends_with(n, ".pfx")) return true;
  if (n.size() >= 12 && ends_with(n, ".keychain-db")) return true;
  if (n.size() >= 13 && ends_with(n, "-certificates")) return true;
  return false;
}

bool credential_sequence(std::span<const std::string> components) {
  auto text = [](const std::string& c) {
    // Invalid UTF-8 can never spell one of the ASCII names below, so its
    // replacement need not be built.
    return zorvik::is_valid_utf8(c) ? zorvik::ascii_lower(c) : std::string("\xEF\xBF\xBD");
  };
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string first = text(components[i]);
    const std::string second = text(components[i + 1]);
    if (first == "library" && (second == "cookies" || second == "application support" || second == "keychains"))
      return true;
    if (first == ".config" && (second == "gh" || second == "gcloud")) return true;
  }
  return false;
}

std::vector<std::string> normals(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    const std::string& s = part.native();
    // The parser yields an empty element for a trailing separator.
    if (s.empty() || s == "." || s == "..") continue;
    out.push_back(s);
  }
  return out;
}

std::optional<fs::path> lexical_absolute(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  fs::path out("/");
  for (const auto& part : path.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out /= part;
  }
  return out;
}

OpenFail classify(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    switch (error.value()) {
      case ELOOP:
      case EMLINK:
        return OpenFail::of(Kind::Symlink);
      case ENOTDIR:
        return OpenFail::of(Kind::WrongKind);
      case EPERM:
        return OpenFail::of(Kind::SystemDenied);
      case ENOENT:
        return OpenFail::of(Kind::Missing);
      default:
        break;
    }
  }
  return OpenFail::other(error.message());
}

Opened<zorvik::UniqueFd> open_child(int dir, std::string_view name, bool want_directory) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(OpenFail::other("name contains NUL"));
  const std::string cname(name);
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (want_directory) flags |= O_DIRECTORY;
  zorvik::UniqueFd fd(::openat(dir, cname.c_str(), flags));
  if (!fd.valid()) {
    const int err = errno;
    // A no-follow open that must give a folder answers a link with ENOTDIR,
    // like a file in its place: look at the entry itself to tell them apart.
    if (err == ENOTDIR && want_directory) {
      struct stat st {};
      if (::fstatat(dir, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(OpenFail::of(Kind::Symlink));
    }
    // A socket cannot be opened at all (ENXIO), and a device may refuse in
    // its own way: an entry that is none of file, folder or link is the
    // kind it is, not an open failure.
    if (err != ENOENT && err != ELOOP) {
      struct stat st {};
      if (::fstatat(dir, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
          !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return std::unexpected(OpenFail::of(want_directory ? Kind::WrongKind : Kind::Special));
    }
    return std::unexpected(fail_errno(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fail_errno(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(OpenFail::of(Kind::Symlink));
  if (want_directory) {
    if (S_ISDIR(st.st_mode)) return fd;
    return std::unexpected(OpenFail::of(Kind::WrongKind));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFail::of(Kind::Special));
  if (st.st_nlink >= 2) return std::unexpected(OpenFail::of(Kind::HardLink));
  return fd;
}

Opened<zorvik::UniqueFd> open_nofollow(const fs::path& path, bool want_directory) {
  const std::vector<std::string> parts = normals(path);
  if (parts.empty() && !want_directory) return std::unexpected(OpenFail::of(Kind::WrongKind));
  zorvik::UniqueFd current(::open("/", O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (!current.valid()) return std::unexpected(fail_errno(errno));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    auto next = open_child(current.get(), parts[i], last ? want_directory : true);
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  return current;
}

Opened<SettledFile> open_file_settled(const fs::path& path) {
  // The folder is walked once; only the last step is taken again, which keeps
  // the window in which a replacement can land small.
  const std::vector<std::string> parts = normals(path);
  if (parts.empty()) return std::unexpected(OpenFail::of(Kind::WrongKind));
  fs::path folder("/");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder /= parts[i];
  auto dir = open_nofollow(folder, true);
  if (!dir) return std::unexpected(std::move(dir).error());
  // A writer renaming in a tight loop can land its replacement between our
  // open and fstat many times running when both share a busy CPU; yielding
  // after a lost race lets it finish its step, and the bound stays well past
  // what a writer of records can cause.
  constexpr int kOpens = 1024;
  for (int attempt = 1;; ++attempt) {
    auto fd = open_child(dir->get(), parts.back(), false);
    if (!fd) return std::unexpected(std::move(fd).error());
    SettledFile file{std::move(*fd), {}, false};
    file.stat_failed = ::fstat(file.fd.get(), &file.st) != 0;
    if (file.stat_failed || file.st.st_nlink != 0 || attempt == kOpens) return file;
    ::sched_yield();
  }
}

DiskAccess disk_access_probe(const fs::path& probe) {
  zorvik::UniqueFd fd(::openat(AT_FDCWD, probe.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.valid()) return DiskAccess::Granted;
  return errno == EPERM ? DiskAccess::Denied : DiskAccess::Undetermined;
}

DiskAccess full_disk_access() {
  return disk_access_probe(zorvik_core::platform::disk_access_probe_path());
}

Opened<Listing> directory_entries(int dir, std::size_t max_count) {
  // A second descriptor for the stream, so that the caller's stays open and
  // keeps its position.
  const int own = ::openat(dir, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (own < 0) return std::unexpected(fail_errno(errno));
  DIR* stream = ::fdopendir(own);
  if (!stream) {
    const int err = errno;
    ::close(own);
    return std::unexpected(fail_errno(err));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};

  Listing out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (!e) {
      if (errno != 0) return std::unexpected(fail_errno(errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!zorvik::is_valid_utf8(name)) continue;
    if (out.entries.size() >= max_count) {
      out.truncated = true;
      break;
    }
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string kind = S_ISDIR(st.st_mode)   ? "directory"
                       : S_ISREG(st.st_mode) ? "file"
                       : S_ISLNK(st.st_mode) ? "symlink"
                                             : "special";
    out.entries.push_back(
        DirEntry{std::string(name), std::move(kind), st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size)});
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace fsutil
