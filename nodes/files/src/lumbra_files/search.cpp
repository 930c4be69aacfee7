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

#include "lumbra_files/literal.hpp"
#include "lumbra_files/read.hpp"

namespace lumbra_files {

namespace {

constexpr std::size_t kMaxQueryBytes = 256;
constexpr std::size_t kMaxLevel = 7;  // deepest level whose subfolders are entered
constexpr auto kSearchBudget = std::chrono::seconds(2);

// Accepts a line when the expression matches anywhere in it, or, without
// one, when the query occurs in it byte for byte; and finds in a whole text
// the lines that may be accepted, so that only those are looked at.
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
    } else {
      m.literals_.emplace_back(m.query_, false);
    }
    m.next_.resize(m.literals_.size());
    return m;
  }

  bool accepts(std::string_view text) const {
    if (re_) return RE2::PartialMatch(text, *re_);
    return ::memmem(text.data(), text.size(), query_.data(), query_.size()) != nullptr;
  }

  // Readies the search of a new text of the given kind.
  void begin(ops::TextKind kind) {
    for (auto& n : next_) n = Next{};
    non_ascii_ = kind == ops::TextKind::Ascii ? Next{0, std::string_view::npos} : Next{};
  }

  // A place at or after `from` in `text` (the text given to begin) inside the
  // first line from there on that may be accepted; npos when none may be.
  // Without the query, a line holds no match. An expression's every match
  // holds one of its literals in some letter case (or all of those marked
  // required), as long as the line is ASCII: a line that is not is always
  // looked at, since some letters outside ASCII match ASCII ones in any case.
  std::size_t next_candidate(std::string_view text, std::size_t from) {
    if (re_ && literals_.empty()) return from < text.size() ? from : std::string_view::npos;
    std::size_t best = std::string_view::npos;
    for (std::size_t i = 0; i < literals_.size(); ++i)
      best = std::min(best, advance(next_[i], from, [&] { return literals_[i].find(text, from); }));
    if (re_) best = std::min(best, advance(non_ascii_, from, [&] { return next_non_ascii(text, from); }));
    return best;
  }

 private:
  // The first place found at or after some earlier start; `at` is npos when
  // there was none from `from` on.
  struct Next {
    std::size_t from = std::string_view::npos;  // npos: not looked for yet
    std::size_t at = std::string_view::npos;
  };
  template <class Find>
  static std::size_t advance(Next& next, std::size_t from, Find find) {
    if (next.from == std::string_view::npos || next.from > from ||
        (next.at != std::string_view::npos && next.at < from)) {
      next.from = from;
      next.at = find();
    }
    return next.at;
  }

  static bool is_ascii(std::string_view text) {
    return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  }

  // The expression's literals (in lower case, FilteredRE2's atoms): when no
  // match can lack all of them, lines without one need no look. When some
  // literal is in every match, that one alone is looked for.
  void prepare_filter(const RE2::Options& options) {
    re2::FilteredRE2 filter(kMinLiteral);
    int id = 0;
    if (filter.Add(query_, options, &id) != RE2::NoError) return;
    std::vector<std::string> atoms;
    filter.Compile(&atoms);
    // No literal at all, or one outside ASCII: every line is looked at.
    if (atoms.empty() || !std::ranges::all_of(atoms, [](const std::string& a) { return is_ascii(a); })) return;
    auto possible_with = [&](const std::vector<int>& found) {
      std::vector<int> possible;
      filter.AllPotentials(found, &possible);
      return !possible.empty();
    };
    if (possible_with({})) return;
    std::optional<std::size_t> required;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      std::vector<int> others;
      for (std::size_t j = 0; j < atoms.size(); ++j)
        if (j != i) others.push_back(static_cast<int>(j));
      if (!possible_with(others) && (!required || atoms[i].size() > atoms[*required].size())) required = i;
    }
    if (required) {
      literals_.emplace_back(atoms[*required], true);
    } else {
      for (const auto& a : atoms) literals_.emplace_back(a, true);
    }
  }

  static constexpr int kMinLiteral = 3;
  std::string query_;
  std::unique_ptr<RE2> re_;
  std::vector<Literal> literals_;  // the query, or the expression's literals looked for
  std::vector<Next> next_;         // per literal
  Next non_ascii_;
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
    // Only the lines that may match are looked at, found in the whole text.
    matcher.begin(*read);
    const std::string_view all = text;
    std::size_t number = 1;  // of the line that starts at `next_line`
    for (std::size_t next_line = 0; next_line < all.size();) {
      const std::size_t at = matcher.next_candidate(all, next_line);
      if (at == std::string_view::npos) return;
      // The line that holds `at` (a line feed is part of the line it ends).
      std::size_t start = next_line;
      if (const void* feed = at > next_line ? ::memrchr(all.data() + next_line, '\n', at - next_line) : nullptr)
        start = static_cast<std::size_t>(static_cast<const char*>(feed) - all.data()) + 1;
      number += static_cast<std::size_t>(std::count(all.begin() + next_line, all.begin() + start, '\n'));
      const std::size_t feed = all.find('\n', at);
      std::string_view line = all.substr(start, feed == std::string_view::npos ? feed : feed - start);
      next_line = feed == std::string_view::npos ? all.size() : feed + 1;
      if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string_view tested = line.substr(0, ops::char_prefix_bytes(line, kSearchLineChars));
      if (matcher.accepts(tested)) {
        std::string_view shown = tested.substr(0, ops::char_prefix_bytes(tested, kSearchTextChars));
        // The shown text is shorter than the line only when the line has more characters.
        if (add(zorvik::Json{{"path", opened->path},
                             {"line", number},
                             {"text", std::string(shown)},
                             {"line_truncated", shown.size() < line.size()}}))
          return;
      }
      ++number;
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
