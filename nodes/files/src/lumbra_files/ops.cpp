#include "lumbra_files/ops.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include "common/text.hpp"
#include "lumbra_files/literal.hpp"

namespace lumbra_files::ops {

namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

constexpr std::size_t kMaxPathBytes = 4096;
constexpr int kMaxMeasures = 64;
constexpr std::size_t kListingReadLimit = 4096;
constexpr auto kListingBudget = std::chrono::seconds(2);

Fail forbidden(std::string message) {
  return Fail{FailKind::Forbidden, std::move(message)};
}

// True when `path` is `base` or lies inside it, component by component.
bool within(const Components& path, const Components& base) {
  return base.size() <= path.size() && std::equal(base.begin(), base.end(), path.begin());
}

std::vector<std::string_view> split_slashes(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// "'<name>'" followed by `rest`, built by appending (g++ 12 warns falsely
// about a string concatenated onto a literal at -O3).
std::string named(std::string_view name, std::string_view rest) {
  std::string out;
  out.reserve(name.size() + rest.size() + 2);
  out.push_back('\'');
  out.append(name);
  out.push_back('\'');
  out.append(rest);
  return out;
}

std::string os_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The request path as a clean absolute candidate, before anything is opened.
std::expected<fs::path, Fail> candidate_of(const policy::Grant& grant, std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes)
    return std::unexpected(Fail{FailKind::BadRequest, "path must be 1 to 4096 bytes"});
  const auto parts = split_slashes(path);
  if (std::ranges::find(parts, std::string_view("..")) != parts.end())
    return std::unexpected(forbidden("PATH_OUTSIDE_SCOPE: '..' and drive prefixes are not accepted"));
  if (path.front() == '/') {
    auto clean = fsutil::lexical_absolute(fs::path(std::string(path)));
    if (!clean) return std::unexpected(forbidden("PATH_OUTSIDE_SCOPE: path is not an absolute path this node can use"));
    return *clean;
  }
  if (grant.approved_roots.empty())
    return std::unexpected(forbidden("PATH_OUTSIDE_SCOPE: path leaves the approved root"));
  fs::path candidate = grant.approved_roots.front();
  for (std::string_view part : parts) {
    if (part.empty() || part == ".") continue;
    candidate /= std::string(part);
  }
  return candidate;
}

}  // namespace

std::int32_t code_of(FailKind kind) {
  switch (kind) {
    case FailKind::BadRequest:
      return kBadRequest;
    case FailKind::Forbidden:
      return kForbidden;
    case FailKind::WrongType:
      return kWrongType;
    case FailKind::Unreadable:
      return kUnreadable;
    case FailKind::TooLarge:
      return kTooLarge;
  }
  return kUnreadable;
}

Param<std::string> required_str(const zorvik::Json& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) return std::unexpected(named(name, " is required"));
  if (!it->is_string()) return std::unexpected(named(name, " must be a string"));
  return it->get<std::string>();
}

Param<std::string> optional_str(const zorvik::Json& params, std::string_view name, std::string_view fallback) {
  auto it = params.find(name);
  if (it == params.end()) return std::string(fallback);
  if (!it->is_string()) return std::unexpected(named(name, " must be a string"));
  return it->get<std::string>();
}

Param<std::size_t> optional_usize(const zorvik::Json& params, std::string_view name, std::size_t fallback,
                                  std::size_t max) {
  constexpr std::size_t min = 1;
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  std::string range = std::to_string(min);
  range.append(" to ").append(std::to_string(max));
  if (!it->is_number()) return std::unexpected(named(name, " must be an integer"));
  bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
  if (!whole) return std::unexpected(named(name, " must be an integer from ").append(range));
  auto value = it->get<std::uint64_t>();
  if (value < min || value > max) return std::unexpected(named(name, " must be from ").append(range));
  return static_cast<std::size_t>(value);
}

std::optional<std::string> unexpected(const zorvik::Json& params, std::initializer_list<std::string_view> allowed) {
  // Object members are kept in ascending byte order of their names.
  for (const auto& [key, value] : params.items()) {
    if (std::ranges::find(allowed, std::string_view(key)) == allowed.end()) return "unknown parameter '" + key + "'";
  }
  return std::nullopt;
}

