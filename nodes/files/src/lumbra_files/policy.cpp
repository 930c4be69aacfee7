#include "lumbra_files/policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/text.hpp"

#ifndef ZORVIK_SYSTEM_ROOT
#define ZORVIK_SYSTEM_ROOT "/var/lib/zorvik"
#endif

namespace lumbra_files::policy {

namespace {

namespace fs = std::filesystem;
using fsutil::OpenFail;
using Kind = OpenFail::Kind;

constexpr std::size_t kMaxPolicyBytes = 65536;
constexpr std::size_t kMaxRoots = 8;
constexpr std::size_t kMaxRootBytes = 4096;
constexpr std::size_t kMaxBindingChars = 128;

constexpr std::string_view kPolicyName = "lumbra-read-policy.json";
constexpr std::string_view kMissing = "read policy is missing at config/lumbra-read-policy.json under ZORVIK_ROOT";
constexpr std::string_view kHardLink =
    "read policy has another hard link; keep config/lumbra-read-policy.json as the only name";
constexpr std::string_view kTooBroad = "read policy approved root is too broad: ";
constexpr std::string_view kSchemaNumber = "read policy schema must be the number 1";

std::unexpected<LoadFail> refuse(std::string message) {
  return std::unexpected(LoadFail{std::move(message), false});
}

// Reading stops at `limit` bytes; a file that reaches it is one byte too long.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// True when `inner` is `outer` or lies below it, component by component.
bool at_or_under(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool binding_id_ok(const std::string& id) {
  // Every allowed character is ASCII, so bytes count as characters here.
  if (id.empty() || id.size() > kMaxBindingChars) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ':';
  });
}

std::optional<fs::path> home_folder() {
  auto home = nonempty("HOME");
  if (!home) return std::nullopt;
  return fsutil::lexical_absolute(*home);
}

Loaded<Grant> folder_scope(Grant grant, const zorvik::Json& roots, const std::optional<fs::path>& home) {
  if (roots.empty() || roots.size() > kMaxRoots) return refuse("read policy approvedRoots must contain 1 to 8 paths");
  for (const auto& entry : roots) {
    if (!entry.is_string()) return refuse("read policy approvedRoots entries must be strings");
    const auto& written = entry.get_ref<const std::string&>();
    if (written.size() > kMaxRootBytes) return refuse("read policy approved root is longer than 4096 bytes");
    auto clean = fsutil::lexical_absolute(written);
    if (!clean) return refuse("read policy approved root must be absolute with no '..': " + written);
    if (auto rejected = reject_root(*clean, grant.agent_root, home); !rejected) return refuse(rejected.error());
    const std::string shown = clean->string();
    auto opened = fsutil::open_nofollow(*clean, true);
    if (!opened) {
      switch (opened.error().kind) {
        case Kind::SystemDenied:
          grant.system_denied = true;
          break;
        case Kind::Missing:
          return refuse("read policy approved root does not exist: " + shown);
        case Kind::Symlink:
          return refuse("read policy approved root contains a symlink: " + shown);
        case Kind::Special:
        case Kind::WrongKind:
          return refuse("read policy approved root is not a directory: " + shown);
        default:
          return refuse(open_message(opened.error()));
      }
    }
    grant.approved_roots.push_back(std::move(*clean));
  }
  for (std::size_t i = 0; i < grant.approved_roots.size(); ++i) {
    for (std::size_t j = i + 1; j < grant.approved_roots.size(); ++j) {
      if (overlaps(grant.approved_roots[i], grant.approved_roots[j]))
        return refuse("read policy approved roots overlap; list disjoint directories");
    }
  }
  return grant;
}

Loaded<Grant> whole_scope(Grant grant, const zorvik::Json& roots, const std::optional<fs::path>& home) {
  std::optional<fs::path> expected;
  if (grant.scope == Scope::Disk) {
    expected = fs::path("/");
  } else if (home && *home != fs::path("/")) {
    expected = *home;
  }
  const bool matches = expected && roots.size() == 1 && roots[0].is_string() &&
                       fsutil::lexical_absolute(roots[0].get_ref<const std::string&>()) == expected;
  if (!matches) {
    return refuse(grant.scope == Scope::Disk
                      ? R"(read policy scope "disk" needs approvedRoots to be exactly ["/"])"
                      : R"(read policy scope "home" needs approvedRoots to be exactly the home folder)");
  }
  if (!fsutil::open_nofollow(*expected, true))
    return refuse("read policy approved root could not be opened: " + expected->string());
  grant.system_denied = fsutil::full_disk_access() == fsutil::DiskAccess::Denied;
  grant.approved_roots.push_back(*expected);
  return grant;
}

}  // namespace

