#include "config/config_env.hpp"

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace zorvik_core::config_env {
namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

size_t skip_ws(std::string_view s, size_t p) {
  while (p < s.size() && is_ws(s[p])) ++p;
  return p;
}

struct Template {
  size_t end;  // one past the closing braces
  std::string_view name;
  bool has_default;
  std::string_view default_text;
};

// Matches a template starting exactly at `i` (which holds "{{").
std::optional<Template> match_at(std::string_view s, size_t i) {
  size_t p = skip_ws(s, i + 2);
  if (p >= s.size() || !is_name_start(s[p])) return std::nullopt;
  size_t name_start = p;
  while (p < s.size() && is_name_char(s[p])) ++p;
  std::string_view name = s.substr(name_start, p - name_start);
  p = skip_ws(s, p);
  if (s.substr(p).starts_with("}}")) return Template{p + 2, name, false, {}};
  if (p >= s.size() || s[p] != '|') return std::nullopt;
  size_t d0 = p + 1;
  // The default is the shortest text (without a line break) after which only
  // white space stands before the closing braces.
  for (size_t q = d0; q <= s.size(); ++q) {
    size_t r = skip_ws(s, q);
    if (s.substr(r).starts_with("}}")) return Template{r + 2, name, true, s.substr(d0, q - d0)};
    if (q == s.size() || s[q] == '\n') break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view strip_matching_quotes(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return text.substr(1, text.size() - 2);
  return text;
}

zorvik::Result<std::string> substitute_env_vars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::set<std::string> missing;
  size_t copied = 0;
  for (size_t i = text.find("{{"); i != std::string_view::npos; i = text.find("{{", i)) {
    auto t = match_at(text, i);
    if (!t) {
      ++i;
      continue;
    }
    out.append(text, copied, i - copied);
    std::string name(t->name);
    if (auto v = zorvik::env_text(name.c_str())) {
      out += *v;
    } else if (t->has_default) {
      out += zorvik::trim(t->default_text);
    } else {
      missing.insert(std::move(name));
    }
    i = copied = t->end;
  }
  out.append(text, copied);
  if (!missing.empty()) {
    std::string list;
    for (const auto& n : missing) list += (list.empty() ? "" : ", ") + n;
    return zorvik::fail("missing environment variable(s) with no default: " + list);
  }
  return out;
}

zorvik::Status load_env_file(const std::filesystem::path& path) {
  auto content = zorvik::read_regular_file(path, kMaxEnvFileBytes, "env file");
  if (!content) return zorvik::fail(std::move(content.error()).context("read env file " + path.string()));
  std::string_view text = *content;
  if (!zorvik::is_valid_utf8(text))
    return zorvik::fail(zorvik::Error("read env file " + path.string()).caused_by("stream did not contain valid UTF-8"));
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  struct Line {
    size_t number;
    std::string_view text;
  };
  std::vector<Line> lines;
  size_t number = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    lines.push_back({++number, raw});
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  auto malformed = [&](const Line& l, std::string_view shown) {
    return zorvik::fail(fmt::format("{}: line {}: expected KEY=VALUE, got {}", path.string(), l.number, zorvik::quoted(shown)));
  };

  // A NUL cannot be placed in the environment: refuse the file before any
  // assignment is made.
  for (const auto& l : lines)
    if (l.text.find('\0') != std::string_view::npos) return malformed(l, zorvik::trim(l.text));

  for (const auto& l : lines) {
    std::string_view t = zorvik::trim(l.text);
    if (t.empty() || t.front() == '#') continue;
    if (t.size() >= 7 && t.starts_with("export ")) t.remove_prefix(7);
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return malformed(l, t);
    std::string key(zorvik::trim(t.substr(0, eq)));
    if (key.empty()) return malformed(l, t);
    std::string value(strip_matching_quotes(zorvik::trim(t.substr(eq + 1))));
    if (zorvik::env_text(key.c_str())) continue;
    if (::setenv(key.c_str(), value.c_str(), 1) != 0) return malformed(l, t);
  }
  return {};
}

}  // namespace zorvik_core::config_env
