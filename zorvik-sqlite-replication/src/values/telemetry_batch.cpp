#include "values/telemetry_batch.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "common/json_string.hpp"
#include "values/names.hpp"

namespace zorvik::sqlite_replication {
namespace {

struct DateTime {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::optional<int> offset_minutes;  // none: no offset written in the text
};

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD<sep>HH:MM:SS[.f{1,9}]" then, when `with_offset`, "Z" or
// "±HH:MM"; the whole text, with a valid calendar date and clock time.
std::optional<DateTime> parse_date_time(std::string_view s, char sep, bool with_offset) {
  DateTime t;
  std::size_t p = 0;
  unsigned year = 0;
  if (!digits(s, p, 4, year) || !literal(s, p, '-') || !digits(s, p, 2, t.month) || !literal(s, p, '-') ||
      !digits(s, p, 2, t.day) || !literal(s, p, sep) || !digits(s, p, 2, t.hour) || !literal(s, p, ':') ||
      !digits(s, p, 2, t.minute) || !literal(s, p, ':') || !digits(s, p, 2, t.second)) {
    return std::nullopt;
  }
  t.year = static_cast<int>(year);
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t n = 0;
    std::uint32_t frac = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && n < 9) {
      frac = frac * 10 + static_cast<std::uint32_t>(s[p] - '0');
      ++p;
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
    t.nanos = frac;
  }
  if (with_offset) {
    if (literal(s, p, 'Z')) {
      t.offset_minutes = 0;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
      int sign = s[p] == '-' ? -1 : 1;
      ++p;
      unsigned oh = 0, om = 0;
      if (!digits(s, p, 2, oh) || !literal(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59) {
        return std::nullopt;
      }
      t.offset_minutes = sign * static_cast<int>(oh * 60 + om);
    } else {
      return std::nullopt;
    }
  }
  if (p != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{t.year}, std::chrono::month{t.month}, std::chrono::day{t.day}};
  if (!ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

std::string format_date_time(const DateTime& t) {
  std::string out = t.year < 0 ? fmt::format("-{:04}", -t.year) : fmt::format("{:04}", t.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", t.month, t.day, t.hour, t.minute, t.second);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  int off = t.offset_minutes.value_or(0);
  if (off == 0) {
    out += 'Z';
  } else {
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  }
  return out;
}

// A decimal number in the plain or exponent form; no "inf", "nan" or hex.
std::optional<double> parse_decimal(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  std::string_view unsigned_part = body.starts_with('-') ? body.substr(1) : body;
  if (unsigned_part.empty() ||
      !(unsigned_part.front() == '.' || (unsigned_part.front() >= '0' && unsigned_part.front() <= '9'))) {
    return std::nullopt;
  }
  for (char c : unsigned_part) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return HUGE_VAL;  // beyond any timestamp; the range check refuses it
  if (ec != std::errc()) return std::nullopt;
  return v;
}

constexpr std::int64_t kMinUnixSeconds = -377705116800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kMaxUnixSeconds = 253402300799;   // 9999-12-31T23:59:59Z

Result<FittedTelemetryBatch> candidate(std::string_view table, std::string_view schema_hash,
                                       const std::optional<sqlite_replication_engine::SchemaFingerprint>& fingerprint,
                                       std::int64_t seq, const std::vector<wire::TelemetryRow>& rows, std::size_t n,
                                       const wire::IdentityFields& identity) {
  FittedTelemetryBatch f;
  auto& b = f.batch;
  b.batch_id = new_uuid_v7();
  b.batch_seq = seq;
  b.identity = identity;
  b.source_table = std::string(table);
  b.schema_hash = std::string(schema_hash);
  b.schema_columns = fingerprint;
  b.cursor_start_ts = rows.front().ts;
  b.cursor_end_ts = rows[n - 1].ts;
  b.row_count = n;
  b.rows.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
  f.payload = ZV_TRY(wire::encode_telemetry_batch(b));
  f.row_count = n;
  return f;
}

}  // namespace

Result<std::string> normalize_timestamp(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return fail("empty timestamp");
  std::string_view s = text.substr(b, text.find_last_not_of(ws) - b + 1);

  if (auto t = parse_date_time(s, 'T', true)) return format_date_time(*t);
  for (char sep : {' ', 'T'}) {
    if (auto t = parse_date_time(s, sep, false)) return format_date_time(*t);
  }
  if (auto v = parse_decimal(s)) {
    double whole = std::trunc(*v);
    if (!(whole >= static_cast<double>(kMinUnixSeconds) && whole <= static_cast<double>(kMaxUnixSeconds))) {
      std::string quoted;
      append_json_string(quoted, s);
      return fail(fmt::format("timestamp {} is out of range (years -9999 to 9999)", quoted));
    }
    auto nanos = std::llround((*v - whole) * 1e9);
    if (nanos < 0) nanos = 0;
    if (nanos > 999999999) nanos = 999999999;
    using namespace std::chrono;
    sys_seconds at{seconds{static_cast<std::int64_t>(whole)}};
    auto day = floor<days>(at);
    year_month_day ymd{day};
    hh_mm_ss hms{at - day};
    DateTime t;
    t.year = static_cast<int>(ymd.year());
    t.month = static_cast<unsigned>(ymd.month());
    t.day = static_cast<unsigned>(ymd.day());
    t.hour = static_cast<unsigned>(hms.hours().count());
    t.minute = static_cast<unsigned>(hms.minutes().count());
    t.second = static_cast<unsigned>(hms.seconds().count());
    t.nanos = static_cast<std::uint32_t>(nanos);
    return format_date_time(t);
  }
  std::string msg = "unsupported timestamp ";
  append_json_string(msg, s);
  return fail(std::move(msg));
}

std::string sqlite_json_value_to_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<FittedTelemetryBatch> fit_telemetry_batch(
    std::string_view table, std::string_view schema_hash,
    const std::optional<sqlite_replication_engine::SchemaFingerprint>& fingerprint, std::int64_t batch_seq,
    const std::vector<wire::TelemetryRow>& rows, std::uint64_t max_payload_bytes,
    const wire::IdentityFields& identity) {
  if (rows.empty()) return fail("no telemetry rows to batch");
  auto build = [&](std::size_t n) { return candidate(table, schema_hash, fingerprint, batch_seq, rows, n, identity); };

  auto all = ZV_TRY(build(rows.size()));
  if (max_payload_bytes == 0 || all.payload.size() <= max_payload_bytes) return all;

  std::optional<FittedTelemetryBatch> best;
  if (rows.size() > 1) {
    std::size_t lo = 1, hi = rows.size() - 1;
    while (lo <= hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      auto c = ZV_TRY(build(mid));
      if (c.payload.size() > max_payload_bytes) {
        hi = mid - 1;
      } else {
        best = std::move(c);
        lo = mid + 1;
      }
    }
  }
  if (best) return std::move(*best);
  auto one = ZV_TRY(build(1));
  return fail(fmt::format("single telemetry row for {} exceeds max payload bytes ({} > {}); sample batch_id={}", table,
                          one.payload.size(), max_payload_bytes, one.batch.batch_id));
}

}  // namespace zorvik::sqlite_replication