std::optional<std::string> nonempty(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !*value || !zorvik::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

fs::path install_root() {
  if (auto root = nonempty("ZORVIK_ROOT")) return *root;
  if (auto root = nonempty("ZORVIK_DATA_DIR")) return *root;
  return ZORVIK_SYSTEM_ROOT;
}

std::string open_message(const OpenFail& fail) {
  switch (fail.kind) {
    case Kind::Symlink:
      return "read policy path contains a symlink";
    case Kind::HardLink:
      return "read policy has another hard link";
    case Kind::Special:
    case Kind::WrongKind:
      return "read policy must be a regular file";
    case Kind::UnsafeDirMode:
      return "read policy directory is group or world writable";
    case Kind::Missing:
      return std::string(kMissing);
    case Kind::SystemDenied:
      return "read policy could not be opened: the system denied access";
    case Kind::Other:
      break;
  }
  return "read policy could not be opened: " + fail.text;
}

std::expected<void, std::string> private_dir(const fs::path& path, std::string_view label) {
  auto opened = fsutil::open_nofollow(path, true);
  if (!opened) {
    if (opened.error().kind == Kind::Symlink)
      return std::unexpected("read policy " + std::string(label) + " is reached through a symlink");
    return std::unexpected(open_message(opened.error()));
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0)
    return std::unexpected(open_message(fsutil::classify(std::error_code(errno, std::system_category()))));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(open_message(OpenFail::of(Kind::WrongKind)));
  if ((st.st_mode & 022) != 0)
    return std::unexpected("read policy " + std::string(label) + " is group or world writable");
  return {};
}

bool overlaps(const fs::path& a, const fs::path& b) {
  const auto na = fsutil::normals(a);
  const auto nb = fsutil::normals(b);
  return at_or_under(na, nb) || at_or_under(nb, na);
}

bool off_disk(const fs::path& path) {
  if (!path.is_absolute()) return false;
  const auto parts = fsutil::normals(path);
  if (parts.empty()) return false;
  static constexpr std::array<std::string_view, 6> kOffDisk = {"Volumes", "net", "Network", "dev", "proc", "sys"};
  return std::find(kOffDisk.begin(), kOffDisk.end(), parts.front()) != kOffDisk.end();
}

std::expected<void, std::string> reject_root(const fs::path& candidate, const fs::path& agent_root,
                                             const std::optional<fs::path>& home) {
  const std::string shown = candidate.string();
  const auto parts = fsutil::normals(candidate);
  if (parts.empty()) return std::unexpected(std::string(kTooBroad) + shown);
  if (parts.size() == 2 && (parts[0] == "home" || parts[0] == "Users"))
    return std::unexpected(std::string(kTooBroad) + shown);
  if (parts.size() == 1 && (parts[0] == "tmp" || parts[0] == "home" || parts[0] == "root" || parts[0] == "Users"))
    return std::unexpected(std::string(kTooBroad) + shown);
  if (home && parts == fsutil::normals(*home)) return std::unexpected(std::string(kTooBroad) + shown);
  static constexpr std::array<std::string_view, 21> kSystem = {
      "bin", "sbin",   "usr",     "etc",          "var",     "opt",     "dev",   "proc", "sys",     "boot", "run",
      "tmp", "System", "Library", "Applications", "Volumes", "private", "cores", "net",  "Network", "root"};
  if (std::find(kSystem.begin(), kSystem.end(), parts.front()) != kSystem.end())
    return std::unexpected("read policy approved root is a system directory: " + shown);
  if (overlaps(candidate, agent_root))
    return std::unexpected(std::string(
        "read policy approved root overlaps ZORVIK_ROOT; approve a project directory outside the agent root"));
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return fsutil::sensitive_name(p); }) ||
      fsutil::credential_sequence(parts))
    return std::unexpected("read policy approved root includes a credential or sensitive directory: " + shown);
  return {};
}

