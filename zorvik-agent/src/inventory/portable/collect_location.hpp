#pragma once
// The coarse location row of the hardware inventory: the configured time
// zone, the locale and the Wi-Fi regulatory country. No coordinates, network
// names or addresses.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::portable::collect_location {

struct GenericLocation {
  std::optional<std::string> timezone;
  std::optional<std::string> locale;
  std::optional<std::string> wifi_country_code;  // two upper-case letters
};

// The link the time zone is read from.
inline constexpr std::string_view kLocaltimeLink = "/etc/localtime";

// The time zone named by the target of the link at `localtime` (not followed
// further): the text after the last "/zoneinfo/".
std::optional<std::string> timezone_from_link(const std::filesystem::path& localtime);
// LC_ALL when set (even empty), else LANG; without encoding and modifier.
std::optional<std::string> locale_from_env();
// The first two-letter "country_code" of a network interface row, upper-cased.
std::optional<std::string> wifi_country_from_hw_rows(const std::vector<HardwareRow>& rows);
// The location row, or none when nothing is known.
std::optional<HardwareRow> location_row(const GenericLocation& facts, std::string_view collected_at);

std::optional<HardwareRow> collect_location(const std::vector<HardwareRow>& rows, std::string_view collected_at,
                                            const std::filesystem::path& localtime = kLocaltimeLink);

}  // namespace zorvik_agent::inventory::portable::collect_location
