#pragma once
// The section handlers of the macOS hardware collector: each turns the JSON
// array of one system_profiler data type into hardware rows. They are pure
// functions of the JSON they are given: they run nothing, log nothing and
// never fail; values of the wrong JSON type count as absent.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::hardware {

using zorvik::Json;
using HwRows = std::vector<HardwareRow>;

// One row; device_id empty, no tenant ids, not superseded.
HardwareRow hw_row(std::string_view kind, std::string_view name, std::string identifier,
                   std::optional<std::string> vendor, std::optional<std::string> model,
                   std::optional<std::string> version, std::optional<std::int64_t> capacity,
                   std::optional<Json> properties, std::string_view collected_at);

// The first key whose member is a non-blank string (trimmed) or an integer
// that fits i64 (decimal text); none otherwise, also on a non-object.
std::optional<std::string> str_field(const Json& object, std::initializer_list<std::string_view> keys);

// The value when it is a JSON integer that fits i64 (none for a null pointer).
std::optional<std::int64_t> int_value(const Json* value);
// The member's value when it is a JSON integer that fits i64.
std::optional<std::int64_t> int_field(const Json& object, std::string_view key);

// Decimal i64: an optional "+" or "-", then ASCII digits only, no overflow.
std::optional<std::int64_t> parse_i64_strict(std::string_view text);

// Row properties being built: members set only when their value is present;
// no member at all gives no properties.
struct PropertyMap {
  Json object = Json::object();
  void set(std::string_view key, const std::optional<std::string>& value);
  void set(std::string_view key, const std::string& value) { object[std::string(key)] = value; }
  void set(std::string_view key, Json value);
  std::optional<Json> finish() &&;
};

// The text as a view, none when absent.
std::optional<std::string_view> opt_view(const std::optional<std::string>& text);

// The MAC of a network service: "Ethernet"/"MAC Address" as written (not
// trimmed) when it is a string, else the flat "MAC Address", "mac_address".
std::optional<std::string> service_mac(const Json& service);

// Visits the leaves under `node` ("_items" arrays are descended into, the
// node holding them is not visited); the counter counts every leaf visited.
void walk_sp_items(const Json& node, std::uint64_t& counter,
                   const std::function<void(const Json& leaf, std::uint64_t index)>& visit);

HwRows rows_from_sp_nvme(const Json& list, std::string_view collected_at);
HwRows rows_from_sp_sata(const Json& list, std::string_view collected_at);
HwRows rows_from_sp_displays(const Json& list, std::string_view collected_at);
HwRows rows_from_sp_camera(const Json& list, std::string_view collected_at);
HwRows rows_from_sp_audio(const Json& list, std::string_view collected_at);
// Appends at most one row; the counter advances only when a row is made.
void push_audio_device(HwRows& rows, const Json& device, std::uint64_t& counter, std::string_view collected_at);
// Depth first, parents before children.
void walk_usb_tree(const Json& nodes, HwRows& rows, std::uint64_t& counter, std::string_view collected_at);
void push_usb_device(const Json& node, HwRows& rows, std::uint64_t& counter, std::string_view collected_at);
HwRows rows_from_sp_thunderbolt(const Json& list, std::string_view collected_at);

// The display connection text classified ("internal", "HDMI", ...).
std::string classify_display_connection(std::string_view text);

bool is_virtual_nic(std::optional<std::string_view> mac, std::optional<std::string_view> type,
                    std::string_view interface, std::string_view name);
bool is_vlan_service(std::optional<std::string_view> type, std::string_view name);

HwRows rows_from_sp_storage(const Json& list, std::string_view collected_at);
HwRows rows_from_sp_network(const Json& list, std::string_view collected_at);
// Enriches the matching network_interface rows of `rows` or appends new ones.
void apply_sp_airport(const Json& list, HwRows& rows, std::string_view collected_at);
HwRows rows_from_sp_power(const Json& list, std::string_view collected_at);
HwRows rows_from_sp_bluetooth(const Json& list, std::string_view collected_at);
HwRows rows_from_sp_card_reader(const Json& list, std::string_view collected_at);

}  // namespace zorvik_agent::inventory::hardware
