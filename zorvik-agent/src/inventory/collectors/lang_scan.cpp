#include "inventory/collectors/lang_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "inventory/application_env.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::inventory {

bool SeenSet::insert(const std::string& name, const std::string& version) {
  return seen_.emplace(name, version).second;
}

void SeenSet::pass(Rows&& rows, Rows& out) {
  for (auto& r : rows)
    if (insert(r.name, r.version)) out.push_back(std::move(r));
}

Rows dedup_rows(Rows rows) {
  SeenSet seen;
  Rows out;
  out.reserve(rows.size());
  seen.pass(std::move(rows), out);
  return out;
}

namespace collectors::collect_lang {

namespace {

// An environment variable that is set and not empty, as raw bytes.
std::optional<std::string> env_raw_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

EntryType own_type(int dir_fd, const dirent* e) {
  switch (e->d_type) {
    case DT_REG:
      return EntryType::file;
    case DT_DIR:
      return EntryType::dir;
    case DT_LNK:
      return EntryType::link;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::other;
  if (S_ISREG(st.st_mode)) return EntryType::file;
  if (S_ISDIR(st.st_mode)) return EntryType::dir;
  if (S_ISLNK(st.st_mode)) return EntryType::link;
  return EntryType::other;
}

// Calls `fn(name, type)` for every entry of `dir` but "." and ".."; false
// when the folder cannot be opened.
template <typename Fn>
bool for_each_entry(const std::string& dir, Fn&& fn) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return false;
  const int fd = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fn(name, own_type(fd, e));
  }
  return true;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

void bounded_walk(const std::string& dir, const std::vector<std::string_view>& names, unsigned max_depth,
                  unsigned depth, std::vector<fs::path>& found) {
  if (depth > max_depth) return;
  std::vector<std::string> subdirs;
  for_each_entry(dir, [&](std::string_view name, EntryType type) {
    if (type == EntryType::file) {
      if (std::find(names.begin(), names.end(), name) != names.end()) found.emplace_back(join(dir, name));
    } else if (type == EntryType::dir && depth < max_depth && !skip_dir_name(name)) {
      subdirs.push_back(join(dir, name));
    }
  });
  for (const auto& sub : subdirs) bounded_walk(sub, names, max_depth, depth + 1, found);
}

constexpr std::string_view kDepsJson = ".deps.json";
constexpr unsigned kSuffixMaxDepth = 6;

bool is_deps_json(std::string_view name) {
  return name.size() >= kDepsJson.size() && name.ends_with(kDepsJson);
}

void suffix_walk(const std::string& dir, unsigned depth, std::vector<fs::path>& found) {
  std::vector<std::string> subdirs;
  for_each_entry(dir, [&](std::string_view name, EntryType type) {
    if (type == EntryType::file) {
      if (is_deps_json(name)) found.emplace_back(join(dir, name));
    } else if (type == EntryType::dir && depth < kSuffixMaxDepth && !skip_dir_name(name)) {
      subdirs.push_back(join(dir, name));
    }
  });
  for (const auto& sub : subdirs) suffix_walk(sub, depth + 1, found);
}

// Every file name the collectors search the scan roots for, and the deepest
// level any of them searches.
constexpr std::array<std::string_view, 17> kSharedNames = {"pyvenv.cfg",
                                                           "go.sum",
                                                           "package-lock.json",
                                                           "yarn.lock",
                                                           "pnpm-lock.yaml",
                                                           "project.assets.json",
                                                           "composer.lock",
                                                           "installed.json",
                                                           "pubspec.lock",
                                                           "Package.resolved",
                                                           "renv.lock",
                                                           "DESCRIPTION",
                                                           "conan.lock",
                                                           "Podfile.lock",
                                                           "mix.lock",
                                                           "Manifest.toml",
                                                           "cabal.project.freeze"};
constexpr unsigned kSharedMaxDepth = 7;

bool is_shared_name(std::string_view name) {
  return std::find(kSharedNames.begin(), kSharedNames.end(), name) != kSharedNames.end();
}

// One walk for both searches: the same folders entered, the same links
// ignored; files recorded with their level.
void shared_walk(const std::string& dir, std::size_t root, unsigned depth, std::vector<SharedScan::Found>& named,
                 std::vector<SharedScan::Found>& deps_json) {
  std::vector<std::string> subdirs;
  for_each_entry(dir, [&](std::string_view name, EntryType type) {
    if (type == EntryType::file) {
      if (is_shared_name(name)) named.push_back({root, depth, join(dir, name)});
      if (is_deps_json(name) && depth <= kSuffixMaxDepth) deps_json.push_back({root, depth, join(dir, name)});
    } else if (type == EntryType::dir && depth < kSharedMaxDepth && !skip_dir_name(name)) {
      subdirs.push_back(join(dir, name));
    }
  });
  for (const auto& sub : subdirs) shared_walk(sub, root, depth + 1, named, deps_json);
}

thread_local SharedScan* t_shared = nullptr;

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = env_raw_nonempty("HOME")) return fs::path(*home);
  if (auto profile = env_raw_nonempty("USERPROFILE")) return fs::path(*profile);
  auto drive = env_raw_nonempty("HOMEDRIVE");
  auto path = env_raw_nonempty("HOMEPATH");
  if (drive && path) return fs::path(*drive + *path);
  return std::nullopt;
}

