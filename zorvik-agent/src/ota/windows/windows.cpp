#include "ota/windows/windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/time_zone.hpp"

namespace zorvik_agent::ota::windows {

namespace {

using std::chrono::seconds;
using zorvik_core::platform::TimeZone;

constexpr seconds kLookBack{172'800};
constexpr seconds kLookAhead{60};
constexpr seconds kWaitHorizon{1'814'400};
constexpr seconds kOneDay{86'400};
constexpr int kGapStepsMinutes = 180;

// One or two decimal digits in [0, max].
std::optional<int> two_digits(std::string_view text, int max) {
  if (text.empty() || text.size() > 2) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// "%H:%M", else "%H:%M:%S", as seconds after midnight.
std::optional<seconds> parse_start_time(std::string_view text) {
  text = zorvik::trim(text);
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0;;) {
    auto colon = text.find(':', begin);
    parts.push_back(text.substr(begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin));
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  auto h = two_digits(parts[0], 23);
  auto m = two_digits(parts[1], 59);
  auto s = parts.size() == 3 ? two_digits(parts[2], 59) : std::optional<int>(0);
  if (!h || !m || !s) return std::nullopt;
  return seconds{*h * 3600 + *m * 60 + *s};
}

// The zones named by windows, each read once per computation.
class Zones {
 public:
  const TimeZone* find(std::string_view name) {
    std::string key(zorvik::trim(name));
    auto it = zones_.find(key);
    if (it == zones_.end()) {
      auto z = TimeZone::load(key);
      it = zones_.emplace(std::move(key), z ? std::optional<TimeZone>(std::move(*z)) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::map<std::string, std::optional<TimeZone>, std::less<>> zones_;
};

// The instant the window opens on local date `day`, if it opens that day.
std::optional<Instant> opening(const TimeZone& zone, std::chrono::local_days day, seconds start) {
  const std::chrono::local_seconds local{std::chrono::duration_cast<seconds>((day + start).time_since_epoch())};
  auto instants = zone.to_utc(local);
  if (!instants.empty()) return Instant(instants.front());
  // Skipped by clocks going forward: the first later minute that exists once.
  for (int m = 1; m <= kGapStepsMinutes; ++m) {
    auto later = zone.to_utc(local + std::chrono::minutes{m});
    if (later.size() == 1) return Instant(later.front());
  }
  return std::nullopt;
}

bool overlaps_hold(const WindowOccurrence& o, const std::vector<state::HeldInterval>& holds) {
  return std::any_of(holds.begin(), holds.end(),
                     [&](const state::HeldInterval& h) { return h.start < o.ends_at && o.starts_at < h.end; });
}

const WindowOccurrence* open_occurrence(const std::vector<WindowOccurrence>& occurrences, Instant now) {
  for (const auto& o : occurrences) {
    if (o.starts_at <= now && now < o.ends_at) return &o;
  }
  return nullptr;
}

std::optional<Instant> parse_instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = zorvik::parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<Instant::duration>(*t);
}

}  // namespace

std::vector<MaintenanceWindow> effective_windows(const std::vector<MaintenanceWindow>& windows,
                                                 const std::optional<std::vector<std::string>>& selection) {
  if (!selection || selection->empty()) return windows;
  std::vector<MaintenanceWindow> out;
  for (const auto& w : windows) {
    if (std::find(selection->begin(), selection->end(), w.window_id) != selection->end()) out.push_back(w);
  }
  return out;
}

std::vector<WindowOccurrence> occurrences_between(const std::vector<MaintenanceWindow>& windows,
                                                  const std::optional<std::vector<std::string>>& selection,
                                                  Instant from, Instant to) {
  const auto effective = effective_windows(windows, selection);
  std::vector<WindowOccurrence> out;
  if (effective.empty()) return out;
  Zones zones;
  const auto first = std::chrono::floor<std::chrono::days>(from);
  const auto last = std::chrono::floor<std::chrono::days>(to) + std::chrono::days{1};
  for (auto d = first; d <= last; d += std::chrono::days{1}) {
    const auto weekday = static_cast<std::int32_t>(std::chrono::weekday{std::chrono::sys_days{d}}.c_encoding());
    const std::chrono::year_month_day ymd{d};
    const std::chrono::local_days local_day{ymd};
    for (const auto& w : effective) {
      if (std::find(w.days_of_week.begin(), w.days_of_week.end(), weekday) == w.days_of_week.end()) continue;
      const TimeZone* zone = zones.find(w.timezone);
      if (!zone) continue;
      auto start = parse_start_time(w.start_time);
      if (!start) continue;
      auto starts_at = opening(*zone, local_day, *start);
      if (!starts_at) continue;
      WindowOccurrence o;
      o.window_id = w.window_id;
      o.starts_at = *starts_at;
      o.ends_at = *starts_at + std::chrono::minutes{std::max(w.duration_minutes, 0)};
      o.local_date = {static_cast<std::int32_t>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day())};
      if (o.ends_at > from && o.starts_at < to + kOneDay) out.push_back(std::move(o));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WindowOccurrence& a, const WindowOccurrence& b) { return a.starts_at < b.starts_at; });
  return out;
}

WindowGateDecision evaluate_window_gate(Instant now, std::string_view device_id,
                                        const std::vector<MaintenanceWindow>& windows,
                                        const manifest::Manifest& manifest, Instant queued_at,
                                        std::optional<Instant> started_at, bool skip_jitter,
                                        const std::vector<state::HeldInterval>& hold_intervals) {
  WindowGateDecision d;
  const auto& policy = manifest.window_policy;
  const auto& selection = manifest.window_selection;
  if (!policy || (*policy != "next_window" && *policy != "window_only") ||
      effective_windows(windows, selection).empty()) {
    d.allow = true;
    return d;
  }
  auto jitter = [&] { return skip_jitter ? 0 : current_occurrence_jitter(device_id, windows, selection, now); };

  std::uint32_t missed = 0;
  for (const auto& o : occurrences_between(windows, selection, queued_at, now)) {
    const bool over = o.ends_at <= now;
    const bool concerned = o.starts_at >= queued_at || o.ends_at > queued_at;
    const bool not_started = !started_at || o.ends_at < *started_at;
    if (over && concerned && not_started && !overlaps_hold(o, hold_intervals) &&
        missed < std::numeric_limits<std::uint32_t>::max()) {
      ++missed;
    }
  }

  // An after_misses of 0 or below never escalates.
  bool escalate = false;
  bool fail = false;
  if (!manifest.missed_window_escalation) {
    escalate = missed >= 3;
  } else {
    const auto& e = *manifest.missed_window_escalation;
    const std::uint32_t threshold = e.after_misses >= 1 ? static_cast<std::uint32_t>(e.after_misses) - 1u
                                                        : std::numeric_limits<std::uint32_t>::max();
    escalate = missed > threshold;
    fail = escalate && e.action == "fail";
  }
  if (fail) {
    d.missed_exhausted = true;
    d.reason = "window_missed_exhausted";
    return d;
  }
  if (escalate) {
    d.allow = true;
    d.reason = "window_escalation";
    d.jitter_secs = jitter();
    return d;
  }

  if (open_occurrence(occurrences_between(windows, selection, now - kLookBack, now + kLookAhead), now)) {
    d.allow = true;
    d.jitter_secs = jitter();
    return d;
  }

  d.awaiting_window = true;
  for (const auto& o : occurrences_between(windows, selection, now, now + kWaitHorizon)) {
    if (o.starts_at > now) {
      d.next_window_at = o.starts_at;
      break;
    }
  }
  return d;
}

std::uint64_t current_occurrence_jitter(std::string_view device_id, const std::vector<MaintenanceWindow>& windows,
                                        const std::optional<std::vector<std::string>>& selection, Instant now) {
  const auto occurrences = occurrences_between(windows, selection, now - kLookBack, now + kLookAhead);
  const WindowOccurrence* open = open_occurrence(occurrences, now);
  if (!open) return 0;
  auto window = std::find_if(windows.begin(), windows.end(),
                             [&](const MaintenanceWindow& w) { return w.window_id == open->window_id; });
  if (window == windows.end() || window->duration_minutes <= 0) return 0;
  // floor(0.1 x D) for D > 0, at most 5.
  const auto spread = std::min<std::uint64_t>(static_cast<std::uint64_t>(window->duration_minutes) / 10, 5);
  if (spread == 0) return 0;
  const auto& day = open->local_date;
  const std::string key =
      fmt::format("{}:{}:{:04}-{:02}-{:02}", device_id, open->window_id, day.year, day.month, day.day);
  const std::string digest = zorvik::sha256_hex(key);
  std::uint64_t n = 0;
  std::from_chars(digest.data(), digest.data() + 16, n, 16);
  return (n % spread) * 60;
}

bool should_apply_window_set(const std::optional<state::WindowMeta>& stored, std::string_view new_rev,
                             std::string_view new_computed_at) {
  if (zorvik::trim(new_rev).empty()) return false;
  if (!stored) return true;
  if (new_rev == stored->windows_rev) return false;
  auto fresh = zorvik::parse_rfc3339(new_computed_at);
  auto held = zorvik::parse_rfc3339(stored->computed_at);
  if (!fresh || !held) return true;
  return *fresh > *held;
}

zorvik::Result<std::vector<MaintenanceWindow>> load_standing_windows(state::OtaStateStore& store) {
  return store.list_windows();
}

Instant parse_queued_at(const std::optional<std::string>& text) {
  if (auto t = parse_instant(text)) return *t;
  return std::chrono::system_clock::now();
}

std::optional<Instant> parse_started_at(const std::optional<std::string>& text) {
  return parse_instant(text);
}

}  // namespace zorvik_agent::ota::windows
