#pragma once
// Folders walked from a trusted base one entry at a time, never through a
// link: the update-module work folders, the module cache and the diagnostics
// spools are made, written and emptied through descriptors opened this way,
// so a link planted below the base cannot send a write or a removal
// elsewhere.

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace zorvik::safe_dirs {

// One path component of [A-Za-z0-9._-], and neither "." nor "..": a name
// from outside that may shape a path.
bool is_safe_component(std::string_view name);

// Opens `base` (which may itself be reached through links: it is the agent's
// own folder) and then each of `parts` below it without following a link.
// With `create`, missing folders are made: the base as `create_dirs` makes
// folders (never wider than 0755), those below it 0777 before the umask.
// Each part must be one entry name.
zorvik::Result<zorvik::UniqueFd> open_under(const std::filesystem::path& base,
                                            std::initializer_list<std::string_view> parts, bool create);

// Opens one folder entry of `dir` without following a link; with `create`,
// makes it first when it is missing.
zorvik::Result<zorvik::UniqueFd> open_dir_at(int dir, std::string_view name, bool create);

// Writes `bytes` to the entry `name` of `dir` (created or truncated, never
// through a link) with `mode` narrowed by the umask.
zorvik::Status write_file_at(int dir, std::string_view name, std::string_view bytes, mode_t mode = 0666);

// Reads the entry `name` of `dir` (not through a link), at most `max_bytes`.
zorvik::Result<std::string> read_file_at(int dir, std::string_view name, std::size_t max_bytes);

// Copies `source` into `dir` as `name`: a fresh temporary entry, flushed,
// given exactly `mode`, then renamed over `name`. Gives the copy's size.
zorvik::Result<std::uint64_t> copy_file_into(const std::filesystem::path& source, int dir, std::string_view name,
                                             mode_t mode);

// Removes the entry `name` of `dir` and, when it is a folder, everything in
// it; links are removed, never followed. A missing entry is no error.
zorvik::Status remove_tree_at(int dir, std::string_view name);

// Removes the non-folder entry `name` of `dir`; a missing entry is no error.
zorvik::Status unlink_at(int dir, std::string_view name);

}  // namespace zorvik::safe_dirs
