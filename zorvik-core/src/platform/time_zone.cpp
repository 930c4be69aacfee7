#include "platform/time_zone.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>

#include "common/fs.hpp"

namespace zorvik_core::platform {

namespace fs = std::filesystem;
using zorvik::fail;
using zorvik::Result;

namespace {

constexpr std::string_view kZoneinfo = "/usr/share/zoneinfo";
constexpr std::uintmax_t kMaxFileBytes = 1u << 20;
constexpr std::int64_t kDay = 86'400;

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '+';
}

// ---- TZif ------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool has(std::uint64_t n) const { return n <= bytes_.size() - pos_; }
  std::size_t pos() const { return pos_; }
  void skip(std::uint64_t n) { pos_ += static_cast<std::size_t>(n); }
  std::string_view take(std::size_t n) {
    auto s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::uint64_t be(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes_[pos_ + i]);
    pos_ += n;
    return v;
  }
  std::string_view rest() const { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct Counts {
  std::uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
  std::uint64_t block(std::uint64_t time_size) const {
    return time * time_size + time + type * 6 + chars + leap * (time_size + 4) + isstd + isut;
  }
};

// One header and a check that its data block (with `time_size`-byte times) is there.
Result<Counts> read_header(Reader& r, char& version, std::uint64_t time_size) {
  if (!r.has(44) || r.take(4) != "TZif") return fail("not a zoneinfo file");
  version = r.take(1)[0];
  r.skip(15);
  Counts c;
  c.isut = r.be(4);
  c.isstd = r.be(4);
  c.leap = r.be(4);
  c.time = r.be(4);
  c.type = r.be(4);
  c.chars = r.be(4);
  // Counts are 32-bit: the block's size cannot overflow.
  if (!r.has(c.block(time_size))) return fail("zoneinfo file truncated");
  return c;
}

// ---- POSIX TZ rules ----------------------------------------------------------

class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  // An abbreviation: three or more letters, or <...> of letters, digits and signs.
  bool name() {
    if (eat('<')) {
      std::size_t n = 0;
      while (i_ < s_.size() && s_[i_] != '>') {
        char c = s_[i_++];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-')) return false;
        ++n;
      }
      return n >= 3 && eat('>');
    }
    std::size_t n = 0;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_, ++n;
    return n >= 3;
  }

  std::optional<std::int64_t> number(std::int64_t max) {
    std::int64_t v = 0;
    std::size_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_++] - '0');
      if (v > max) return std::nullopt;
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }

  // [+|-]hh[:mm[:ss]] in seconds.
  std::optional<std::int64_t> hms(std::int64_t max_hours) {
    std::int64_t sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    auto h = number(max_hours);
    if (!h) return std::nullopt;
    std::int64_t v = *h * 3600;
    if (eat(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      v += *m * 60;
      if (eat(':')) {
        auto sec = number(59);
        if (!sec) return std::nullopt;
        v += *sec;
      }
    }
    return sign * v;
  }

  std::optional<TimeZone::Rule::Change> change() {
    using Kind = TimeZone::Rule::Kind;
    TimeZone::Rule::Change c;
    if (eat('J')) {
      auto n = number(365);
      if (!n || *n < 1) return std::nullopt;
      c.kind = Kind::Julian1;
      c.day = static_cast<int>(*n);
    } else if (eat('M')) {
      auto m = number(12);
      if (!m || *m < 1 || !eat('.')) return std::nullopt;
      auto w = number(5);
      if (!w || *w < 1 || !eat('.')) return std::nullopt;
      auto d = number(6);
      if (!d) return std::nullopt;
      c.kind = Kind::MonthWeekDay;
      c.month = static_cast<int>(*m);
      c.week = static_cast<int>(*w);
      c.weekday = static_cast<int>(*d);
    } else {
      auto n = number(365);
      if (!n) return std::nullopt;
      c.kind = Kind::Julian0;
      c.day = static_cast<int>(*n);
    }
    if (eat('/')) {
      auto t = hms(167);
      if (!t) return std::nullopt;
      c.time = *t;
    }
    return c;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The first day (UTC midnight, in days since the epoch) on which `c` falls in `year`.
std::int64_t change_day(int year_number, const TimeZone::Rule::Change& c) {
  using namespace std::chrono;
  using Kind = TimeZone::Rule::Kind;
  const year y{year_number};
  const sys_days jan1{y / January / 1};
  sys_days d;
  switch (c.kind) {
    case Kind::Julian1:
      d = jan1 + days{c.day - 1 + (y.is_leap() && c.day >= 60 ? 1 : 0)};
      break;
    case Kind::Julian0:
      d = jan1 + days{c.day};
      break;
    case Kind::MonthWeekDay: {
      const month m{static_cast<unsigned>(c.month)};
      const weekday wd{static_cast<unsigned>(c.weekday)};
      if (c.week == 5) {
        d = sys_days{y / m / wd[last]};
      } else {
        d = sys_days{y / m / wd[static_cast<unsigned>(c.week)]};
      }
      break;
    }
  }
  return d.time_since_epoch().count();
}

std::int64_t rule_offset(const TimeZone::Rule& rule, std::int64_t t) {
  if (!rule.has_dst) return rule.std_offset;
  using namespace std::chrono;
  const auto local_day = static_cast<int>((t + rule.std_offset) >= 0 ? (t + rule.std_offset) / kDay
                                                                     : ((t + rule.std_offset) - kDay + 1) / kDay);
  const int y = static_cast<int>(year_month_day{sys_days{days{local_day}}}.year());
  const std::int64_t start = change_day(y, rule.start) * kDay + rule.start.time - rule.std_offset;
  const std::int64_t end = change_day(y, rule.end) * kDay + rule.end.time - rule.dst_offset;
  // Daylight time within the year (northern zones), or around the turn of it.
  const bool dst = start < end ? (start <= t && t < end) : !(end <= t && t < start);
  return dst ? rule.dst_offset : rule.std_offset;
}

}  // namespace

bool is_time_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t begin = 0;
  while (true) {
    auto slash = name.find('/', begin);
    auto piece = name.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
    if (piece.empty() || piece == "." || piece == ".." || piece.front() == '-') return false;
    if (!std::all_of(piece.begin(), piece.end(), name_char)) return false;
    if (slash == std::string_view::npos) return true;
    begin = slash + 1;
  }
}

