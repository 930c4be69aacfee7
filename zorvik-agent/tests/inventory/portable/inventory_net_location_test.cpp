// The location row: time zone from the /etc/localtime link, locale from
// LC_ALL or LANG, Wi-Fi country from the network rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "inventory/portable/collect_location.hpp"
#include "testing/env.hpp"

namespace {

namespace loc = zorvik_agent::inventory::portable::collect_location;
namespace fs = std::filesystem;
using zorvik::Json;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
using zorvik_agent::inventory::HardwareRow;

TEST(InventoryNetLocation, TheTimeZoneIsWhatFollowsTheLastZoneinfoInTheLinkTarget) {
  TempDir dir;
  struct Case {
    const char* target;
    std::optional<std::string> zone;
  };
  const std::vector<Case> cases = {
      {"/usr/share/zoneinfo/America/New_York", "America/New_York"},
      {"/var/db/timezone/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"/a/zoneinfo/x/zoneinfo//Asia/Tokyo", "Asia/Tokyo"},
      {"C:\\tz\\zoneinfo\\Europe\\Paris", "Europe/Paris"},
      {"/usr/share/zoneinfo/", std::nullopt},
      {"/usr/share/zoneinfo//", std::nullopt},
      {"/usr/share/timezones/UTC", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path link = dir / ("lt" + std::to_string(i++));
    fs::create_symlink(c.target, link);
    EXPECT_EQ(loc::timezone_from_link(link), c.zone) << c.target;
  }
  // A regular file or no file at all: no zone.
  EXPECT_EQ(loc::timezone_from_link(dir.write("plain", "TZif2")), std::nullopt);
  EXPECT_EQ(loc::timezone_from_link(dir / "missing"), std::nullopt);
}

TEST(InventoryNetLocation, TheLocaleComesFromLcAllWhenSetElseLang) {
  struct Case {
    std::optional<std::string> lc_all;
    std::optional<std::string> lang;
    std::optional<std::string> locale;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "en_US.UTF-8", "en_US"},
      {std::nullopt, "de_DE@euro", "de_DE"},
      {std::nullopt, "fr_FR.UTF-8@euro", "fr_FR"},
      {"", "en_GB.UTF-8", std::nullopt},  // an empty LC_ALL hides LANG
      {"C", "en_GB.UTF-8", std::nullopt},
      {" POSIX ", std::nullopt, std::nullopt},
      {"C.UTF-8", std::nullopt, "C"},
      {" ja_JP.eucJP ", "en_GB", "ja_JP"},
      {".UTF-8", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    c.lc_all ? env.set("LC_ALL", *c.lc_all) : env.unset("LC_ALL");
    c.lang ? env.set("LANG", *c.lang) : env.unset("LANG");
    EXPECT_EQ(loc::locale_from_env(), c.locale) << c.lc_all.value_or("<unset>") << " / " << c.lang.value_or("<unset>");
  }
}

TEST(InventoryNetLocation, TheCountryIsTheFirstTwoLetterCodeOfANetworkRow) {
  auto row = [](std::string kind, Json props) {
    HardwareRow r;
    r.kind = std::move(kind);
    r.properties = std::move(props);
    return r;
  };
  EXPECT_EQ(
      loc::wifi_country_from_hw_rows(
          {row("network_interface", {{"country_code", "X1"}}), row("network_interface", {{"country_code", "USA"}}),
           row("bluetooth", {{"country_code", "DE"}}), row("network_interface", {{"country_code", 42}}),
           row("network_interface", {{"country_code", " us "}}), row("network_interface", {{"country_code", "FR"}})}),
      "US");
  EXPECT_EQ(loc::wifi_country_from_hw_rows({row("network_interface", Json::array({"DE"}))}), std::nullopt);
}

TEST(InventoryNetLocation, TheRowCarriesOnlyWhatIsKnown) {
  TempDir dir;
  ScopedEnv env;
  env.unset("LC_ALL").unset("LANG");

  // Nothing known: no row.
  EXPECT_EQ(loc::collect_location({}, "t0", dir.write("localtime", "TZif2")), std::nullopt);

  // Only the locale: no version.
  env.set("LANG", "en_GB.UTF-8");
  const auto only_locale = loc::collect_location({}, "t1", dir / "missing");
  ASSERT_TRUE(only_locale);
  EXPECT_EQ(only_locale->properties, (Json{{"locale", "en_GB"}}));
  EXPECT_EQ(only_locale->version, std::nullopt);

  // All three.
  fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", dir / "link");
  HardwareRow wifi;
  wifi.kind = "network_interface";
  wifi.properties = Json{{"country_code", "de"}};
  const auto full = loc::collect_location({wifi}, "2026-12-17T10:00:00Z", dir / "link");
  ASSERT_TRUE(full);
  HardwareRow expected;
  expected.kind = "location";
  expected.name = "Device location";
  expected.identifier = "device-location";
  expected.version = "Europe/Berlin";
  expected.properties = Json{{"timezone", "Europe/Berlin"}, {"locale", "en_GB"}, {"wifi_country_code", "DE"}};
  expected.collected_at = "2026-12-17T10:00:00Z";
  EXPECT_EQ(*full, expected);
}

}  // namespace
