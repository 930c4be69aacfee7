// Maintenance windows over Debian's zone files: where windows open in time
// (clock changes included), the start gate's rules in their order, the start
// jitter, and which window sets replace the stored one.

#include "ota/windows/windows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "support/state_store_fixture.hpp"

namespace {

using namespace zorvik_agent::ota;
using namespace zorvik_agent::ota::windows;
using namespace std::chrono_literals;

Instant at(std::string_view rfc3339) {
  auto t = zorvik::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return std::chrono::time_point_cast<Instant::duration>(*t);
}

std::string text(Instant t) {
  return zorvik::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

MaintenanceWindow window(std::string id, std::string zone, std::vector<std::int32_t> days, std::string start,
                         std::int32_t minutes) {
  return {std::move(id), std::move(zone), std::move(days), std::move(start), minutes};
}

const std::vector<std::int32_t> kEveryDay = {0, 1, 2, 3, 4, 5, 6};

// "id start+minutes local-date" for each occurrence, in order.
std::vector<std::string> listed(const std::vector<WindowOccurrence>& occurrences) {
  std::vector<std::string> out;
  for (const auto& o : occurrences) {
    out.push_back(fmt::format("{} {}+{}m {:04}-{:02}-{:02}", o.window_id, text(o.starts_at),
                              std::chrono::duration_cast<std::chrono::minutes>(o.ends_at - o.starts_at).count(),
                              o.local_date.year, o.local_date.month, o.local_date.day));
  }
  return out;
}

TEST(WindowOccurrences, OpeningsInTime) {
  struct Case {
    const char* name;
    std::vector<MaintenanceWindow> windows;
    std::optional<std::vector<std::string>> selection;
    const char* from;
    const char* to;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"start skipped by spring-forward opens at the first minute after the gap",
       {window("w", "Europe/Berlin", {0}, "02:30", 60)},
       std::nullopt,
       "2026-03-28T00:00:00Z",
       "2026-03-29T12:00:00Z",
       {"w 2026-03-29T01:00:00Z+60m 2026-03-29"}},
      {"start in the repeated hour opens at its first occurrence",
       {window("w", "Europe/Berlin", {0}, "02:30", 60)},
       std::nullopt,
       "2026-10-25T00:00:00Z",
       "2026-10-25T00:00:00Z",
       {"w 2026-10-25T00:30:00Z+60m 2026-10-25"}},
      {"New York's changes",
       {window("w", "America/New_York", {0}, "02:30", 60), window("x", "America/New_York", {0}, "01:30", 60)},
       std::nullopt,
       "2026-03-08T00:00:00Z",
       "2026-03-08T00:00:00Z",
       {"x 2026-03-08T06:30:00Z+60m 2026-03-08", "w 2026-03-08T07:00:00Z+60m 2026-03-08"}},
      {"repeated hour in New York",
       {window("x", "America/New_York", {0}, "01:30", 60)},
       std::nullopt,
       "2026-11-01T00:00:00Z",
       "2026-11-01T00:00:00Z",
       {"x 2026-11-01T05:30:00Z+60m 2026-11-01"}},
      {"sorted by start across days and zones, equal starts in window order",
       {window("tokyo", "Asia/Tokyo", kEveryDay, "06:00", 240), window("b", "UTC", kEveryDay, "22:00", 60),
        window("a", "UTC", kEveryDay, "22:00", 60)},
       std::nullopt,
       "2026-03-02T00:00:00Z",
       "2026-03-02T12:00:00Z",
       {"tokyo 2026-03-01T21:00:00Z+240m 2026-03-02", "tokyo 2026-03-02T21:00:00Z+240m 2026-03-03",
        "b 2026-03-02T22:00:00Z+60m 2026-03-02", "a 2026-03-02T22:00:00Z+60m 2026-03-02"}},
      {"trimmed zone and start time, seconds, negative duration",
       {window("w", " UTC\t", {1}, " 22:30:15 ", -5)},
       std::nullopt,
       "2026-03-02T00:00:00Z",
       "2026-03-02T00:00:00Z",
       {"w 2026-03-02T22:30:15Z+0m 2026-03-02"}},
      {"selection keeps the named windows only; unknown ids ignored",
       {window("a", "UTC", {1}, "10:00", 60), window("b", "UTC", {1}, "11:00", 60)},
       std::vector<std::string>{"b", "nope", " a"},
       "2026-03-02T00:00:00Z",
       "2026-03-02T00:00:00Z",
       {"b 2026-03-02T11:00:00Z+60m 2026-03-02"}},
      {"windows that never open",
       {window("zone", "Mars/Olympus", kEveryDay, "10:00", 60),
        window("evil", "../../etc/passwd", kEveryDay, "10:00", 60), window("hour", "UTC", kEveryDay, "24:00", 60),
        window("form", "UTC", kEveryDay, "10h00", 60), window("sign", "UTC", kEveryDay, "-1:30", 60),
        window("long", "UTC", kEveryDay, "10:00:00:00", 60), window("days", "UTC", {7, -1}, "10:00", 60)},
       std::nullopt,
       "2026-03-02T00:00:00Z",
       "2026-03-09T00:00:00Z",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed(occurrences_between(c.windows, c.selection, at(c.from), at(c.to))), c.want) << c.name;
  }
}

// ---- the gate ---------------------------------------------------------------

struct GateCase {
  const char* name;
  std::vector<MaintenanceWindow> windows;
  std::optional<std::string> policy = "window_only";
  std::optional<std::vector<std::string>> selection = std::nullopt;
  std::optional<manifest::MissedWindowEscalation> escalation = std::nullopt;
  const char* now;
  const char* queued = "2026-03-02T09:00:00Z";
  std::optional<const char*> started = std::nullopt;
  std::vector<std::pair<const char*, const char*>> holds = {};
  // "allow", "await" or "exhausted", then the reason or the next window.
  std::string want;
};

std::string decided(const GateCase& c) {
  manifest::Manifest m;
  m.window_policy = c.policy;
  m.window_selection = c.selection;
  m.missed_window_escalation = c.escalation;
  std::vector<state::HeldInterval> holds;
  for (auto [s, e] : c.holds) holds.push_back({at(s), at(e)});
  std::optional<Instant> started;
  if (c.started) started = at(*c.started);
  auto d = evaluate_window_gate(at(c.now), "dev-1", c.windows, m, at(c.queued), started, true, holds);
  EXPECT_EQ(int(d.allow) + int(d.awaiting_window) + int(d.missed_exhausted), 1) << c.name;
  EXPECT_EQ(d.jitter_secs, 0u) << c.name;
  std::string out = d.allow ? "allow" : d.awaiting_window ? "await" : "exhausted";
  if (d.reason) out += " " + *d.reason;
  if (d.next_window_at) out += " " + text(*d.next_window_at);
  if (!d.awaiting_window && d.next_window_at) out += " (next window given)";
  return out;
}

TEST(WindowGate, RulesInOrder) {
  const auto daily = window("daily", "UTC", kEveryDay, "10:00", 60);
  const auto zero = window("zero", "UTC", kEveryDay, "10:00", 0);
  const manifest::MissedWindowEscalation fail_at_2{2, "fail"}, force_at_2{2, "force"};
  const std::vector<GateCase> cases = {
      {.name = "no policy", .windows = {daily}, .policy = std::nullopt, .now = "2026-03-09T09:00:00Z", .want = "allow"},
      {.name = "unknown policy", .windows = {daily}, .policy = "soon", .now = "2026-03-09T09:00:00Z", .want = "allow"},
      {.name = "no windows", .windows = {}, .now = "2026-03-09T09:00:00Z", .want = "allow"},
      {.name = "selection of unknown ids",
       .windows = {daily},
       .selection = std::vector<std::string>{"other"},
       .now = "2026-03-09T09:00:00Z",
       .want = "allow"},
      {.name = "before the first window",
       .windows = {daily},
       .policy = "next_window",
       .now = "2026-03-02T09:30:00Z",
       .want = "await 2026-03-02T10:00:00Z"},
      {.name = "inside a window", .windows = {daily}, .now = "2026-03-02T10:15:00Z", .want = "allow"},
      {.name = "window ends exclusive",
       .windows = {daily},
       .now = "2026-03-02T11:00:00Z",
       .want = "await 2026-03-03T10:00:00Z"},
      {.name = "two misses wait",
       .windows = {daily},
       .now = "2026-03-04T09:00:00Z",
       .want = "await 2026-03-04T10:00:00Z"},
      {.name = "third miss forces",
       .windows = {daily},
       .now = "2026-03-05T09:00:00Z",
       .want = "allow window_escalation"},
      {.name = "fail at the threshold, even inside a window",
       .windows = {daily},
       .escalation = fail_at_2,
       .now = "2026-03-04T10:30:00Z",
       .want = "exhausted window_missed_exhausted"},
      {.name = "one miss is below the threshold",
       .windows = {daily},
       .escalation = fail_at_2,
       .now = "2026-03-03T10:30:00Z",
       .want = "allow"},
      {.name = "forcing action at the threshold, inside a window",
       .windows = {daily},
       .escalation = force_at_2,
       .now = "2026-03-04T10:30:00Z",
       .want = "allow window_escalation"},
      {.name = "after_misses 0 never escalates",
       .windows = {daily},
       .escalation = manifest::MissedWindowEscalation{0, "fail"},
       .now = "2026-03-20T09:00:00Z",
       .want = "await 2026-03-20T10:00:00Z"},
      {.name = "negative after_misses never escalates",
       .windows = {daily},
       .escalation = manifest::MissedWindowEscalation{-4, "fail"},
       .now = "2026-03-20T10:20:00Z",
       .want = "allow"},
      {.name = "openings ending after the start are not missed",
       .windows = {daily},
       .now = "2026-03-05T09:00:00Z",
       .started = "2026-03-04T10:30:00Z",
       .want = "await 2026-03-05T10:00:00Z"},
      {.name = "an opening overlapped by a hold is not missed",
       .windows = {daily},
       .now = "2026-03-05T09:00:00Z",
       .holds = {{"2026-03-03T10:59:00Z", "2026-03-03T12:00:00Z"}},
       .want = "await 2026-03-05T10:00:00Z"},
      {.name = "a hold that only touches the opening's end leaves it missed",
       .windows = {daily},
       .now = "2026-03-05T09:00:00Z",
       .holds = {{"2026-03-03T11:00:00Z", "2026-03-03T12:00:00Z"}},
       .want = "allow window_escalation"},
      {.name = "an opening in progress when queued counts",
       .windows = {daily},
       .escalation = manifest::MissedWindowEscalation{1, "fail"},
       .now = "2026-03-02T11:30:00Z",
       .queued = "2026-03-02T10:45:00Z",
       .want = "exhausted window_missed_exhausted"},
      {.name = "zero-length windows are never open",
       .windows = {zero},
       .escalation = manifest::MissedWindowEscalation{0, "fail"},
       .now = "2026-03-02T10:00:00Z",
       .want = "await 2026-03-03T10:00:00Z"},
      {.name = "zero-length windows are missed",
       .windows = {zero},
       .now = "2026-03-05T09:00:00Z",
       .want = "allow window_escalation"},
      {.name = "22:00 for four hours west of UTC is open at 01:00 the next local day",
       .windows = {window("night", "America/New_York", {1}, "22:00", 240)},
       .now = "2026-03-03T06:00:00Z",
       .queued = "2026-03-03T05:00:00Z",
       .want = "allow"},
      {.name = "next weekly window",
       .windows = {window("sat", "Europe/Berlin", {6}, "03:00", 60)},
       .now = "2026-03-02T09:00:00Z",
       .want = "await 2026-03-07T02:00:00Z"},
      {.name = "no window within 21 days",
       .windows = {window("mars", "Mars/Olympus", kEveryDay, "10:00", 60), window("never", "UTC", {}, "10:00", 60)},
       .now = "2026-03-02T09:00:00Z",
       .want = "await"},
  };
  for (const auto& c : cases) EXPECT_EQ(decided(c), c.want) << c.name;
}

TEST(WindowGate, JitterOfTheOpenWindow) {
  struct Case {
    std::int32_t minutes;
    const char* device;
    const char* now;
    std::uint64_t want;
  };
  // Expected values from `printf '%s' '<device>:daily:<date>' | sha256sum`:
  // the first 16 hex digits modulo the spread, in minutes.
  const std::vector<Case> cases = {
      {60, "dev-1", "2026-03-02T10:15:00Z", 60},  {60, "dev-2", "2026-03-02T10:15:00Z", 0},
      {60, "dev-1", "2026-03-03T10:59:59Z", 180}, {600, "dev-1", "2026-03-03T10:15:00Z", 180},
      {50, "dev-1", "2026-03-03T10:15:00Z", 180}, {25, "dev-1", "2026-03-02T10:15:00Z", 60},
      {25, "dev-1", "2026-03-03T10:15:00Z", 0},   {9, "dev-1", "2026-03-02T10:05:00Z", 0},
      {60, "dev-1", "2026-03-02T11:00:00Z", 0},  // closed
  };
  for (const auto& c : cases) {
    const std::vector<MaintenanceWindow> ws = {window("daily", "UTC", kEveryDay, "10:00", c.minutes)};
    EXPECT_EQ(current_occurrence_jitter(c.device, ws, std::nullopt, at(c.now)), c.want)
        << c.minutes << " " << c.device << " " << c.now;
  }

  // Through the gate: an open window gives the jitter unless the caller skips it;
  // escalation gives it too. Across devices it is spread over whole minutes 0-4.
  manifest::Manifest m;
  m.window_policy = "next_window";
  const std::vector<MaintenanceWindow> ws = {window("daily", "UTC", kEveryDay, "10:00", 60)};
  auto gate = [&](std::string_view device, const char* now, bool skip) {
    return evaluate_window_gate(at(now), device, ws, m, at("2026-03-02T09:00:00Z"), std::nullopt, skip, {});
  };
  EXPECT_EQ(gate("dev-1", "2026-03-02T10:15:00Z", false).jitter_secs, 60u);
  EXPECT_EQ(gate("dev-1", "2026-03-02T10:15:00Z", true).jitter_secs, 0u);
  auto forced = gate("dev-1", "2026-03-05T10:15:00Z", false);
  EXPECT_EQ(forced.reason, "window_escalation");
  EXPECT_EQ(forced.jitter_secs, current_occurrence_jitter("dev-1", ws, std::nullopt, at("2026-03-05T10:15:00Z")));
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto j = gate(fmt::format("device-{}", i), "2026-03-02T10:15:00Z", false).jitter_secs;
    EXPECT_EQ(j % 60, 0u);
    EXPECT_LE(j, 240u);
    seen.insert(j);
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST(WindowSets, RevisionRule) {
  const state::WindowMeta held{"r1", "2026-03-02T10:00:00Z"};
  struct Case {
    std::optional<state::WindowMeta> stored;
    const char* rev;
    const char* computed_at;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "r1", "2026-03-02T10:00:00Z", true},
      {std::nullopt, " \t", "2026-03-02T10:00:00Z", false},
      {std::nullopt, "", "2026-03-02T10:00:00Z", false},
      {held, "r2", "2026-03-02T10:00:01Z", true},
      {held, "r2", "2026-03-02T11:00:00+01:00", false},  // the same instant
      {held, "r2", "2026-03-02T09:59:59Z", false},
      {held, "r1", "2026-03-03T10:00:00Z", false},
      {held, "r1 ", "2026-03-03T10:00:00Z", true},
      {held, "r2", "yesterday", true},
      {state::WindowMeta{"r1", "garbled"}, "r2", "2026-01-01T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_apply_window_set(c.stored, c.rev, c.computed_at), c.want)
        << (c.stored ? c.stored->windows_rev : "-") << " " << c.rev << " " << c.computed_at;
  }
}

TEST(WindowSets, SessionInstants) {
  EXPECT_EQ(text(parse_queued_at("2026-03-02T11:00:00+01:00")), "2026-03-02T10:00:00Z");
  EXPECT_EQ(parse_started_at("2026-03-02T10:00:00.5Z"), at("2026-03-02T10:00:00.5Z"));
  EXPECT_EQ(parse_started_at("not a time"), std::nullopt);
  EXPECT_EQ(parse_started_at(std::nullopt), std::nullopt);
  for (std::optional<std::string> unreadable : {std::optional<std::string>(), std::optional<std::string>("soon")}) {
    const auto before = std::chrono::system_clock::now();
    const auto t = parse_queued_at(unreadable);
    EXPECT_GE(t, before);
    EXPECT_LE(t, std::chrono::system_clock::now());
  }
}

using StandingWindows = state::testing::StateStoreTest;

TEST_F(StandingWindows, ReadInIdOrder) {
  EXPECT_EQ(*load_standing_windows(*store_), std::vector<MaintenanceWindow>{});
  state::WindowSet set{"r1",
                       "2026-03-02T10:00:00Z",
                       {window("b", "UTC", {3, 1}, "10:00", 60), window("a", "Europe/Berlin", {}, "22:00", 30)}};
  ASSERT_TRUE(store_->replace_window_set(set));
  auto held = load_standing_windows(*store_);
  ASSERT_TRUE(held) << held.error().render();
  EXPECT_EQ(*held, (std::vector<MaintenanceWindow>{window("a", "Europe/Berlin", {}, "22:00", 30),
                                                   window("b", "UTC", {1, 3}, "10:00", 60)}));
}

}  // namespace