Fail map_open(const fsutil::OpenFail& failure) {
  using K = fsutil::OpenFail::Kind;
  switch (failure.kind) {
    case K::Symlink:
      return forbidden("SAFE_OPEN_DENIED: symlinks are not followed");
    case K::HardLink:
      return forbidden("SAFE_OPEN_DENIED: hard-linked files are not read");
    case K::Special:
      return forbidden("SPECIAL_FILE_DENIED: only regular files are read");
    case K::UnsafeDirMode:
      return forbidden("SAFE_OPEN_DENIED: directory mode is not acceptable");
    case K::Missing:
      return Fail{FailKind::Unreadable, "path does not exist"};
    case K::WrongKind:
      return Fail{FailKind::WrongType, "path is not the expected file or directory"};
    case K::SystemDenied:
      return forbidden(
          "SYSTEM_DENIED: this computer's privacy settings did not allow the read. Allow Full Disk "
          "Access for Zorvik Lumbra to read here.");
    case K::Other:
      break;
  }
  return Fail{FailKind::Unreadable, "path could not be opened: " + failure.text};
}

namespace {

// A candidate path that passed every check made before anything is opened.
struct Checked {
  fs::path candidate;
  Components parts;        // its normal components
  std::size_t root_index;  // the approved root it lies in
  std::size_t root_depth;  // how many of `parts` belong to that root
};

std::expected<Checked, Fail> check_path(const policy::Grant& grant, std::string_view path) {
  auto candidate = candidate_of(grant, path);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  Checked c{std::move(*candidate), {}, 0, 0};
  c.parts = fsutil::normals(c.candidate);

  bool found = false;
  for (; c.root_index < grant.approved_roots.size(); ++c.root_index) {
    Components root_parts = fsutil::normals(grant.approved_roots[c.root_index]);
    if (within(c.parts, root_parts)) {
      c.root_depth = root_parts.size();
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(forbidden("PATH_OUTSIDE_SCOPE: path is outside the approved roots"));
  if (within(c.parts, fsutil::normals(grant.agent_root)))
    return std::unexpected(forbidden("SENSITIVE_PATH_DENIED: the agent root is excluded from reads"));
  if (grant.scope == policy::Scope::Disk && policy::off_disk(c.candidate))
    return std::unexpected(
        forbidden("PATH_OUTSIDE_SCOPE: other volumes and network mounts are not this computer's disk"));

  const std::span<const std::string> below(c.parts.begin() + static_cast<std::ptrdiff_t>(c.root_depth), c.parts.end());
  if (std::ranges::any_of(below, [](const std::string& name) { return fsutil::sensitive_name(name); }) ||
      fsutil::credential_sequence(below))
    return std::unexpected(forbidden("SENSITIVE_PATH_DENIED: credential and sensitive names are excluded"));
  return c;
}

// Inspects a freshly opened component: unless the scope is the whole disk,
// it must sit on the approved root's device.
std::expected<void, Fail> check_opened(const policy::Grant& grant, int fd, dev_t root_device) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(Fail{FailKind::Unreadable, "path could not be inspected: " + os_text(errno)});
  if (grant.scope != policy::Scope::Disk && st.st_dev != root_device)
    return std::unexpected(forbidden("PATH_OUTSIDE_SCOPE: mount points under an approved root are not followed"));
  return {};
}

}  // namespace

std::expected<Opened, Fail> resolve(const policy::Grant& grant, std::string_view path, bool want_directory) {
  auto c = check_path(grant, path);
  if (!c) return std::unexpected(std::move(c.error()));

  auto root = fsutil::open_nofollow(grant.approved_roots[c->root_index], true);
  if (!root) return std::unexpected(map_open(root.error()));
  struct stat st {};
  if (::fstat(root->get(), &st) != 0)
    return std::unexpected(Fail{FailKind::Unreadable, "approved root could not be inspected: " + os_text(errno)});
  const dev_t root_device = st.st_dev;

  const std::span<const std::string> below(c->parts.begin() + static_cast<std::ptrdiff_t>(c->root_depth),
                                           c->parts.end());
  if (below.empty()) {
    if (!want_directory) return std::unexpected(Fail{FailKind::WrongType, "path is not a regular file"});
    return Opened{c->candidate.string(), std::move(*root), root_device, c->root_index};
  }
  zorvik::UniqueFd current = std::move(*root);
  for (std::size_t i = 0; i < below.size(); ++i) {
    const bool last = i + 1 == below.size();
    auto child = fsutil::open_child(current.get(), below[i], last ? want_directory : true);
    if (!child) return std::unexpected(map_open(child.error()));
    current = std::move(*child);
    if (auto ok = check_opened(grant, current.get(), root_device); !ok) return std::unexpected(std::move(ok.error()));
  }
  return Opened{c->candidate.string(), std::move(current), root_device, c->root_index};
}

std::expected<Opened, Fail> resolve_in(const policy::Grant& grant, const Opened& folder, std::string_view name,
                                       bool want_directory) {
  std::string child = child_path(folder.path, name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      folder.root_index >= grant.approved_roots.size())
    return resolve(grant, child, want_directory);
  // The folder passed every check of resolve, so only what the one new
  // component adds is left to test.
  if (child.size() > kMaxPathBytes) return std::unexpected(Fail{FailKind::BadRequest, "path must be 1 to 4096 bytes"});
  for (std::size_t i = 0; i < folder.root_index; ++i) {
    // An earlier root could only hold the child by being the child itself.
    if (grant.approved_roots[i].native() == child) return resolve(grant, child, want_directory);
  }
  if (grant.agent_root.native() == child)
    return std::unexpected(forbidden("SENSITIVE_PATH_DENIED: the agent root is excluded from reads"));
  if (grant.scope == policy::Scope::Disk && policy::off_disk(child))
    return std::unexpected(
        forbidden("PATH_OUTSIDE_SCOPE: other volumes and network mounts are not this computer's disk"));
  const bool folder_is_root = grant.approved_roots[folder.root_index].native() == folder.path;
  const std::array<std::string, 2> pair{folder.path.substr(folder.path.rfind('/') + 1), std::string(name)};
  if (fsutil::sensitive_name(name) || (!folder_is_root && fsutil::credential_sequence(pair)))
    return std::unexpected(forbidden("SENSITIVE_PATH_DENIED: credential and sensitive names are excluded"));

  auto opened = fsutil::open_child(folder.fd.get(), name, want_directory);
  if (!opened) return std::unexpected(map_open(opened.error()));
  if (auto ok = check_opened(grant, opened->get(), folder.root_device); !ok)
    return std::unexpected(std::move(ok.error()));
  return Opened{std::move(child), std::move(*opened), folder.root_device, folder.root_index};
}

std::string child_path(const std::string& folder, std::string_view name) {
  std::string child = folder;
  if (child.empty() || child.back() != '/') child += '/';
  child += name;
  return child;
}

bool skip_dir(std::string_view name) {
  return fsutil::sensitive_name(name) || name == "node_modules" || name == "vendor" || name == "target" ||
         name == ".next" || name == ".venv";
}

TextKind text_kind(std::string_view bytes) {
  bool ascii = true;
  for (std::size_t at = next_non_ascii(bytes, 0); at != std::string_view::npos; at = next_non_ascii(bytes, at)) {
    std::uint32_t code_point = 0;
    const std::size_t n = zorvik::utf8_seq(bytes, at, code_point);
    if (n == 0) return TextKind::NotUtf8;
    ascii = false;
    at += n;
  }
  return ascii ? TextKind::Ascii : TextKind::Utf8;
}

bool valid_utf8(std::string_view bytes) {
  return text_kind(bytes) != TextKind::NotUtf8;
}

std::size_t char_prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

bool shrink_array(zorvik::Json& object, std::string_view member) {
  auto it = object.find(member);
  if (it == object.end() || !it->is_array() || it->empty()) return false;
  it->get_ref<zorvik::Json::array_t&>().resize(it->size() / 2);
  object["truncated"] = true;
  return true;
}

namespace {

bool shrink_content(zorvik::Json& object) {
  auto it = object.find("content");
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
  auto& text = it->get_ref<std::string&>();
  std::size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  text.resize(char_prefix_bytes(text, chars / 2));
  object["returned_lines"] = count_lines(text);
  object["truncated"] = true;
  object["has_more"] = true;
  object["next_offset"] = nullptr;
  return true;
}

}  // namespace

Outcome finish(std::expected<zorvik::Json, Fail> result) {
  if (!result) return {code_of(result.error().kind), std::move(result.error().message)};
  zorvik::Json& object = *result;
  for (int measured = 1;; ++measured) {
    std::string text;
    try {
      text = object.dump();
    } catch (const zorvik::Json::exception&) {
      return {kUnreadable, "result could not be encoded"};
    }
    if (text.size() <= kResultCap) return {kOk, std::move(text)};
    if (measured == kMaxMeasures) break;
    if (!shrink_array(object, "entries") && !shrink_array(object, "results") && !shrink_content(object)) break;
  }
  return {kTooLarge, "result exceeds " + std::to_string(kResultCap) + " bytes; narrow the request"};
}

Outcome get_status(const policy::Grant& grant, const zorvik::Json& params) {
  if (!params.empty())
    return {kBadRequest, "get_status takes no parameters; remove '" + params.items().begin().key() + "'"};
  zorvik::Json roots = zorvik::Json::array();
  for (const auto& root : grant.approved_roots) roots.push_back(root.string());
  return finish(zorvik::Json{{"domain", "lumbra-files"},
                             {"read_only", true},
                             {"shell_enabled", false},
                             {"policy_schema", 1},
                             {"binding_id", grant.binding_id},
                             {"approved_roots", std::move(roots)},
                             {"read_approved", true}});
}

Outcome list_directory(const policy::Grant& grant, const zorvik::Json& params) {
  auto path = optional_str(params, "path", ".");
  if (!path) return {kBadRequest, path.error()};
  auto depth = optional_usize(params, "depth", 1, 4);
  if (!depth) return {kBadRequest, depth.error()};
  auto max_entries = optional_usize(params, "max_entries", 200, 500);
  if (!max_entries) return {kBadRequest, max_entries.error()};
  if (auto unknown = unexpected(params, {"path", "depth", "max_entries"})) return {kBadRequest, *unknown};

  auto start = resolve(grant, *path, true);
  if (!start) return finish(std::unexpected(std::move(start.error())));
  const std::string start_path = start->path;
  start->fd.reset();

  const auto deadline = std::chrono::steady_clock::now() + kListingBudget;
  const Components agent_root = fsutil::normals(grant.agent_root);
  std::vector<std::pair<std::string, std::size_t>> stack{{start_path, 0}};
  zorvik::Json entries = zorvik::Json::array();
  bool truncated = false;

  while (!stack.empty()) {
    auto [folder, level] = std::move(stack.back());
    stack.pop_back();
    if (std::chrono::steady_clock::now() >= deadline) {
      truncated = true;
      break;
    }
    auto opened = resolve(grant, folder, true);
    if (!opened) {
      truncated = true;
      continue;
    }
    auto listing = fsutil::directory_entries(opened->fd.get(), kListingReadLimit);
    opened->fd.reset();
    if (!listing) {
      truncated = true;
      continue;
    }
    if (listing->truncated) truncated = true;
    for (const auto& entry : listing->entries) {
      if (fsutil::sensitive_name(entry.name)) continue;
      std::string child = child_path(folder, entry.name);
      if (within(fsutil::normals(child), agent_root)) continue;
      if (entries.size() >= *max_entries) {
        truncated = true;
        break;
      }
      entries.push_back(
          zorvik::Json{{"name", entry.name}, {"path", child}, {"type", entry.kind}, {"size_bytes", entry.size}});
      if (entry.kind == "directory" && level + 1 < *depth && !skip_dir(entry.name))
        stack.emplace_back(std::move(child), level + 1);
    }
  }
  return finish(zorvik::Json{
      {"path", start_path}, {"entries", std::move(entries)}, {"truncated", truncated}, {"read_only", true}});
}

}  // namespace lumbra_files::ops
