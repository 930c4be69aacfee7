#include "lumbra_agents/policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include "common/text.hpp"
#include "fsutil/fsutil.hpp"

namespace lumbra_agents {
namespace {

using zorvik::Json;

constexpr std::uintmax_t kMaxRecordBytes = 196608;

bool is_integer_one(const Json* v) {
  return v && v->is_number_integer() && v->get<std::int64_t>() == 1;
}

bool valid_binding(const Json* v) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty() || s.size() > 128) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

// The read policy's shape, apart from the binding id.
bool read_policy_valid(const Json& v) {
  if (!v.is_object()) return false;
  static constexpr std::array<std::string_view, 6> kAllowed = {"scope",        "schema",       "bindingId",
                                                               "readApproved", "shellEnabled", "approvedRoots"};
  for (const auto& [name, _] : v.items())
    if (std::ranges::find(kAllowed, name) == kAllowed.end()) return false;
  if (!is_integer_one(zorvik::json_member(v, "schema"))) return false;
  const Json* read = zorvik::json_member(v, "readApproved");
  if (!read || !read->is_boolean()) return false;
  const Json* shell = zorvik::json_member(v, "shellEnabled");
  if (!shell || !shell->is_boolean() || shell->get<bool>()) return false;
  if (const Json* scope = zorvik::json_member(v, "scope")) {
    if (!scope->is_string()) return false;
    const auto& s = scope->get_ref<const std::string&>();
    if (s != "folders" && s != "home" && s != "disk") return false;
  }
  const Json* roots = zorvik::json_member(v, "approvedRoots");
  if (!roots || !roots->is_array() || roots->size() > 8) return false;
  for (const auto& r : *roots) {
    if (!r.is_string()) return false;
    const auto& s = r.get_ref<const std::string&>();
    if (s.empty() || s.size() > 4096 || s[0] != '/') return false;
  }
  return true;
}

bool agents_policy_valid(const Json& v, std::string_view binding_id) {
  if (!v.is_object()) return false;
  const Json* edits = zorvik::json_member(v, "edits");
  if (v.size() != (edits ? 4u : 3u)) return false;
  const Json* enabled = zorvik::json_member(v, "enabled");
  return is_integer_one(zorvik::json_member(v, "schema")) && zorvik::json_text_member(v, "binding_id") == binding_id &&
         enabled && enabled->is_boolean() && (!edits || edits->is_boolean());
}

constexpr std::array<std::string_view, 7> kCodexRead = {"exec",    "-s",    "read-only", "--skip-git-repo-check",
                                                        "--color", "never", "-"};
constexpr std::array<std::string_view, 7> kCodexEdit = {
    "exec", "-s", "workspace-write", "--skip-git-repo-check", "--color", "never", "-"};
constexpr std::array<std::string_view, 4> kCursorRead = {"-p", "--mode", "ask", "--"};
constexpr std::array<std::string_view, 4> kCursorEdit = {"-p", "--sandbox", "enabled", "--"};
constexpr std::array<std::string_view, 6> kClaudeRead = {"-p",   "--restricted",         "--permission-mode",
                                                         "plan", "--permission-prompts", "none"};
constexpr std::array<std::string_view, 6> kClaudeEdit = {"-p",          "--restricted",         "--permission-mode",
                                                         "acceptEdits", "--permission-prompts", "none"};
constexpr std::array<std::string_view, 4> kPiRead = {"-p", "--tools", "read,grep,find,ls", "--"};
constexpr std::array<std::string_view, 4> kPiEdit = {"-p", "--tools", "read,grep,find,ls,edit,write", "--"};

constexpr std::array<Agent, 4> kAgents = {{
    {"codex", "Codex CLI", "codex", kCodexRead, kCodexEdit, PromptBy::StandardInput},
    {"cursor", "Cursor Agent", "cursor-agent", kCursorRead, kCursorEdit, PromptBy::LastArgument},
    {"claude", "Claude Code", "claude", kClaudeRead, kClaudeEdit, PromptBy::StandardInput},
    {"pi", "Pi", "pi", kPiRead, kPiEdit, PromptBy::LastArgument},
}};

constexpr std::array<std::string_view, 9> kHomeFolders = {".local/bin", ".npm-global/bin", "bin",
                                                          ".bun/bin",   ".cargo/bin",      ".volta/bin",
                                                          ".yarn/bin",  "Library/pnpm",    ".local/share/pnpm"};
constexpr std::array<std::string_view, 4> kSystemFolders = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin",
                                                            "/usr/bin"};

bool usable_tool(const fs::path& candidate) {
  if (!zorvik::is_valid_utf8(candidate.native())) return false;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && (st.st_mode & 022) == 0 &&
         (st.st_uid == 0 || st.st_uid == ::geteuid());
}

// The components of an absolute path, as text for the name rules.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p.relative_path()) out.push_back(part.native());
  return out;
}