Loaded<Grant> parse_grant(const fs::path& root, const zorvik::Json& value) {
  if (!value.is_object()) return refuse("read policy must be a JSON object");
  static constexpr std::array<std::string_view, 6> kMembers = {"schema",       "bindingId", "readApproved",
                                                               "shellEnabled", "scope",     "approvedRoots"};
  // The object's members come in ascending byte order of their names.
  for (const auto& [name, member] : value.items()) {
    if (std::find(kMembers.begin(), kMembers.end(), name) == kMembers.end())
      return refuse("read policy has unknown field '" + name + "'");
  }

  const auto schema = value.find("schema");
  if (schema == value.end() || !(schema->is_number_unsigned() || (schema->is_number_integer() && *schema >= 0)))
    return refuse(std::string(kSchemaNumber));
  if (*schema != 1) return refuse("read policy schema is not 1; this node only accepts schema 1");

  const auto binding = value.find("bindingId");
  if (binding == value.end() || !binding->is_string()) return refuse("read policy bindingId must be a string");
  const auto& binding_id = binding->get_ref<const std::string&>();
  if (!binding_id_ok(binding_id))
    return refuse("read policy bindingId must be 1 to 128 characters of letters, digits, '.', '_', '-', or ':'");

  const auto shell = value.find("shellEnabled");
  if (shell == value.end() || !shell->is_boolean() || shell->get<bool>())
    return refuse("read policy shellEnabled must be false; this node has no shell");

  Scope scope = Scope::Folders;
  if (const auto s = value.find("scope"); s != value.end()) {
    if (*s == "folders") {
      scope = Scope::Folders;
    } else if (*s == "home") {
      scope = Scope::Home;
    } else if (*s == "disk") {
      scope = Scope::Disk;
    } else {
      return refuse(R"(read policy scope must be "folders", "home" or "disk")");
    }
  }

  const auto roots = value.find("approvedRoots");
  if (roots == value.end() || !roots->is_array()) return refuse("read policy approvedRoots must be an array");

  const auto approved = value.find("readApproved");
  const bool is_bool = approved != value.end() && approved->is_boolean();
  if (!is_bool || !approved->get<bool>()) {
    if (is_bool && scope == Scope::Folders && roots->empty())
      return std::unexpected(LoadFail{std::string(kPendingMessage), true});
    return refuse("read policy readApproved must be true");
  }

  Grant grant;
  grant.binding_id = binding_id;
  grant.agent_root = root;
  grant.scope = scope;
  const auto home = home_folder();
  if (scope == Scope::Folders) return folder_scope(std::move(grant), *roots, home);
  return whole_scope(std::move(grant), *roots, home);
}

Loaded<Grant> load(const fs::path& root) {
  if (::geteuid() == 0)
    return refuse("lumbra-files refuses to run as root; start the agent as the user who owns the read policy");
  const auto clean = fsutil::lexical_absolute(root);
  if (!clean) return refuse("ZORVIK_ROOT must be an absolute path with no '..' components");
  if (*clean == fs::path("/")) return refuse("ZORVIK_ROOT must not be /");
  if (auto ok = private_dir(*clean, "zorvik root"); !ok) return refuse(ok.error());
  const fs::path config = *clean / "config";
  if (auto ok = private_dir(config, "config directory"); !ok) return refuse(ok.error());

  auto opened = fsutil::open_file_settled(config / kPolicyName);
  if (!opened) {
    switch (opened.error().kind) {
      case Kind::Symlink:
        return refuse("read policy path contains a symlink; use a real file at config/lumbra-read-policy.json");
      case Kind::HardLink:
        return refuse(std::string(kHardLink));
      case Kind::Missing:
        return refuse(std::string(kMissing));
      default:
        return refuse(open_message(opened.error()));
    }
  }
  if (opened->stat_failed) return refuse("read policy could not be inspected");
  const struct stat& st = opened->st;
  if (!S_ISREG(st.st_mode)) return refuse("read policy must be a regular file, not a symlink");
  if (st.st_nlink != 1) return refuse(std::string(kHardLink));
  if (st.st_uid != ::geteuid()) return refuse("read policy must be owned by the user running lumbra-files");
  if ((st.st_mode & 077) != 0)
    return refuse("read policy must not grant group or world permissions (use mode 0600 or 0400)");

  auto bytes = read_up_to(opened->fd.get(), kMaxPolicyBytes + 1);
  if (!bytes) return refuse("read policy could not be read");
  if (bytes->size() > kMaxPolicyBytes) return refuse("read policy is larger than 65536 bytes");
  auto value = zorvik::parse_json_strict(*bytes);
  if (!value) return refuse("read policy is not valid JSON");
  return parse_grant(*clean, *value);
}

}  // namespace lumbra_files::policy
