#pragma once
// Time zones of the zone database as the system keeps them: compiled zoneinfo
// files (TZif, version 2 or later) under /usr/share/zoneinfo. A zone answers
// the offset from UTC at an instant, and the instants at which its clocks show
// a given local date and time. Past the file's last transition the zone
// follows the POSIX TZ rule in the file's footer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::platform {

// True for a name built as the zone database builds its names: pieces of
// ASCII letters, digits, '.', '_', '-' and '+' joined by single '/', no piece
// empty, "." or ".." or starting with '-', at most 255 bytes. Names coming
// from outside are checked with this before any file is opened.
bool is_time_zone_name(std::string_view name);

class TimeZone {
 public:
  // The zone `name` read from the system's zoneinfo folder.
  static zorvik::Result<TimeZone> load(std::string_view name);
  // The zone `name` read from `folder`.
  static zorvik::Result<TimeZone> load(std::string_view name, const std::filesystem::path& folder);
  // A zone from the bytes of a zoneinfo file.
  static zorvik::Result<TimeZone> parse(std::string_view bytes);

  // The offset from UTC (east positive) in effect at `t`.
  std::chrono::seconds offset_at(std::chrono::sys_seconds t) const;

  // The instants at which the zone's clocks read `local`, earliest first: none
  // when the local time is skipped (clocks go forward over it), two when it is
  // repeated (clocks go back over it), otherwise one.
  std::vector<std::chrono::sys_seconds> to_utc(std::chrono::local_seconds local) const;

  // A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"): a standard offset and
  // optionally a daylight-saving offset with the rules of its start and end.
  struct Rule {
    enum class Kind : std::uint8_t { Julian1, Julian0, MonthWeekDay };
    struct Change {
      Kind kind = Kind::MonthWeekDay;
      int day = 0;               // Julian1: 1-365 (February 29 never counted); Julian0: 0-365
      int month = 0;             // MonthWeekDay: 1-12
      int week = 0;              // MonthWeekDay: 1-5, 5 being the last
      int weekday = 0;           // MonthWeekDay: 0 = Sunday
      std::int64_t time = 7200;  // seconds after local midnight; may be negative or past 24 h
    };
    std::int64_t std_offset = 0;  // seconds east of UTC
    bool has_dst = false;
    std::int64_t dst_offset = 0;
    Change start;  // given in standard time
    Change end;    // given in daylight-saving time
  };
  // Reads a POSIX TZ rule as zoneinfo footers write them.
  static zorvik::Result<Rule> parse_rule(std::string_view text);

 private:
  struct Transition {
    std::int64_t at = 0;  // seconds since the Unix epoch
    std::int64_t offset = 0;
  };
  std::int64_t offset_seconds(std::int64_t t) const;

  std::vector<Transition> transitions_;  // ascending
  std::int64_t initial_offset_ = 0;      // before the first transition
  std::optional<Rule> rule_;             // after the last transition, when the footer has one
};

}  // namespace zorvik_core::platform
