#pragma once
// read_file: a window of lines of one UTF-8 text file inside the approved
// roots.

#include <cstddef>
#include <expected>
#include <string>

#include "common/json.hpp"
#include "lumbra_files/ops.hpp"
#include "lumbra_files/policy.hpp"

namespace lumbra_files {

// Largest file read_file reads, and the longest content it answers.
inline constexpr std::size_t kReadFileLimit = 2097152;
inline constexpr std::size_t kContentLimit = 65536;

// Reads the open file `fd` to its end, at most `limit` + 1 bytes: TooLarge
// past `limit` bytes ("FILE_TOO_LARGE: ..."), Unreadable for a read error or
// text that is not UTF-8 ("TEXT_ONLY: ...").
std::expected<std::string, ops::Fail> read_limited(int fd, std::size_t limit);
// The same into `bytes`, whose storage is reused from call to call; the text
// is then known to be UTF-8 and answered as all ASCII or not.
std::expected<ops::TextKind, ops::Fail> read_limited(int fd, std::size_t limit, std::string& bytes);

ops::Outcome read_file(const policy::Grant& grant, const zorvik::Json& params);

}  // namespace lumbra_files
