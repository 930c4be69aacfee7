#pragma once
// File, digest and path helpers of the install and update code.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/home_folder.hpp"

namespace zorvik::lumbra {

// A random (version 4) UUID in its upper-case 36-character text form.
// Throws LumbraFailure "UNSAFE_PATH" when the random source fails.
std::string uuidText();
// Whether `text` is a UUID in its 36-character form, in either case.
bool isUUIDText(std::string_view text);

// Replaces `to` whole with `data`: a staged file ".<name>.<UUID>.tmp" beside
// it, created exclusively with exactly `mode` (whatever the umask), flushed,
// renamed over `to`, and the folder flushed. A reader sees the old file or
// the complete new one. Throws LumbraFailure "UNSAFE_PATH" with "Could not
// stage a file in the install directory. Nothing was replaced." (create or
// write), "Could not finish writing a file in the install directory." (mode
// or flush) or "Could not place a file in the install directory." (rename);
// after a failure `to` is unchanged and no staged file remains.
void writeAtomic(const std::filesystem::path& to, std::string_view data, std::uint16_t mode);
// The same inside the open folder `folder`: the staged file, the rename and
// the flush all go through that handle, so a link put in place of the
// folder's path meanwhile is never followed.
void writeAtomicAt(int folder, const std::string& name, std::string_view data, std::uint16_t mode);
// Whether `name` is a file that writeAtomic stages a replacement of the
// file named `target` under (".<target>.<UUID>.tmp", in the same folder).
bool isStagedReplacement(std::string_view name, std::string_view target);

// Renames `from` over `to` (one file system) and flushes the folder of `to`.
// Throws LumbraFailure "UPDATE_FAILED" and changes nothing when the rename fails.
void atomicRenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The status of `path` itself, a final symbolic link not followed. Throws
// LumbraFailure "UNSAFE_PATH" "An install path could not be inspected.".
struct stat fileStat(const std::filesystem::path& path);

// SHA-256 as 64 lower-case hex characters.
std::string sha256Hex(std::string_view data);
// SHA-256 of a file's content (links followed), read in 1 MiB chunks. The
// open or read error is thrown as it stands (std::system_error).
std::string sha256File(const std::filesystem::path& path);

// The entry names of the open folder `fd`, "." and ".." left out, in listing
// order, read from its start through a duplicate descriptor (`fd` stays
// open). Throws std::system_error (generic category) naming `what`.
std::vector<std::string> folderNames(int fd, const char* what);

// `path` normalised without touching the file system: "." and empty pieces
// dropped, ".." removing the piece before it. None for a relative path or
// one that climbs above the root.
std::optional<std::string> lexicalPath(std::string_view path);

// The bytes of the regular file at `path` when it holds at most `maxBytes`:
// opened without following a final link and without blocking (a named pipe
// is refused, not waited on), read in 65,536-byte chunks. Nothing for any
// other kind of file, a larger one (also one that grew while read) or an
// error. Never throws.
std::optional<std::string> boundedFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace zorvik::lumbra
