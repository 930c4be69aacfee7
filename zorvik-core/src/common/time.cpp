#include "common/time.hpp"

#include <fmt/format.h>

#include <charconv>

namespace zorvik {
namespace {

using namespace std::chrono;

struct Split {
  year_month_day ymd;
  hh_mm_ss<nanoseconds> hms;
  int64_t nanos;
};

Split split(SystemTime t) {
  auto days = floor<std::chrono::days>(t);
  auto tod = t - days;
  hh_mm_ss<nanoseconds> hms(tod);
  return {year_month_day(sys_days(days)), hms, hms.subseconds().count()};
}

std::string base(const Split& s) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(s.ymd.year()),
                     static_cast<unsigned>(s.ymd.month()), static_cast<unsigned>(s.ymd.day()),
                     s.hms.hours().count(), s.hms.minutes().count(), s.hms.seconds().count());
}

}  // namespace

std::string rfc3339(SystemTime t) {
  auto s = split(t);
  std::string out = base(s);
  if (s.nanos != 0) {
    std::string frac = fmt::format("{:09}", s.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string rfc3339_sortable(SystemTime t) {
  auto s = split(t);
  return fmt::format("{}.{:09}Z", base(s), s.nanos);
}

std::string rfc3339_seconds(SystemTime t) { return base(split(t)) + "Z"; }

Result<SystemTime> parse_rfc3339(std::string_view text) {
  auto bad = [&] { return fail("invalid RFC 3339 timestamp"); };
  size_t pos = 0;
  auto num = [&](size_t width, int& out) -> bool {
    if (pos + width > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += width;
    out = v;
    return true;
  };
  auto lit = [&](auto pred) -> bool {
    if (pos >= text.size() || !pred(text[pos])) return false;
    ++pos;
    return true;
  };
  int Y, M, D, h, m, s;
  if (!num(4, Y) || !lit([](char c) { return c == '-'; }) || !num(2, M) || !lit([](char c) { return c == '-'; }) ||
      !num(2, D) || !lit([](char c) { return c == 'T' || c == 't' || c == ' '; }) || !num(2, h) ||
      !lit([](char c) { return c == ':'; }) || !num(2, m) || !lit([](char c) { return c == ':'; }) || !num(2, s))
    return bad();
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 0) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!num(2, oh) || !lit([](char c) { return c == ':'; }) || !num(2, om) || oh > 23 || om > 59) return bad();
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || s > 60) return bad();
  auto secs = (sys_days(ymd) + hours(h) + minutes(m) + seconds(s == 60 ? 60 : s) - minutes(offset_minutes))
                  .time_since_epoch();
  // A SystemTime counts nanoseconds in 64 bits: years about 1678 to 2261.
  constexpr auto kLimit = duration_cast<seconds>(nanoseconds::max()) - seconds(1);
  if (secs > kLimit || secs < -kLimit)
    return fail(Error("RFC 3339 timestamp out of range", std::make_error_code(std::errc::result_out_of_range)));
  return SystemTime(duration_cast<nanoseconds>(secs) + nanoseconds(nanos));
}

}  // namespace zorvik