std::vector<fs::path> scan_roots() {
  std::vector<fs::path> roots;
  const auto setting = application_env("ZORVIK_SBOM_SCAN_ROOTS");
  if (!setting) {
    if (auto home = home_dir()) roots.push_back(std::move(*home));
    return roots;
  }
  for (const auto piece : split_all(*setting, ':'))
    if (!piece.empty()) roots.emplace_back(std::string(piece));
  return roots;
}

bool skip_dir_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kSkipped = {"node_modules", "__pycache__", "target", "Library",
                                                               "Applications"};
  if (std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end()) return true;
  return name.starts_with('.') && name != ".venv" && name != ".local" && name != ".pyenv";
}

void find_files_bounded_walk(const fs::path& dir, const std::vector<std::string_view>& names, unsigned max_depth,
                             unsigned depth, std::vector<fs::path>& found) {
  bounded_walk(dir.native(), names, max_depth, depth, found);
}

SharedScan::SharedScan() : outer_(t_shared) {
  t_shared = this;
}

SharedScan::~SharedScan() {
  t_shared = outer_;
}

void SharedScan::walk(const std::vector<fs::path>& roots) {
  named_.clear();
  deps_json_.clear();
  for (std::size_t i = 0; i < roots.size(); ++i) shared_walk(roots[i].native(), i, 1, named_, deps_json_);
  roots_ = roots;
}

std::vector<fs::path> find_files_bounded(const std::vector<fs::path>& roots,
                                         std::initializer_list<std::string_view> names, unsigned max_depth) {
  const std::vector<std::string_view> wanted(names);
  std::vector<fs::path> found;
  SharedScan* shared = t_shared;
  if (shared != nullptr && max_depth <= kSharedMaxDepth && std::all_of(wanted.begin(), wanted.end(), is_shared_name)) {
    if (shared->roots_ != roots) shared->walk(roots);
    for (const auto& f : shared->named_)
      if (f.level <= max_depth && std::find(wanted.begin(), wanted.end(), f.path.filename().native()) != wanted.end())
        found.push_back(f.path);
  } else {
    for (const auto& root : roots) find_files_bounded_walk(root, wanted, max_depth, 1, found);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

void find_files_suffix_walk(const fs::path& dir, unsigned depth, std::vector<fs::path>& found) {
  if (SharedScan* shared = t_shared; shared != nullptr && depth == 1 && shared->roots_) {
    const auto& roots = *shared->roots_;
    if (const auto at = std::find(roots.begin(), roots.end(), dir); at != roots.end()) {
      const auto root = static_cast<std::size_t>(at - roots.begin());
      for (const auto& f : shared->deps_json_)
        if (f.root == root) found.push_back(f.path);
      return;
    }
  }
  suffix_walk(dir.native(), depth, found);
}

inventory::store::InventoryRow lang_row(std::string_view source, std::string_view name, std::string_view version,
                                        std::string_view collected_at) {
  inventory::store::InventoryRow row;
  row.kind = "library";
  row.source = source;
  row.name = name;
  row.version = version;
  row.collected_at = collected_at;
  row.scope = "machine";
  return row;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  // Opened without waiting: a named pipe in a scanned folder must not hang
  // the sweep (read_utf8_fd takes regular files only).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto text = read_utf8_fd(fd);
  ::close(fd);
  return text;
}

std::optional<std::string> read_utf8_fd(int fd) {
  auto text = zorvik::read_regular_fd(fd, std::numeric_limits<std::uintmax_t>::max(), "file");
  if (!text || !zorvik::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::size_t space_len(std::string_view text) {
  std::uint32_t cp = 0;
  const std::size_t n = text.empty() ? 0 : zorvik::utf8_seq(text, 0, cp);
  return n != 0 && zorvik::trim(text.substr(0, n)).empty() ? n : 0;
}

std::size_t find_space(std::string_view text) {
  for (std::size_t p = 0; p < text.size(); ++p)
    if (space_len(text.substr(p)) != 0) return p;
  return std::string_view::npos;
}

std::vector<std::string_view> first_words(std::string_view text, std::size_t max) {
  std::vector<std::string_view> words;
  while (words.size() < max) {
    while (const std::size_t n = space_len(text)) text.remove_prefix(n);
    if (text.empty()) break;
    const std::size_t end = find_space(text);
    words.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return words;
}

std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(sep);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Local files are read at any depth: a lock file may nest far deeper than
// any message, and the package-lock reader walks its nesting without
// recursion.
std::optional<nlohmann::json> parse_json_lenient(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

const nlohmann::json* object_member(const nlohmann::json& value, std::string_view name) {
  const auto* m = zorvik::json_member(value, name);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const nlohmann::json* array_member(const nlohmann::json& value, std::string_view name) {
  const auto* m = zorvik::json_member(value, name);
  return m != nullptr && m->is_array() ? m : nullptr;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  std::vector<DirEntry> entries;
  if (!for_each_entry(dir.native(), [&](std::string_view name, EntryType type) {
        entries.push_back({std::string(name), type});
      }))
    return std::nullopt;
  return entries;
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string lossy(std::string_view raw) {
  return zorvik_core::platform::utf8_lossy(raw);
}

}  // namespace collectors::collect_lang
}  // namespace zorvik_agent::inventory
