#pragma once
// What the language, editor and shell collectors share: the home folder, the
// scan roots, the depth-bounded search for project files, the row builder of
// language packages, first-wins de-duplication and small file helpers.
//
// Paths are raw bytes; only names compared with a text are decoded (invalid
// UTF-8 replaced). Nothing here fails: whatever cannot be read contributes
// nothing.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "inventory/store/rows.hpp"

namespace zorvik_agent::inventory {

using Rows = std::vector<inventory::store::InventoryRow>;

// First-wins de-duplication by (name, version), compared byte for byte.
class SeenSet {
 public:
  // True when the pair is new (and now remembered).
  bool insert(const std::string& name, const std::string& version);
  // Moves the rows of `rows` whose pair is new to the end of `out`, in order.
  void pass(Rows&& rows, Rows& out);

 private:
  std::set<std::pair<std::string, std::string>> seen_;
};

// The first row of each (name, version) pair, in order.
Rows dedup_rows(Rows rows);

namespace collectors::collect_lang {

namespace fs = std::filesystem;

// HOME, else USERPROFILE, else HOMEDRIVE followed by HOMEPATH (each only when
// set and not empty); none otherwise. Not checked for existence.
std::optional<fs::path> home_dir();

// The pieces of ZORVIK_SBOM_SCAN_ROOTS between ":" that are not empty (an
// empty or separators-only setting gives none); unset, the home folder alone.
std::vector<fs::path> scan_roots();

// "node_modules", "__pycache__", "target", "Library", "Applications" and
// hidden names other than ".venv", ".local" and ".pyenv".
bool skip_dir_name(std::string_view name);

// The regular files named one of `names` in each root and in its folders
// down to `max_depth` levels (the root is level 1), never entering a link or a
// folder `skip_dir_name` refuses (the roots themselves are not tested), sorted
// by path and without repeats.
std::vector<fs::path> find_files_bounded(const std::vector<fs::path>& roots,
                                         std::initializer_list<std::string_view> names, unsigned max_depth);
void find_files_bounded_walk(const fs::path& dir, const std::vector<std::string_view>& names, unsigned max_depth,
                             unsigned depth, std::vector<fs::path>& found);

// Appends, in listing order, the regular files whose name ends with
// ".deps.json" (at least 10 bytes) in `dir` and below it down to level 6,
// `dir` being level `depth`.
void find_files_suffix_walk(const fs::path& dir, unsigned depth, std::vector<fs::path>& found);

// While an object of this type lives, the searches made on its thread share
// one walk of the scan roots: the first search walks each root once for every
// file name a collector looks for (and the ".deps.json" suffix), down to the
// deepest level any collector searches; later searches of the same roots pick
// their files from what that walk found. Results are the same as without it.
// A sweep holds one for its run, so each sweep sees the tree as it is then.
class SharedScan {
 public:
  SharedScan();
  ~SharedScan();
  SharedScan(const SharedScan&) = delete;
  SharedScan& operator=(const SharedScan&) = delete;

  struct Found {
    std::size_t root;  // index into the roots walked
    unsigned level;    // the folder level the file lies at (a root is level 1)
    fs::path path;
  };

 private:
  friend std::vector<fs::path> find_files_bounded(const std::vector<fs::path>&, std::initializer_list<std::string_view>,
                                                  unsigned);
  friend void find_files_suffix_walk(const fs::path&, unsigned, std::vector<fs::path>&);
  void walk(const std::vector<fs::path>& roots);

  SharedScan* outer_;
  std::optional<std::vector<fs::path>> roots_;  // walked
  std::vector<Found> named_;                    // files of a shared name
  std::vector<Found> deps_json_;                // files of the suffix
};

// A language package row: kind "library", scope "machine", everything else
// empty or absent.
inventory::store::InventoryRow lang_row(std::string_view source, std::string_view name, std::string_view version,
                                        std::string_view collected_at);

// --- small helpers the collectors share ---

// The whole file when it is a regular file (links followed) that can be read
// and is valid UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path);

// The same for an open file descriptor (not closed here).
std::optional<std::string> read_utf8_fd(int fd);

// White space is what `zorvik::trim` removes (ASCII and Unicode).
// The byte length of the white-space character at the front of `text`; 0
// when it does not begin with one.
std::size_t space_len(std::string_view text);
// The offset of the first white-space character of `text`, or npos.
std::size_t find_space(std::string_view text);
// The first `max` words of `text`, separated by white space.
std::vector<std::string_view> first_words(std::string_view text, std::size_t max);

// `text` split at every `sep`, empty pieces kept ("" gives one empty piece).
std::vector<std::string_view> split_all(std::string_view text, char sep);

// The JSON document of `text`; none when it is no JSON document. Lenient on
// purpose: a repeated key keeps its last value, as hand-edited and merged
// lock and settings files sometimes have them.
std::optional<nlohmann::json> parse_json_lenient(std::string_view text);
// The member `name` of an object when it is an object (an array); null when
// absent, of another type, or `value` is no object.
const nlohmann::json* object_member(const nlohmann::json& value, std::string_view name);
const nlohmann::json* array_member(const nlohmann::json& value, std::string_view name);

// The lines of `text` split at "\n", a "\r" before it removed. A final line
// without "\n" counts; nothing after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// The type of a folder entry.
enum class EntryType { file, dir, link, other };
struct DirEntry {
  std::string name;  // raw bytes
  EntryType type;    // the entry's own type, links not followed
};
// The readable entries of `dir` in listing order ("." and ".." left out);
// none when it cannot be listed.
std::optional<std::vector<DirEntry>> list_dir(const fs::path& dir);

// Whether `path` is a folder / regular file, following links.
bool is_dir(const fs::path& path);
bool is_regular(const fs::path& path);

// `raw` with invalid UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view raw);

}  // namespace collectors::collect_lang
}  // namespace zorvik_agent::inventory
