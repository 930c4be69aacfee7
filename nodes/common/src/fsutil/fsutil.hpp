#pragma once
// File-system guards for paths that arrive from outside: names and folder
// chains that must never be touched, the clean absolute form of a path, opens
// that let no symbolic link, hard link, special file or unexpected kind
// through, and folder listings. Everything here is a pure function of its
// arguments and of the file system at the moment of the call; nothing is
// logged or retried.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fs.hpp"

namespace fsutil {

// Why a safe open failed.
struct OpenFail {
  enum class Kind {
    Symlink,        // a component is a symbolic link
    HardLink,       // the final file is a regular file with two or more names
    Special,        // the final object, wanted as a file, is not a regular file (folders included)
    UnsafeDirMode,  // a folder's permission bits are not acceptable (set by callers, never here)
    Missing,        // a component does not exist
    WrongKind,      // not the kind asked for (a file where a folder was wanted, ...)
    SystemDenied,   // the system refused access (EPERM)
    Other,          // anything else; `text` holds the system's error text
  };

  Kind kind = Kind::Other;
  std::string text;  // only for Other

  static OpenFail of(Kind kind) { return OpenFail{kind, {}}; }
  static OpenFail other(std::string text) { return OpenFail{Kind::Other, std::move(text)}; }
  bool operator==(const OpenFail&) const = default;
};

template <class T>
using Opened = std::expected<T, OpenFail>;

// One entry of a folder listing.
struct DirEntry {
  std::string name;        // valid UTF-8
  std::string kind;        // "directory", "file", "symlink" or "special"
  std::uint64_t size = 0;  // the entry's own size (links not followed)
  bool operator==(const DirEntry&) const = default;
};

struct Listing {
  std::vector<DirEntry> entries;  // ascending byte order of name
  bool truncated = false;         // more entries existed than were taken
};

enum class DiskAccess { Granted, Denied, Undetermined };

// True for names that must never be opened or listed (credentials, keys,
// version-control and tool folders, the read policy itself). ASCII case is
// ignored; names of 3 bytes or fewer are never sensitive.
bool sensitive_name(std::string_view name);

// True when two adjacent components form a credential folder
// (Library/Keychains, .config/gh, ...). ASCII case is ignored.
bool credential_sequence(std::span<const std::string> components);

// The path's normal components: the root, "." and ".." left out.
std::vector<std::string> normals(const std::filesystem::path& path);

// The clean absolute form of `path` ("/a/./b//c/" is "/a/b/c"), or nothing
// for a relative path or one with a ".." anywhere. No link is consulted.
std::optional<std::filesystem::path> lexical_absolute(const std::filesystem::path& path);

// Opens an absolute, already clean path from "/" one component at a time,
// never following a link. Every component but the last must be a folder; the
// last must be a folder when `want_directory` is set, else a regular file with
// one name. The handle is read-only and close-on-exec.
Opened<zorvik::UniqueFd> open_nofollow(const std::filesystem::path& path, bool want_directory);

// A regular file opened as open_nofollow opens one, with the metadata of the
// open handle. A file that lost its last name after it was opened (a record
// replaced by a rename at that moment) is opened again, a few times at most,
// so that a record being replaced reads as its new version rather than as a
// file with no name. `stat_failed` tells that its metadata could not be read.
struct SettledFile {
  zorvik::UniqueFd fd;
  struct stat st {};
  bool stat_failed = false;
};
Opened<SettledFile> open_file_settled(const std::filesystem::path& path);

// Opens the entry `name` of the folder `dir` under the same rules.
Opened<zorvik::UniqueFd> open_child(int dir, std::string_view name, bool want_directory);

// The OpenFail of a system error: ELOOP/EMLINK Symlink, ENOTDIR WrongKind,
// EPERM SystemDenied, ENOENT Missing, anything else Other with its text.
OpenFail classify(const std::error_code& error);

// Whether this process may read the system's privacy database: Granted when
// it opens, Denied on EPERM, Undetermined otherwise (missing included).
DiskAccess full_disk_access();

// The same probe on a given file.
DiskAccess disk_access_probe(const std::filesystem::path& probe);

// Lists the folder `dir` (which stays open and unmoved): at most `max_count`
// entries with valid UTF-8 names, each stat-ed without following links, sorted
// by name. `truncated` tells that more entries were there.
Opened<Listing> directory_entries(int dir, std::size_t max_count);

}  // namespace fsutil
