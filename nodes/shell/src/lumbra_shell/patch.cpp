#include "lumbra_shell/patch.hpp"

#include <charconv>
#include <vector>

#include "common/text.hpp"

namespace lumbra_shell::writes {
namespace {

constexpr std::string_view kNoNewline = "\\ No newline at end of file";

// An unsigned decimal number; one leading '+' is tolerated.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The diff's lines: split at line feeds, a carriage return before one
// dropped with it, no empty line after a final line feed.
std::vector<std::string_view> diff_lines(std::string_view diff) {
  std::vector<std::string_view> out;
  while (!diff.empty()) {
    const auto end = diff.find('\n');
    std::string_view line = diff.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    diff.remove_prefix(end + 1);
  }
  return out;
}

// The old text's lines, each with its line feed (the last may lack one).
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(' ');
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<Range> patch_range(std::string_view token, char sign) {
  if (token.empty() || token.front() != sign) return std::nullopt;
  token.remove_prefix(1);
  const auto comma = token.find(',');
  const auto start = unsigned_number(token.substr(0, comma));
  if (!start) return std::nullopt;
  if (comma == std::string_view::npos) return Range{*start, 1};
  const std::string_view rest = token.substr(comma + 1);
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  const auto count = unsigned_number(rest);
  if (!count) return std::nullopt;
  return Range{*start, *count};
}

Expected<std::string> patch(std::string_view old, std::string_view diff) {
  if (!zorvik::is_valid_utf8(old)) return bad("Patches require UTF-8 text.");
  const std::vector<std::string_view> lines = diff_lines(diff);
  if (lines.size() < 2 || lines[0].size() < 4 || !lines[0].starts_with("--- ") || lines[1].size() < 4 ||
      !lines[1].starts_with("+++ "))
    return bad("A single-file unified diff with two headers is required.");
  if (lines.size() == 2) return bad("PATCH_CONFLICT: patch has no hunks.");

  const std::vector<std::string_view> old_lines = text_lines(old);
  std::string out;
  std::uint64_t out_lines = 0;
  std::size_t cursor = 0;
  std::size_t at = 2;
  while (at < lines.size()) {
    const std::string_view header = lines[at++];
    if (header.size() < 4 || !header.starts_with("@@ -")) return bad("PATCH_CONFLICT: invalid or multiple-file patch.");
    const auto pieces = split_spaces(header);
    if (pieces.size() < 4 || pieces[3] != "@@") return bad("PATCH_CONFLICT: invalid hunk header.");
    const auto old_range = patch_range(pieces[1], '-');
    if (!old_range) return bad("PATCH_CONFLICT: invalid old range.");
    const auto new_range = patch_range(pieces[2], '+');
    if (!new_range) return bad("PATCH_CONFLICT: invalid new range.");

    std::uint64_t position = old_range->start;
    if (old_range->count != 0) {
      if (old_range->start < 1) return bad("PATCH_CONFLICT: invalid hunk position.");
      position = old_range->start - 1;
    }
    if (position < cursor || position > old_lines.size()) return bad("PATCH_CONFLICT: hunk outside the expected file.");
    for (; cursor < position; ++cursor, ++out_lines) out += old_lines[cursor];
    if (new_range->start != out_lines + (new_range->count != 0 ? 1 : 0))
      return bad("PATCH_CONFLICT: new range does not match preceding edits.");

    std::uint64_t old_count = 0;
    std::uint64_t new_count = 0;
    while (at < lines.size() && !(lines[at].size() >= 3 && lines[at].starts_with("@@ "))) {
      // A hunk that holds all its lines ends there: what follows must be the
      // next hunk, so a second file's headers are not taken for edits.
      if (old_count == old_range->count && new_count == new_range->count) break;
      const std::string_view line = lines[at++];
      const char kind = line.empty() ? '\0' : line.front();
      if (kind != ' ' && kind != '+' && kind != '-') return bad("PATCH_CONFLICT: unsupported hunk line.");
      std::string text(line.substr(1));
      if (at < lines.size() && lines[at] == kNoNewline) {
        ++at;
      } else {
        text += '\n';
      }
      if (kind != '+') {
        if (cursor >= old_lines.size() || old_lines[cursor] != text)
          return bad("PATCH_CONFLICT: context/deleted line differs; file was unchanged.");
        ++cursor;
        ++old_count;
      }
      if (kind != '-') {
        out += text;
        ++out_lines;
        ++new_count;
      }
    }
    if (old_count != old_range->count || new_count != new_range->count)
      return bad("PATCH_CONFLICT: hunk lengths differ.");
  }
  for (; cursor < old_lines.size(); ++cursor) out += old_lines[cursor];
  return out;
}

}  // namespace lumbra_shell::writes
