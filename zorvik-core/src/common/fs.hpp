#pragma once
// File helpers: atomic replacement, owner-only files, reading whole files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.hpp"

namespace zorvik {

namespace fs = std::filesystem;

// Replaces `path` with `bytes` atomically: a fresh temporary file beside it
// (created exclusively, never through a link, with `mode`), fsync, rename over
// the target, fsync of the folder. The target is never seen half-written.
Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode = 0644);

// Reads a whole file. Errors read "<message>: <os reason>" through the caller's context.
Result<std::string> read_file(const fs::path& path);

// Creates a folder with all missing parents; with `mode`, the last component
// gets exactly that mode (not touched by the umask).
Status create_dirs(const fs::path& path, std::optional<mode_t> mode = std::nullopt);

// Environment variable as text; unset, or set to bytes that are not UTF-8, is none.
std::optional<std::string> env_text(const char* name);
// As env_text, and an empty value also counts as unset.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace zorvik
