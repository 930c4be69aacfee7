#include "lumbra_files/search.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbra_files/read.hpp"

namespace lumbra_files {

namespace {

constexpr std::size_t kMaxQueryBytes = 256;
constexpr std::size_t kMaxLevel = 7;  // deepest level whose subfolders are entered
constexpr auto kSearchBudget = std::chrono::seconds(2);

// Accepts a text when the expression matches anywhere in it, or, without
// one, when the query occurs in it byte for byte.
class Matcher {
 public:
  static std::optional<Matcher> make(std::string query, bool regex) {
    Matcher m;
    m.query_ = std::move(query);
    if (regex) {
      RE2::Options options;
      options.set_log_errors(false);
      options.set_max_mem(kRegexMemoryLimit);
      m.re_ = std::make_unique<RE2>(m.query_, options);
      if (!m.re_->ok()) return std::nullopt;
      m.prepare_filter(options);
    }
    return m;
  }

  bool accepts(std::string_view text) const {
    if (re_) return RE2::PartialMatch(text, *re_);
    return ::memmem(text.data(), text.size(), query_.data(), query_.size()) != nullptr;
  }

  // False when no part of `text` can be accepted, so its lines need no look.
  // Every match holds the expression's required literals (in lower case), so
  // a text without them holds no match in any of its lines. The literals are
  // looked for only in ASCII text, where lowering letters is plain.
  bool may_accept_within(std::string_view text) {
    if (!re_) return accepts(text);
    if (!filter_ || !is_ascii(text)) return true;
    lowered_.assign(text);
    for (char& c : lowered_) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::vector<int> found;
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
      if (::memmem(lowered_.data(), lowered_.size(), atoms_[i].data(), atoms_[i].size()))
        found.push_back(static_cast<int>(i));
    }
    std::vector<int> possible;
    filter_->AllPotentials(found, &possible);
    return !possible.empty();
  }

 private:
  static bool is_ascii(std::string_view text) {
    return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  }

  void prepare_filter(const RE2::Options& options) {
    auto filter = std::make_unique<re2::FilteredRE2>(kMinLiteral);
    int id = 0;
    if (filter->Add(query_, options, &id) != RE2::NoError) return;
    filter->Compile(&atoms_);
    // No literal at all, or one outside ASCII: every text is looked at.
    if (atoms_.empty() || !std::ranges::all_of(atoms_, [](const std::string& a) { return is_ascii(a); })) return;
    filter_ = std::move(filter);
  }

  static constexpr int kMinLiteral = 3;
  std::string query_;
  std::unique_ptr<RE2> re_;
  std::unique_ptr<re2::FilteredRE2> filter_;
  std::vector<std::string> atoms_;
  std::string lowered_;
};

struct Walk {
  const policy::Grant& grant;
  Matcher& matcher;
  bool content = true;
  std::size_t max_results = 0;
  std::chrono::steady_clock::time_point deadline;

  zorvik::Json results = zorvik::Json::array();
  std::string text;  // the file being read, its storage kept from file to file
  std::size_t scanned = 0;
  std::size_t skipped = 0;
  bool truncated = false;
  bool stopped = false;

  bool out_of_time() const { return std::chrono::steady_clock::now() >= deadline; }

  // Adds a match; true when the results are full and the walk ends.
  bool add(zorvik::Json match) {
    results.push_back(std::move(match));
    if (results.size() >= max_results) {
      truncated = true;
      stopped = true;
    }
    return stopped;
  }

  void search_file(const ops::Opened& folder, std::string_view name) {
    auto opened = ops::resolve_in(grant, folder, name, false);
    if (!opened) {
      ++skipped;
      return;
    }
    auto read = read_limited(opened->fd.get(), kSearchFileLimit, text);
    opened->fd.reset();
    if (!read) {
      ++skipped;
      return;
    }
    // The lines are looked at only when the whole text may hold a match.
    if (!matcher.may_accept_within(text)) return;
    std::string_view rest = text;
    for (std::size_t number = 1; !rest.empty(); ++number) {
      std::size_t feed = rest.find('\n');
      std::string_view line = rest.substr(0, feed);
      rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
      if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string_view tested = line.substr(0, ops::char_prefix_bytes(line, kSearchLineChars));
      if (!matcher.accepts(tested)) continue;
      std::string_view shown = tested.substr(0, ops::char_prefix_bytes(tested, kSearchTextChars));
      // The shown text is shorter than the line only when the line has more characters.
      if (add(zorvik::Json{{"path", opened->path},
                           {"line", number},
                           {"text", std::string(shown)},
                           {"line_truncated", shown.size() < line.size()}}))
        return;
    }
  }

