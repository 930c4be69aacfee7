#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace zorvik::log {

struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;  // longest prefix wins

  Level level_for(std::string_view target) const {
    Level best = default_level;
    size_t best_len = 0;
    for (const auto& [prefix, lvl] : targets) {
      bool match = target == prefix || (target.size() > prefix.size() && target.starts_with(prefix) &&
                                        target.substr(prefix.size()).starts_with("::"));
      if (match && prefix.size() >= best_len) {
        best = lvl;
        best_len = prefix.size();
      }
    }
    return best;
  }
};

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::error;
  if (l == "off") return Level::off;
  return std::nullopt;
}

std::optional<Filter> parse_filter(std::string_view spec) {
  Filter f;
  bool any = false;
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    std::string_view part =
        trim(spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(part)) {
        f.default_level = *l;
      } else {
        // A bare target enables everything for it.
        f.targets.emplace_back(std::string(part), Level::trace);
      }
    } else {
      auto l = parse_level(trim(part.substr(eq + 1)));
      std::string_view target = trim(part.substr(0, eq));
      if (!l || target.empty()) return std::nullopt;
      f.targets.emplace_back(std::string(target), *l);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

struct State {
  std::mutex mu;
  Filter filter;
  bool colour = true;
  int file_fd = -1;
};

State& state() {
  static State s;
  return s;
}

std::atomic<int> g_min_level{static_cast<int>(Level::info)};

const char* level_name(Level l) {
  switch (l) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
    default:
      return "  OFF";
  }
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    case Level::error:
      return "\x1b[31m";
    default:
      return "";
  }
}

// Whether `text` holds a control (NUL and escape sequences among them) or a
// byte that is not part of well-formed UTF-8.
bool needs_escapes(std::string_view text) {
  for (std::size_t p = 0; p < text.size();) {
    const auto c = static_cast<unsigned char>(text[p]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = utf8_seq(text, p, cp);
    if (n == 0) return true;
    p += n;
  }
  return false;
}

// Appends `text` with each control and each byte outside well-formed UTF-8
// written as \n, \r, \t or \xHH, and, with `quoted`, quotation marks and
// backslashes escaped too; every other byte is copied.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t p = 0; p < text.size();) {
    const auto c = static_cast<unsigned char>(text[p]);
    if (c >= 0x80) {
      std::uint32_t cp = 0;
      if (const std::size_t n = utf8_seq(text, p, cp); n != 0) {
        out.append(text.substr(p, n));
        p += n;
        continue;
      }
      out += fmt::format("\\x{:02X}", c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02X}", c);
    } else if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
    ++p;
  }
}

// A field value as it is unless it could end the line or hide in it: such a
// value (and one that starts with a quotation mark, so that it cannot pass
// for one) is written in quotation marks with its escapes.
void append_value(std::string& out, std::string_view value) {
  if (!needs_escapes(value) && !value.starts_with('"')) {
    out.append(value);
    return;
  }
  out += '"';
  append_escaped(out, value, true);
  out += '"';
}

std::string build_line(Level level, std::string_view target, std::string_view message, Fields fields, bool colour) {
  std::string line = rfc3339(now());
  line += ' ';
  if (colour) line += level_colour(level);
  line += level_name(level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  append_escaped(line, message, false);
  for (const auto& f : fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += f.key;
    if (colour) line += "\x1b[0m";
    line += '=';
    append_value(line, f.value);
  }
  line += '\n';
  return line;
}

void write_fd(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

Status init_from_env() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.filter = Filter{};
  if (auto spec = env_text("ZORVIK_LOG")) {
    if (auto f = parse_filter(*spec)) s.filter = std::move(*f);
  }
  Level min = s.filter.default_level;
  for (const auto& t : s.filter.targets) min = std::min(min, t.second);
  g_min_level.store(static_cast<int>(min));
  auto no_colour = env_text("NO_COLOR");
  s.colour = !(no_colour && !no_colour->empty());
  if (auto path = env_text("ZORVIK_LOG_FILE")) {
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::from_errno("open ZORVIK_LOG_FILE " + *path, errno));
    if (s.file_fd >= 0) ::close(s.file_fd);
    s.file_fd = fd;
  }
  return {};
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return false;
  auto& s = state();
  std::lock_guard lk(s.mu);
  return level >= s.filter.level_for(target) && level != Level::off;
}

void write_bare_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  write_fd(STDERR_FILENO, line);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& s = state();
  bool colour;
  int file_fd;
  {
    std::lock_guard lk(s.mu);
    colour = s.colour;
    file_fd = s.file_fd;
  }
  std::string plain = build_line(level, target, message, fields, false);
  std::string err_line = colour ? build_line(level, target, message, fields, true) : plain;
  // One write per line and output keeps lines whole across threads.
  write_fd(STDERR_FILENO, err_line);
  if (file_fd >= 0) write_fd(file_fd, plain);
}

RepeatLimiter::RepeatLimiter(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::optional<std::uint64_t> RepeatLimiter::admit(std::string_view key) {
  constexpr auto kInterval = std::chrono::seconds(1);
  constexpr std::size_t kMaxKeys = 1024;
  const auto now = now_();
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxKeys)
      std::erase_if(entries_, [&](const auto& e) { return now - e.second.written >= kInterval; });
    entries_.emplace(std::string(key), Entry{now, 0});
    return 0;
  }
  if (now - it->second.written < kInterval) {
    ++it->second.suppressed;
    return std::nullopt;
  }
  return std::exchange(it->second, Entry{now, 0}).suppressed;
}

void warn_repeated(RepeatLimiter& limiter, std::string_view target, std::string_view cause, std::string_view message,
                   Fields fields) {
  if (!enabled(Level::warn, target)) return;
  std::string key;
  key.reserve(target.size() + 1 + cause.size());
  key.append(target).append(1, '\n').append(cause);
  auto suppressed = limiter.admit(key);
  if (!suppressed) return;
  if (*suppressed == 0) return write(Level::warn, target, message, fields);
  write(Level::warn, target, fmt::format("{} ({} similar suppressed)", message, *suppressed), fields);
}

void warn_repeated(std::string_view target, std::string_view cause, std::string_view message, Fields fields) {
  // Never destroyed: threads may still warn while the process exits.
  static auto* limiter = new RepeatLimiter;
  warn_repeated(*limiter, target, cause, message, fields);
}

std::string format_line(Level level, std::string_view target, std::string_view message, Fields fields) {
  return build_line(level, target, message, fields, false);
}

bool parse_filter_for_test(std::string_view spec, std::string_view target, Level level, bool& out_enabled) {
  auto f = parse_filter(spec);
  if (!f) return false;
  out_enabled = level >= f->level_for(target) && level != Level::off;
  return true;
}

}  // namespace zorvik::log