Result<TimeZone> TimeZone::load(std::string_view name) {
  return load(name, fs::path(kZoneinfo));
}

Result<TimeZone> TimeZone::load(std::string_view name, const fs::path& folder) {
  if (!is_time_zone_name(name)) return fail("invalid time zone name");
  const std::string quoted = "time zone \"" + std::string(name) + "\"";
  const auto path = folder / fs::path(std::string(name));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail("unknown " + quoted);
  if (auto size = fs::file_size(path, ec); ec || size > kMaxFileBytes) return fail("unreadable " + quoted);
  auto bytes = zorvik::read_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context("read " + quoted));
  return zorvik::with_context(parse(*bytes), "read " + quoted);
}

Result<TimeZone> TimeZone::parse(std::string_view bytes) {
  Reader r(bytes);
  char version = 0;
  auto v1 = ZV_TRY(read_header(r, version, 4));
  if (version == '\0') return fail("zoneinfo file older than version 2");
  r.skip(v1.block(4));
  auto c = ZV_TRY(read_header(r, version, 8));
  if (c.type == 0) return fail("zoneinfo file without local time types");

  std::vector<std::int64_t> times(c.time);
  for (auto& t : times) t = static_cast<std::int64_t>(r.be(8));
  std::vector<std::uint8_t> indices(c.time);
  for (auto& i : indices) i = static_cast<std::uint8_t>(r.be(1));
  std::vector<std::int64_t> offsets(c.type);
  for (auto& o : offsets) {
    o = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.be(4)));
    r.skip(2);  // is-dst flag and abbreviation index
    if (o == INT32_MIN) return fail("zoneinfo file with an invalid offset");
  }
  r.skip(c.chars + c.leap * 12 + c.isstd + c.isut);

  TimeZone zone;
  zone.initial_offset_ = offsets[0];
  zone.transitions_.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (indices[i] >= offsets.size()) return fail("zoneinfo file with an invalid type index");
    if (i > 0 && times[i] <= times[i - 1]) return fail("zoneinfo file with unordered transitions");
    zone.transitions_.push_back({times[i], offsets[indices[i]]});
  }

  auto footer = r.rest();
  if (footer.size() < 2 || footer.front() != '\n') return fail("zoneinfo file without footer");
  auto end = footer.find('\n', 1);
  if (end == std::string_view::npos) return fail("zoneinfo file without footer");
  if (auto text = footer.substr(1, end - 1); !text.empty()) zone.rule_ = ZV_TRY(parse_rule(text));
  return zone;
}

