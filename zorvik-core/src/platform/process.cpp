#include "platform/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/linux/wheel_group.hpp"
#include "platform/tool_runner.hpp"

namespace zorvik_core::platform {

namespace fs = std::filesystem;
using zorvik::Error;
using zorvik::fail;

std::string utf8_lossy(std::string_view s) {
  if (zorvik::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = b[i];
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    uint32_t cp = ok ? (c & (0x7F >> len)) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skip the lead byte and any continuation bytes that belonged to it.
      ++i;
      while (i < s.size() && (b[i] & 0xC0) == 0x80 && len > 1) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

std::string path_to_string(const fs::path& path) {
  return utf8_lossy(path.native());
}

namespace {

using Captured = CapturedRun;

constexpr std::string_view kLogTarget = "zorvik_core::platform";

std::string output_cap_message(std::string_view display, std::size_t max_output) {
  return fmt::format("run {}: output exceeds {} bytes", display, max_output);
}

// Runs the program with stdin from /dev/null and both outputs captured
// until both pipes close (or the limit passes, when its group is killed and
// `timed_out` set, or the output passes `max_output` bytes, when it is
// killed and `too_large` set) and reaps it. Fails only when it cannot start.
Result<Captured> spawn_and_collect(std::string_view display, const std::string& program,
                                   const std::vector<std::string>& args, bool search_path,
                                   std::optional<std::chrono::milliseconds> limit, std::size_t max_output) {
  ToolRunner runner;
  runner.search_path = search_path;
  // Own process group under a limit, so a timed-out tool is killed with its
  // children; a tool without one is killed alone at the byte cap, and
  // whatever it started meets closed pipes.
  runner.own_group = limit.has_value();
  runner.limit = limit;
  runner.limit_covers_output = true;
  runner.total_cap = max_output;
  runner.reader_bound = std::chrono::milliseconds::max();
  runner.stopped_reader_bound = std::chrono::milliseconds(0);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = runner.run(argv);
  if (!run) return fail(fmt::format("run {}: {}", display, std::strerror(run.error().error)));
  if (run->too_large) zorvik::log::warn(kLogTarget, output_cap_message(display, max_output));
  Captured c;
  c.out = std::move(run->out);
  c.err = std::move(run->err);
  c.wait_status = run->wait_status;
  c.timed_out = run->timed_out;
  c.too_large = run->too_large;
  return c;
}

// As spawn_and_collect; a run past its limit or its output cap is an error.
Result<Captured> spawn_and_capture(std::string_view display, const std::string& program,
                                   const std::vector<std::string>& args, bool search_path,
                                   std::optional<std::chrono::milliseconds> limit,
                                   std::size_t max_output = kToolOutputLimit) {
  auto c = ZV_TRY(spawn_and_collect(display, program, args, search_path, limit, max_output));
  if (c.too_large) return fail(output_cap_message(display, max_output));
  if (c.timed_out) {
    return fail(fmt::format("run {}: timed out after {}", display,
                            zorvik::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(*limit))));
  }
  return c;
}

Result<std::string> finish_plain(std::string_view display, const Captured& c) {
  std::string out(zorvik::trim(utf8_lossy(c.out)));
  if (c.succeeded()) return out;
  std::string err(zorvik::trim(utf8_lossy(c.err)));
  return fail(fmt::format("{}: {}", display, err.empty() ? out : err));
}

Result<std::string> finish_combined(std::string_view display, const Captured& c) {
  std::string all(zorvik::trim(utf8_lossy(c.out + c.err)));
  if (c.succeeded()) return all;
  return fail(fmt::format("{}: {}", display, all));
}

}  // namespace

Result<std::string> run_command(std::string_view program, const std::vector<std::string>& args) {
  auto c = ZV_TRY(spawn_and_capture(program, std::string(program), args, true, std::nullopt));
  return finish_plain(program, c);
}

Result<std::string> run_command_combined(std::string_view program, const std::vector<std::string>& args) {
  auto c = ZV_TRY(spawn_and_capture(program, std::string(program), args, true, std::nullopt));
  return finish_combined(program, c);
}

namespace {

// A tool started from its absolute path under its limit, run to its end.
Result<Captured> capture_tool(const ToolCommand& tool, const std::vector<std::string>& args) {
  if (!tool.path.is_absolute())
    return fail(fmt::format("run {}: not an absolute path: {}", tool.name, path_to_string(tool.path)));
  return spawn_and_capture(tool.name, tool.path.string(), args, false, tool.limit, tool.max_output);
}

}  // namespace

Result<std::string> run_tool(const ToolCommand& tool, const std::vector<std::string>& args) {
  auto c = ZV_TRY(capture_tool(tool, args));
  return finish_plain(tool.name, c);
}

Result<std::string> run_tool_combined(const ToolCommand& tool, const std::vector<std::string>& args) {
  auto c = ZV_TRY(capture_tool(tool, args));
  return finish_combined(tool.name, c);
}

bool CapturedRun::succeeded() const {
  return !timed_out && !too_large && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<CapturedRun> run_tool_captured(const ToolCommand& tool, const std::vector<std::string>& args) {
  if (!tool.path.is_absolute())
    return fail(fmt::format("run {}: not an absolute path: {}", tool.name, path_to_string(tool.path)));
  return spawn_and_collect(tool.name, tool.path.string(), args, false, tool.limit, tool.max_output);
}

Result<CapturedRun> run_program_captured(std::string_view program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit, std::size_t max_output) {
  return spawn_and_collect(program, std::string(program), args, true, limit, max_output);
}

Status validate_dest_path(const fs::path& path) {
  std::string text = path_to_string(path);
  // Only a leading slash makes a path absolute here; a drive form such as
  // "C:x" is relative on this system and must not pass.
  if (text.empty() || text.front() != '/') return fail("dest_path must be absolute: " + text);
  for (const auto& part : path) {
    if (part == "..") return fail("dest_path must not contain .. segments: " + text);
  }
  return {};
}

Result<std::uint32_t> parse_octal_mode(std::string_view text) {
  std::string_view t = zorvik::trim(text);
  if (!t.empty() && t.front() == '0') t.remove_prefix(1);
  auto bad = [&] { return fail(fmt::format("invalid octal mode: {}", text)); };
  if (t.empty() || t.size() > 3) return bad();
  std::uint32_t mode = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '7') return bad();
    mode = mode * 8 + static_cast<std::uint32_t>(ch - '0');
  }
  return mode;
}

Status apply_file_mode(const fs::path& path, std::optional<std::uint32_t> mode) {
  if (!mode) return {};
  if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(*mode), AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::from_errno(fmt::format("chmod {:o} {}", *mode, path_to_string(path)), errno));
  }
  return {};
}