// Whether `root`'s components lead `path`'s, whole component by component.
bool leads(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::optional<fs::path> canonical_dir(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

}  // namespace

Reply<Json> secure_json(const fs::path& path) {
  const auto clean = path.is_absolute() ? fsutil::lexical_absolute(path) : std::nullopt;
  if (!clean) return refuse(4, "Local policy or execution record could not be opened safely.");
  auto fd = fsutil::open_file_settled(*clean);
  if (!fd) {
    // A second name fails the open already; it is the metadata rule.
    if (fd.error().kind == fsutil::OpenFail::Kind::HardLink)
      return refuse(4, "Local policy or execution record must be owner-only.");
    return refuse(4, "Local policy or execution record could not be opened safely.");
  }
  if (fd->stat_failed) return refuse(4, "Local policy metadata unavailable.");
  const struct stat& st = fd->st;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxRecordBytes || st.st_nlink != 1 || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid())
    return refuse(4, "Local policy or execution record must be owner-only.");
  std::string text;
  char buf[16384];
  while (text.size() <= kMaxRecordBytes) {
    const ssize_t n = ::read(fd->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(4, "Local policy or execution record is unreadable.");
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxRecordBytes + 1) text.resize(kMaxRecordBytes + 1);
  if (!zorvik::is_valid_utf8(text)) return refuse(4, "Local policy or execution record is unreadable.");
  auto value = zorvik::parse_json_strict(text);
  if (!value) return refuse(4, "Local policy or execution record is invalid.");
  return std::move(*value);
}

Reply<Policy> policy(const fs::path& root) {
  auto read = secure_json(root / "config/lumbra-read-policy.json");
  if (!read) return std::unexpected(std::move(read).error());
  if (!read_policy_valid(*read)) return refuse(4, "This computer's enrollment record is not valid.");
  const Json* binding = zorvik::json_member(*read, "bindingId");
  if (!valid_binding(binding)) return refuse(4, "Enrollment binding missing.");

  Policy out;
  out.binding_id = binding->get<std::string>();
  out.scope = zorvik::json_text_member(*read, "scope").value_or("folders");
  for (const auto& r : (*read)["approvedRoots"]) out.approved_roots.push_back(r.get<std::string>());

  const fs::path agents_file = root / "config/lumbra-agents-policy.json";
  struct stat st {};
  if (::stat(agents_file.c_str(), &st) != 0) return out;
  auto agents_policy = secure_json(agents_file);
  if (!agents_policy) return std::unexpected(std::move(agents_policy).error());
  if (!agents_policy_valid(*agents_policy, out.binding_id))
    return refuse(4, "Agent policy does not match this enrolled device.");
  out.tasks_enabled = (*agents_policy)["enabled"].get<bool>();
  const Json* edits = zorvik::json_member(*agents_policy, "edits");
  out.edits_allowed = out.tasks_enabled && edits && edits->get<bool>();
  return out;
}

std::span<const Agent> agents() {
  return kAgents;
}

const Agent* agent(std::string_view id) {
  for (const auto& a : kAgents)
    if (a.id == id) return &a;
  return nullptr;
}

std::optional<fs::path> locate(const fs::path& home, const Agent& agent) {
  // Without an absolute home folder only the system folders are searched.
  const bool has_home = home.is_absolute();
  std::vector<fs::path> folders;
  if (has_home)
    for (auto f : kHomeFolders) folders.push_back(home / f);
  for (auto f : kSystemFolders) folders.emplace_back(f);
  if (has_home) {
    std::vector<fs::path> versions;
    std::error_code ec;
    for (fs::directory_iterator it(home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().native();
      if (name.starts_with("v")) versions.push_back(it->path() / "bin");
    }
    std::ranges::sort(versions, std::greater<>());
    folders.insert(folders.end(), versions.begin(), versions.end());
  }
  std::vector<fs::path> candidates;
  for (const auto& f : folders) candidates.push_back(f / agent.tool);
  if (has_home && agent.id == "claude") candidates.push_back(home / ".claude/local/claude");
  for (const auto& c : candidates)
    if (usable_tool(c)) return c;
  return std::nullopt;
}

Reply<fs::path> workdir(const Policy& policy, const fs::path& home, std::string_view cwd) {
  const auto canonical = canonical_dir(fs::path(std::string(cwd)));
  struct stat st {};
  if (!canonical || ::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse(2, "The folder does not exist.");
  // The folder is stored as JSON text: one that is not UTF-8 cannot be.
  if (!zorvik::is_valid_utf8(canonical->native())) return refuse(4, "That folder is not available to agent tasks.");
  const auto parts = components(*canonical);
  if (std::ranges::any_of(parts, [](const std::string& p) { return fsutil::sensitive_name(p); }) ||
      fsutil::credential_sequence(parts))
    return refuse(4, "That folder is not available to agent tasks.");

  bool inside = false;
  if (policy.scope == "disk") {
    inside = true;
  } else if (policy.scope == "home") {
    const auto h = home.is_absolute() ? canonical_dir(home) : std::nullopt;
    inside = h && leads(*h, *canonical);
  } else {
    for (const auto& r : policy.approved_roots) {
      const auto root = canonical_dir(r);
      if (root && leads(*root, *canonical)) {
        inside = true;
        break;
      }
    }
  }
  if (!inside) return refuse(4, "That folder is outside what this computer shares.");
  return *canonical;
}

bool valid_id(std::string_view text) {
  return execution_auth::is_uuid_text(text);
}

}  // namespace lumbra_agents
