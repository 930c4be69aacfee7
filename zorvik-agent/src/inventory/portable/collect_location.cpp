#include "inventory/portable/collect_location.hpp"

#include <cstdlib>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"
#include "inventory/reports/digests.hpp"

namespace zorvik_agent::inventory::portable::collect_location {

using zorvik::Json;

namespace {

constexpr std::string_view kZoneinfo = "/zoneinfo/";

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !zorvik::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::optional<std::string> timezone_from_link(const std::filesystem::path& localtime) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(localtime, ec);
  if (ec) return std::nullopt;
  std::string text;
  append_utf8_lossy(text, target.native());
  for (char& c : text)
    if (c == '\\') c = '/';
  const auto at = text.rfind(kZoneinfo);
  if (at == std::string::npos) return std::nullopt;
  std::string_view zone = std::string_view(text).substr(at + kZoneinfo.size());
  while (!zone.empty() && zone.front() == '/') zone.remove_prefix(1);
  if (zone.empty()) return std::nullopt;
  return std::string(zone);
}

std::optional<std::string> locale_from_env() {
  // A set LC_ALL wins even when it is empty: LANG is then not read.
  std::optional<std::string> value = env_utf8("LC_ALL");
  if (!value) value = env_utf8("LANG");
  if (!value) return std::nullopt;
  std::string_view v = zorvik::trim(*value);
  if (v.empty() || v == "C" || v == "POSIX") return std::nullopt;
  v = v.substr(0, v.find('.'));
  v = v.substr(0, v.find('@'));
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> wifi_country_from_hw_rows(const std::vector<HardwareRow>& rows) {
  for (const auto& row : rows) {
    if (row.kind != "network_interface" || !row.properties || !row.properties->is_object()) continue;
    const auto it = row.properties->find("country_code");
    if (it == row.properties->end() || !it->is_string()) continue;
    const std::string_view code = zorvik::trim(it->get_ref<const std::string&>());
    if (code.size() != 2 || !ascii_letter(code[0]) || !ascii_letter(code[1])) continue;
    std::string out(code);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return std::nullopt;
}

std::optional<HardwareRow> location_row(const GenericLocation& facts, std::string_view collected_at) {
  if (!facts.timezone && !facts.locale && !facts.wifi_country_code) return std::nullopt;
  HardwareRow row;
  row.kind = "location";
  row.name = "Device location";
  row.identifier = normalize_identifier("device-location", row.kind, std::nullopt);
  row.version = facts.timezone;
  Json props = Json::object();
  if (facts.timezone) props["timezone"] = *facts.timezone;
  if (facts.locale) props["locale"] = *facts.locale;
  if (facts.wifi_country_code) props["wifi_country_code"] = *facts.wifi_country_code;
  row.properties = std::move(props);
  row.collected_at = std::string(collected_at);
  return row;
}

std::optional<HardwareRow> collect_location(const std::vector<HardwareRow>& rows, std::string_view collected_at,
                                            const std::filesystem::path& localtime) {
  GenericLocation facts;
  facts.timezone = timezone_from_link(localtime);
  facts.locale = locale_from_env();
  facts.wifi_country_code = wifi_country_from_hw_rows(rows);
  return location_row(facts, collected_at);
}

}  // namespace zorvik_agent::inventory::portable::collect_location
