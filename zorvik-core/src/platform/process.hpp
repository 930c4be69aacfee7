#pragma once
// Running commands and the checks and changes that file placement needs.

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace zorvik_core::platform {

using zorvik::Result;
using zorvik::Status;

// The path's text; bytes that are not UTF-8 become U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Runs `program` (looked up through PATH when it has no slash) with empty
// standard input and waits for it. Gives trimmed standard output; a non-zero
// exit fails with "program: <stderr, or stdout when stderr is empty>", output
// past kToolOutputLimit with "run program: output exceeds <cap> bytes".
Result<std::string> run_command(std::string_view program, const std::vector<std::string>& args);
// As run_command; the output is stdout followed by stderr, and a non-zero exit
// fails with "program: <that output>".
Result<std::string> run_command_combined(std::string_view program, const std::vector<std::string>& args);

// What one run may write, both outputs together, unless its caller sets
// another cap: enough for the largest listing a collector reads. A run past
// it is killed (with its process group when it has one of its own) and
// logged as "run <name>: output exceeds <cap> bytes".
inline constexpr std::size_t kToolOutputLimit = std::size_t{16} << 20;

// A system tool that code running as root starts: always from an absolute
// path, named by `name` in messages, and killed when it runs past `limit` or
// writes more than `max_output` bytes.
struct ToolCommand {
  std::string name;
  std::filesystem::path path;
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
  std::size_t max_output = kToolOutputLimit;
};
Result<std::string> run_tool(const ToolCommand& tool, const std::vector<std::string>& args);
Result<std::string> run_tool_combined(const ToolCommand& tool, const std::vector<std::string>& args);

// How a run ended, with both outputs as the raw bytes the program wrote.
struct CapturedRun {
  std::string out;
  std::string err;
  int wait_status = 0;     // as waitpid gives it
  bool timed_out = false;  // killed with its group at the limit
  bool too_large = false;  // killed when its output passed the byte cap; what was read is kept
  // Exited normally with status 0 within its limits.
  bool succeeded() const;
};
// As run_tool, but whatever the tool does comes back as a CapturedRun: the
// call fails only when the tool cannot be started. A run past the limit is
// killed with its process group and does not count as succeeded; so is a
// run whose output passes the tool's byte cap.
Result<CapturedRun> run_tool_captured(const ToolCommand& tool, const std::vector<std::string>& args);
// The same for `program` looked up through PATH when it has no slash.
Result<CapturedRun> run_program_captured(std::string_view program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit, std::size_t max_output = kToolOutputLimit);

// Only "/"-rooted paths without ".." components are acceptable destinations.
Status validate_dest_path(const std::filesystem::path& path);

// "644", "0644", " 0755 ", "00" -> the mode; anything else fails.
Result<std::uint32_t> parse_octal_mode(std::string_view text);

// Sets the permission bits (nothing when no mode). Never follows a symbolic link.
Status apply_file_mode(const std::filesystem::path& path, std::optional<std::uint32_t> mode);
// Owner "user" or "user:group" (nothing when no owner). Never follows a symbolic link.
Status apply_file_owner(const std::filesystem::path& path, const std::optional<std::string>& owner);

Result<uid_t> nix_user_id(std::string_view name);
Result<gid_t> nix_group_id(std::string_view name);
// Owner text "user" or "user:group" resolved to ids (no group: keep the file's).
struct FileOwner {
  uid_t user;
  std::optional<gid_t> group;
};
Result<FileOwner> resolve_file_owner(std::string_view text);
// Changes owner and, when given, group of the path itself (a link is not followed).
Status nix_chown(const std::filesystem::path& path, uid_t user, std::optional<gid_t> group);

// Non-empty and only ASCII letters, digits, '-', '_', '.' (and '@' when allowed).
bool is_valid_service_name(std::string_view name, bool allow_at);

}  // namespace zorvik_core::platform