namespace {
bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}
}  // namespace

Result<uid_t> nix_user_id(std::string_view name) {
  if (has_nul(name)) return fail(Error("user name").caused_by("nul byte found in provided data"));
  std::string n(name);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || !found) return fail("unknown user " + n);
  return found->pw_uid;
}

Result<gid_t> nix_group_id(std::string_view name) {
  if (has_nul(name)) return fail(Error("group name").caused_by("nul byte found in provided data"));
  std::string n(name);
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc == 0 && found) return found->gr_gid;
  if (auto gid = linux_compat::stand_in_group_id(n)) return *gid;
  return fail("unknown group " + n);
}

Status nix_chown(const fs::path& path, uid_t user, std::optional<gid_t> group) {
  if (has_nul(path.native())) return fail(Error("path for chown").caused_by("nul byte found in provided data"));
  gid_t g = group.value_or(static_cast<gid_t>(-1));
  if (::fchownat(AT_FDCWD, path.c_str(), user, g, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    return fail(fmt::format("chown {} uid={} gid={}: {}", path_to_string(path), user, static_cast<std::uint32_t>(g),
                            std::strerror(err)));
  }
  return {};
}

Result<FileOwner> resolve_file_owner(std::string_view text) {
  std::string_view user = text;
  std::optional<std::string_view> group;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    user = text.substr(0, colon);
    group = text.substr(colon + 1);
  }
  FileOwner owner{ZV_TRY(nix_user_id(user)), std::nullopt};
  if (group) owner.group = ZV_TRY(nix_group_id(*group));
  return owner;
}

Status apply_file_owner(const fs::path& path, const std::optional<std::string>& owner) {
  if (!owner) return {};
  const FileOwner ids = ZV_TRY(resolve_file_owner(*owner));
  return nix_chown(path, ids.user, ids.group);
}

bool is_valid_service_name(std::string_view name, bool allow_at) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || (allow_at && c == '@');
    if (!ok) return false;
  }
  return true;
}

}  // namespace zorvik_core::platform