Result<TimeZone::Rule> TimeZone::parse_rule(std::string_view text) {
  auto bad = [&] { return fail("invalid time zone rule \"" + std::string(text) + "\""); };
  RuleReader r(text);
  Rule rule;
  if (!r.name()) return bad();
  auto std_west = r.hms(24);
  if (!std_west) return bad();
  rule.std_offset = -*std_west;
  if (r.done()) return rule;
  if (!r.name()) return bad();
  rule.has_dst = true;
  rule.dst_offset = rule.std_offset + 3600;
  if (!r.peek(',')) {
    auto dst_west = r.hms(24);
    if (!dst_west) return bad();
    rule.dst_offset = -*dst_west;
  }
  if (!r.eat(',')) return bad();
  auto start = r.change();
  if (!start || !r.eat(',')) return bad();
  auto end = r.change();
  if (!end || !r.done()) return bad();
  rule.start = *start;
  rule.end = *end;
  return rule;
}

std::int64_t TimeZone::offset_seconds(std::int64_t t) const {
  auto after = std::upper_bound(transitions_.begin(), transitions_.end(), t,
                                [](std::int64_t v, const Transition& tr) { return v < tr.at; });
  if (after == transitions_.begin()) return transitions_.empty() && rule_ ? rule_offset(*rule_, t) : initial_offset_;
  if (after == transitions_.end() && rule_) return rule_offset(*rule_, t);
  return std::prev(after)->offset;
}

std::chrono::seconds TimeZone::offset_at(std::chrono::sys_seconds t) const {
  return std::chrono::seconds{offset_seconds(t.time_since_epoch().count())};
}

std::vector<std::chrono::sys_seconds> TimeZone::to_utc(std::chrono::local_seconds local) const {
  // Every offset in effect within two days either side of the local reading;
  // an instant u shows `local` exactly when the offset at u is local - u, and
  // no zone is two days away from UTC.
  const std::int64_t l = local.time_since_epoch().count();
  const std::int64_t from = l - 2 * kDay, to = l + 2 * kDay;
  std::vector<std::int64_t> candidates{offset_seconds(from)};
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), from,
                             [](std::int64_t v, const Transition& tr) { return v < tr.at; });
  for (; it != transitions_.end() && it->at <= to; ++it) candidates.push_back(it->offset);
  if (rule_ && (transitions_.empty() || transitions_.back().at < to)) {
    candidates.push_back(rule_->std_offset);
    if (rule_->has_dst) candidates.push_back(rule_->dst_offset);
  }
  std::vector<std::int64_t> found;
  for (auto o : candidates) {
    if (offset_seconds(l - o) == o) found.push_back(l - o);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<std::chrono::sys_seconds> out;
  out.reserve(found.size());
  for (auto u : found) out.emplace_back(std::chrono::seconds{u});
  return out;
}

}  // namespace zorvik_core::platform
