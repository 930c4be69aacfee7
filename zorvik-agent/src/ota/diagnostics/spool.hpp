#pragma once
// The spool folders' file work, done on folder descriptors: every folder
// below the base is opened without following links before anything in it is
// created, read or removed.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/safe_dirs.hpp"

namespace zorvik_agent::ota::diagnostics::spool {

using zorvik::Result;
using zorvik::Status;

// One path component of [A-Za-z0-9._-], and neither "." nor "..".
using zorvik::safe_dirs::is_safe_component;

// Opens `base` and then each of `below` under it, never through a link. With
// `create`, a missing folder is made (0777 before the umask).
Result<zorvik::UniqueFd> open_dir(const std::filesystem::path& base, std::initializer_list<std::string_view> below,
                                  bool create);

// Writes `bytes` to `name` in the folder through a fresh temporary file that
// is renamed over it.
Status write_file(int dir_fd, std::string_view name, std::string_view bytes);

// Reads the regular file `name` of the folder, not through a link.
Result<std::string> read_file(int dir_fd, std::string_view name);

// Removes `name` from the folder; errors are ignored.
void remove_file(int dir_fd, std::string_view name);

// Keeps the newest `keep` regular files of the folder; deletion errors are ignored.
Status enforce_lru(int dir_fd, std::size_t keep);

// The name of `file` when it lies directly in `folder` and is a safe
// component; none otherwise.
std::optional<std::string> member_name(const std::filesystem::path& folder, const std::filesystem::path& file);

}  // namespace zorvik_agent::ota::diagnostics::spool
