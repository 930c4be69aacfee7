#include "lumbra_shell/local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace lumbra_shell {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool binding_text(const Json* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

bool integer_one(const Json* value) {
  return value && value->is_number_unsigned() && value->get<std::uint64_t>() == 1;
}

bool read_policy_valid(const Json& value) {
  static const std::set<std::string> allowed = {"schema",       "bindingId", "readApproved",
                                                "shellEnabled", "scope",     "approvedRoots"};
  if (!value.is_object()) return false;
  for (const auto& [name, member] : value.items()) {
    if (!allowed.contains(name)) return false;
  }
  if (!integer_one(zorvik::json_member(value, "schema"))) return false;
  const Json* read = zorvik::json_member(value, "readApproved");
  if (!read || !read->is_boolean()) return false;
  const Json* shell = zorvik::json_member(value, "shellEnabled");
  if (!shell || !shell->is_boolean() || shell->get<bool>()) return false;
  if (const Json* scope = zorvik::json_member(value, "scope")) {
    if (!scope->is_string()) return false;
    const auto& s = scope->get_ref<const std::string&>();
    if (s != "folders" && s != "home" && s != "disk") return false;
  }
  const Json* roots = zorvik::json_member(value, "approvedRoots");
  if (!roots || !roots->is_array() || roots->size() > 8) return false;
  return std::all_of(roots->begin(), roots->end(), [](const Json& r) {
    if (!r.is_string()) return false;
    const auto& t = r.get_ref<const std::string&>();
    return !t.empty() && t.size() <= 4096 && t[0] == '/';
  });
}

}  // namespace

fs::path root() {
  if (const char* set = std::getenv("ZORVIK_ROOT")) return fs::path(set);
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / "Library/Application Support/ZorvikLumbra";
}

Expected<fs::path> cwd(const Json& arguments) {
  std::string folder = "/";
  if (const Json* given = zorvik::json_member(arguments, "cwd"); given && given->is_string()) {
    folder = given->get<std::string>();
  } else if (const char* home = std::getenv("HOME")) {
    folder = home;
  }
  std::error_code ec;
  if (folder.empty() || folder[0] != '/' || !fs::is_directory(folder, ec))
    return bad("cwd must be an existing absolute directory.");
  return fs::path(folder);
}

std::optional<fs::path> clean(const fs::path& path) {
  return ::fsutil::lexical_absolute(path);
}

Answer secure_json(const fs::path& path) {
  auto where = clean(path);
  auto opened = where ? ::fsutil::open_file_settled(*where)
                      : ::fsutil::Opened<::fsutil::SettledFile>(
                            std::unexpected(::fsutil::OpenFail::of(::fsutil::OpenFail::Kind::Missing)));
  // A second name is a matter of ownership, like the mode and owner below.
  if (!opened && opened.error().kind == ::fsutil::OpenFail::Kind::HardLink)
    return denied("Local policy or execution record must be owner-only.");
  if (!opened) return denied("Local policy or execution record could not be opened safely.");
  if (opened->stat_failed) return denied("Local policy metadata unavailable.");
  const struct stat& st = opened->st;
  if (static_cast<std::uintmax_t>(st.st_size) > kLocalFileLimit || st.st_nlink != 1 || (st.st_mode & 0777) != 0600 ||
      st.st_uid != ::geteuid())
    return denied("Local policy or execution record must be owner-only.");
  std::string text;
  text.resize(kLocalFileLimit + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(opened->fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return denied("Local policy or execution record is unreadable.");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (!zorvik::is_valid_utf8(text)) return denied("Local policy or execution record is unreadable.");
  auto value = zorvik::parse_json_strict(text);
  if (!value) return denied("Local policy or execution record is invalid.");
  return std::move(*value);
}

Expected<Policy> policy(const fs::path& root) {
  auto read = secure_json(root / "config/lumbra-read-policy.json");
  if (!read) return std::unexpected(read.error());
  if (!read_policy_valid(*read)) return denied("This computer's enrollment record is not valid.");
  const Json* binding = zorvik::json_member(*read, "bindingId");
  if (!binding_text(binding)) return denied("Enrollment binding missing.");
  Policy out{binding->get<std::string>(), false};

  const fs::path execution = root / "config/lumbra-execution-policy.json";
  struct stat st {};
  if (::stat(execution.c_str(), &st) != 0) return out;
  auto value = secure_json(execution);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return denied("Execution policy invalid.");
  const Json* bound = zorvik::json_member(*value, "binding_id");
  const Json* enabled = zorvik::json_member(*value, "enabled");
  if (value->size() != 3 || !integer_one(zorvik::json_member(*value, "schema")) || !bound || !bound->is_string() ||
      bound->get_ref<const std::string&>() != out.binding_id || !enabled || !enabled->is_boolean())
    return denied("Execution policy does not match this enrolled device.");
  out.shell_enabled = enabled->get<bool>();
  return out;
}

namespace fsutil {
std::optional<::fsutil::OpenFail> private_dir(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ::fsutil::classify(std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode)) return ::fsutil::OpenFail::of(::fsutil::OpenFail::Kind::WrongKind);
  if (st.st_mode & 022) return ::fsutil::OpenFail::of(::fsutil::OpenFail::Kind::UnsafeDirMode);
  return std::nullopt;
}
}  // namespace fsutil

Expected<fs::path> run_dir(const fs::path& root) {
  auto base = clean(root);
  if (!base) return denied("Execution directory is unsafe.");
  fs::path level = *base;
  for (const char* name : {"nodes", "lumbra-shell", "executions"}) {
    level /= name;
    bool created = false;
    if (::mkdir(level.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return denied("Execution directory unavailable.");
    }
    auto dir = ::fsutil::open_nofollow(level, true);
    if (!dir) return denied("Execution directory is unsafe.");
    if (created && ::fchmod(dir->get(), 0700) != 0) return denied("Execution directory cannot be secured.");
    if (fsutil::private_dir(dir->get())) return denied("Execution directory is not private.");
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0) return denied("Execution directory unavailable.");
    if (st.st_uid != ::geteuid()) return denied("Execution directory has another owner.");
  }
  if (!zorvik::sync_dir(level).has_value()) return denied("Execution directory could not be persisted.");
  return level;
}

bool valid_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lumbra_shell