  void run(const std::string& start) {
    std::vector<std::pair<std::string, std::size_t>> stack{{start, 0}};
    while (!stack.empty() && !stopped) {
      auto [folder, level] = std::move(stack.back());
      stack.pop_back();
      if (out_of_time() || scanned >= kSearchEntryLimit) {
        truncated = true;
        break;
      }
      auto opened = ops::resolve(grant, folder, true);
      if (!opened) {
        ++skipped;
        continue;
      }
      auto listing = fsutil::directory_entries(opened->fd.get(), kSearchEntryLimit - scanned);
      if (!listing) {
        ++skipped;
        continue;
      }
      for (const auto& entry : listing->entries) {
        ++scanned;
        if (out_of_time() || scanned >= kSearchEntryLimit) {
          truncated = true;
          stopped = true;
          break;
        }
        if (fsutil::sensitive_name(entry.name)) {
          ++skipped;
          continue;
        }
        std::string child = ops::child_path(folder, entry.name);
        // The folder lies outside the agent root, so only the agent root itself can show up here.
        if (child == grant.agent_root.native()) {
          ++skipped;
        } else if (entry.kind == "directory") {
          if (level <= kMaxLevel && !ops::skip_dir(entry.name)) {
            stack.emplace_back(std::move(child), level + 1);
          } else {
            ++skipped;
          }
        } else if (entry.kind == "file") {
          if (!content) {
            if (matcher.accepts(entry.name) && add(zorvik::Json{{"path", child}})) break;
          } else if (entry.size <= kSearchFileLimit) {
            search_file(*opened, entry.name);
            if (stopped) break;
          } else {
            ++skipped;
          }
        } else {
          ++skipped;
        }
      }
      if (listing->truncated) truncated = true;
    }
  }
};

}  // namespace

ops::Outcome search(const policy::Grant& grant, const zorvik::Json& params) {
  auto query = ops::required_str(params, "query");
  if (!query) return {ops::kBadRequest, query.error()};
  if (query->empty() || query->size() > kMaxQueryBytes) return {ops::kBadRequest, "query must be 1 to 256 bytes"};
  auto path = ops::optional_str(params, "path", ".");
  if (!path) return {ops::kBadRequest, path.error()};
  auto search_type = ops::optional_str(params, "search_type", "content");
  if (!search_type) return {ops::kBadRequest, search_type.error()};
  if (*search_type != "files" && *search_type != "content")
    return {ops::kBadRequest, "search_type must be files or content"};
  bool regex = false;
  if (auto it = params.find("regex"); it != params.end()) {
    if (!it->is_boolean()) return {ops::kBadRequest, "'regex' must be a boolean"};
    regex = it->get<bool>();
  }
  auto max_results = ops::optional_usize(params, "max_results", 50, 100);
  if (!max_results) return {ops::kBadRequest, max_results.error()};
  if (auto unknown = ops::unexpected(params, {"query", "path", "search_type", "regex", "max_results"}))
    return {ops::kBadRequest, *unknown};

  auto matcher = Matcher::make(*query, regex);
  if (!matcher) return {ops::kBadRequest, "regex is invalid or exceeds the 1 MiB compile limit"};

  auto start = ops::resolve(grant, *path, true);
  if (!start) return ops::finish(std::unexpected(std::move(start.error())));
  const std::string start_path = start->path;
  start->fd.reset();

  Walk walk{.grant = grant,
            .matcher = *matcher,
            .content = *search_type == "content",
            .max_results = *max_results,
            .deadline = std::chrono::steady_clock::now() + kSearchBudget};
  walk.run(start_path);
  return ops::finish(zorvik::Json{
      {"results", std::move(walk.results)},
      {"truncated", walk.truncated},
      {"entries_scanned", walk.scanned},
      {"skipped", walk.skipped},
      {"excluded_directories",
       zorvik::Json::array({"vendor", "target", "node_modules", ".next", ".venv", "credential and sensitive names"})}});
}

}  // namespace lumbra_files
