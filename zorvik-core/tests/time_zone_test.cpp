// Zones read from Debian's zoneinfo files at fixed instants: the daylight-
// saving edges of two zones, a date past the files' tables (footer rule), the
// C library as an independent reader of the same files, and names from outside.

#include "platform/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/time.hpp"

namespace {

using namespace std::chrono;
using zorvik_core::platform::is_time_zone_name;
using zorvik_core::platform::TimeZone;
namespace fs = std::filesystem;

sys_seconds utc(std::string_view rfc3339) {
  auto t = zorvik::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return time_point_cast<seconds>(sys_time<nanoseconds>(t->time_since_epoch()));
}

local_seconds local(int y, unsigned mo, unsigned d, int h, int mi) {
  return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

TimeZone zone(std::string_view name) {
  auto z = TimeZone::load(name);
  EXPECT_TRUE(z) << z.error().render();
  return z ? *z : TimeZone{};
}

TEST(TimeZone, LocalTimesAtTheDaylightSavingEdges) {
  struct Case {
    const char* zone;
    local_seconds at;
    std::vector<const char*> instants;
  };
  const std::vector<Case> cases = {
      // Ordinary times, winter and summer.
      {"Europe/Berlin", local(2026, 1, 15, 12, 0), {"2026-01-15T11:00:00Z"}},
      {"Europe/Berlin", local(2026, 7, 1, 12, 0), {"2026-07-01T10:00:00Z"}},
      {"America/New_York", local(2026, 1, 15, 12, 0), {"2026-01-15T17:00:00Z"}},
      {"America/New_York", local(2026, 7, 1, 12, 0), {"2026-07-01T16:00:00Z"}},
      // Clocks go forward: the hour is skipped, its edges are not.
      {"Europe/Berlin", local(2026, 3, 29, 1, 59), {"2026-03-29T00:59:00Z"}},
      {"Europe/Berlin", local(2026, 3, 29, 2, 0), {}},
      {"Europe/Berlin", local(2026, 3, 29, 2, 30), {}},
      {"Europe/Berlin", local(2026, 3, 29, 3, 0), {"2026-03-29T01:00:00Z"}},
      {"America/New_York", local(2026, 3, 8, 2, 30), {}},
      {"America/New_York", local(2026, 3, 8, 3, 0), {"2026-03-08T07:00:00Z"}},
      // Clocks go back: the hour is repeated, summer time first.
      {"Europe/Berlin", local(2026, 10, 25, 2, 30), {"2026-10-25T00:30:00Z", "2026-10-25T01:30:00Z"}},
      {"Europe/Berlin", local(2026, 10, 25, 3, 0), {"2026-10-25T02:00:00Z"}},
      {"America/New_York", local(2026, 11, 1, 1, 30), {"2026-11-01T05:30:00Z", "2026-11-01T06:30:00Z"}},
      {"America/New_York", local(2026, 11, 1, 2, 0), {"2026-11-01T07:00:00Z"}},
      // Past the files' tables, through their footer rules.
      {"Europe/Berlin", local(2040, 3, 25, 2, 30), {}},
      {"Europe/Berlin", local(2040, 3, 24, 2, 30), {"2040-03-24T01:30:00Z"}},
      {"Europe/Berlin", local(2040, 10, 28, 2, 30), {"2040-10-28T00:30:00Z", "2040-10-28T01:30:00Z"}},
      {"America/New_York", local(2100, 3, 14, 2, 30), {}},
      {"America/New_York", local(2100, 11, 7, 1, 30), {"2100-11-07T05:30:00Z", "2100-11-07T06:30:00Z"}},
      {"America/New_York", local(2100, 7, 4, 9, 0), {"2100-07-04T13:00:00Z"}},
      {"UTC", local(2026, 3, 29, 2, 30), {"2026-03-29T02:30:00Z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto t : zone(c.zone).to_utc(c.at)) got.push_back(zorvik::rfc3339(t));
    EXPECT_EQ(got, std::vector<std::string>(c.instants.begin(), c.instants.end()))
        << c.zone << " " << c.at.time_since_epoch().count();
  }
  EXPECT_EQ(zone("Europe/Berlin").offset_at(utc("2040-07-01T00:00:00Z")), hours{2});
  EXPECT_EQ(zone("Europe/Berlin").offset_at(utc("2040-12-01T00:00:00Z")), hours{1});
}

// Every zone Debian ships agrees with the C library's reading of the same file
// at instants from 1900 to 2200, across both tables and footer rules.
TEST(TimeZone, EveryZoneAgreesWithTheCLibrary) {
  const fs::path root = "/usr/share/zoneinfo";
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = fs::relative(e.path(), root).string();
    if (rel.starts_with("posix") || rel.starts_with("right") || !fs::is_regular_file(e.path())) continue;
    auto head = zorvik::read_file(e.path());
    if (!head || !head->starts_with("TZif")) continue;
    names.push_back(rel);
  }
  ASSERT_GT(names.size(), 300u);

  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  std::size_t compared = 0;
  for (const auto& name : names) {
    auto z = TimeZone::load(name);
    ASSERT_TRUE(z) << name << ": " << z.error().render();
    ::setenv("TZ", (":" + name).c_str(), 1);
    ::tzset();
    // About every 116 days: the instants move through the seasons and the hours.
    for (std::int64_t t = -2'208'988'800; t < 7'258'118'400; t += 9'999'991) {
      std::time_t tt = t;
      std::tm tm{};
      ASSERT_NE(::localtime_r(&tt, &tm), nullptr);
      ASSERT_EQ(z->offset_at(sys_seconds{seconds{t}}).count(), tm.tm_gmtoff) << name << " at " << t;
      ++compared;
    }
  }
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_GT(compared, 300'000u);
}

TEST(TimeZone, NamesFromOutsideAreCheckedBeforeAnyFileIsRead) {
  for (std::string_view good : {"UTC", "Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "Etc/GMT-14",
                                "America/Port-au-Prince"}) {
    EXPECT_TRUE(is_time_zone_name(good)) << good;
  }
  const std::vector<std::string> evil = {"",
                                         "/etc/passwd",
                                         "../../../etc/passwd",
                                         "Europe/../../../etc/passwd",
                                         "Europe/..",
                                         "./UTC",
                                         "Europe//Berlin",
                                         "Europe/Berlin/",
                                         "Europe/Berlin ",
                                         "Europe/Berlin\n",
                                         std::string("UTC\0x", 5),
                                         "Europe\\Berlin",
                                         "-UTC",
                                         "Europe/Zürich",
                                         std::string(256, 'A')};
  for (const auto& name : evil) {
    EXPECT_FALSE(is_time_zone_name(name)) << name;
    EXPECT_FALSE(TimeZone::load(name)) << name;
  }
  // Well-formed names that are no zone: missing, a folder, a file of another kind.
  for (std::string_view name : {"Mars/Olympus_Mons", "Europe", "zone.tab", "tzdata.zi"}) {
    EXPECT_FALSE(TimeZone::load(name)) << name;
  }
}

TEST(TimeZone, DamagedFilesAreRefused) {
  auto berlin = zorvik::read_file("/usr/share/zoneinfo/Europe/Berlin");
  ASSERT_TRUE(berlin);
  ASSERT_TRUE(TimeZone::parse(*berlin));
  // Every cut short file, including one that loses only the footer's newline.
  for (std::size_t n = 0; n < berlin->size(); ++n) {
    EXPECT_FALSE(TimeZone::parse(std::string_view(*berlin).substr(0, n))) << n;
  }
  auto v1 = *berlin;
  v1[4] = '\0';
  EXPECT_FALSE(TimeZone::parse(v1));
  auto bad_rule = berlin->substr(0, berlin->rfind('\n', berlin->size() - 2)) + "\nCET-1CEST,M13.5.0\n";
  EXPECT_FALSE(TimeZone::parse(bad_rule));
}

TEST(TimeZone, FooterRules) {
  auto southern = TimeZone::parse_rule("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
  ASSERT_TRUE(southern) << southern.error().render();
  EXPECT_EQ(southern->std_offset, 37'800);
  EXPECT_EQ(southern->dst_offset, 39'600);
  auto permanent = TimeZone::parse_rule("EST5EDT,0/0,J365/25");
  ASSERT_TRUE(permanent) << permanent.error().render();
  EXPECT_EQ(permanent->end.time, 25 * 3600);
  for (std::string_view bad :
       {"CE", "CET", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0",
        "CET-1CEST,J0,J365", "CET-1CEST,M3.5.0,M10.5.0/168", "<+1>-1", "CET-1CEST,M3.5.0,M10.5.0x"}) {
    EXPECT_FALSE(TimeZone::parse_rule(bad)) << bad;
  }
}

}  // namespace
