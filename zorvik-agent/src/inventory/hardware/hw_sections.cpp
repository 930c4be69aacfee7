// The shared readers and the device sections: storage devices, graphics and
// displays, cameras, audio, USB and Thunderbolt.

#include "inventory/hardware/hw_sections.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "common/text.hpp"
#include "inventory/reports/digests.hpp"

namespace zorvik_agent::inventory::hardware {

namespace {

bool has_member(const Json& object, std::string_view key) {
  return zorvik::json_member(object, key) != nullptr;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void storage_leaf(HwRows& rows, const Json& leaf, std::uint64_t i, bool nvme, std::string_view collected_at) {
  if (!has_member(leaf, "device_model") && !has_member(leaf, "device_serial") && !has_member(leaf, "size_in_bytes"))
    return;
  std::string name =
      str_field(leaf, {"_name", "device_model"}).value_or(fmt::format("{}-{}", nvme ? "nvme" : "sata", i));
  auto serial = str_field(leaf, {"device_serial", "serial_number"});
  auto model = str_field(leaf, {"device_model"});
  auto version = str_field(leaf, {"device_revision"});
  auto vendor = str_field(leaf, {"device_vendor", "vendor"});
  if (nvme && !vendor && model && ascii_upper(*model).starts_with("APPLE")) vendor = "Apple";
  PropertyMap props;
  if (nvme) props.set("trim_support", str_field(leaf, {"spnvme_trim_support", "trim_support"}));
  props.set("removable", str_field(leaf, {"removable_media", "detachable_drive"}));
  props.set("smart_status", str_field(leaf, {"smart_status"}));
  if (nvme) props.set("bsd_name", str_field(leaf, {"bsd_name"}));
  std::string identifier = normalize_identifier(opt_view(serial), name, std::to_string(i));
  rows.push_back(hw_row("storage_device", name, std::move(identifier), std::move(vendor), std::move(model),
                        std::move(version), int_field(leaf, "size_in_bytes"), std::move(props).finish(), collected_at));
}

HwRows storage_rows(const Json& list, bool nvme, std::string_view collected_at) {
  HwRows rows;
  if (!list.is_array()) return rows;
  std::uint64_t counter = 0;
  for (const Json& element : list) {
    walk_sp_items(element, counter,
                  [&](const Json& leaf, std::uint64_t i) { storage_leaf(rows, leaf, i, nvme, collected_at); });
  }
  return rows;
}

// "2560 x 1600 @ 60.00Hz" -> "60.00".
std::optional<std::string> refresh_rate(std::string_view resolution) {
  auto at = resolution.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = resolution.substr(at + 1);
  rest = rest.substr(0, rest.find('@'));
  rest = zorvik::trim(rest);
  while (rest.ends_with("Hz")) rest.remove_suffix(2);
  rest = zorvik::trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

void display_rows(HwRows& rows, const Json& ndrvs, std::string_view collected_at) {
  std::uint64_t j = 0;
  for (const Json& d : ndrvs) {
    std::string name = str_field(d, {"_name"}).value_or(fmt::format("display-{}", j));
    auto raw = str_field(d, {"_spdisplays_display-serial-number", "spdisplays_display-serial-number"});
    if (!raw) raw = str_field(d, {"_spdisplays_displayID", "spdisplays_displayID"});
    std::string identifier = normalize_identifier(opt_view(raw), name, std::to_string(j));
    auto vendor = str_field(d, {"_spdisplays_display-vendor-id", "spdisplays_display-vendor-id"});
    PropertyMap props;
    auto resolution = str_field(d, {"_spdisplays_resolution", "spdisplays_resolution"});
    props.set("resolution", resolution);
    props.set("pixel_resolution", str_field(d, {"spdisplays_pixelresolution"}));
    if (auto conn = str_field(d, {"spdisplays_connection_type"}))
      props.set("connection_type", classify_display_connection(*conn));
    props.set("main", str_field(d, {"spdisplays_main"}));
    props.set("mirror", str_field(d, {"spdisplays_mirror"}));
    props.set("rotation", str_field(d, {"spdisplays_rotation", "rotation"}));
    props.set("display_type", str_field(d, {"spdisplays_display_type"}));
    if (resolution) props.set("refresh_rate_hz", refresh_rate(*resolution));
    rows.push_back(hw_row("display", name, std::move(identifier), std::move(vendor), std::nullopt, std::nullopt,
                          std::nullopt, std::move(props).finish(), collected_at));
    ++j;
  }
}

}  // namespace

HardwareRow hw_row(std::string_view kind, std::string_view name, std::string identifier,
                   std::optional<std::string> vendor, std::optional<std::string> model,
                   std::optional<std::string> version, std::optional<std::int64_t> capacity,
                   std::optional<Json> properties, std::string_view collected_at) {
  HardwareRow row;
  row.kind = std::string(kind);
  row.name = std::string(name);
  row.identifier = std::move(identifier);
  row.vendor = std::move(vendor);
  row.model = std::move(model);
  row.version = std::move(version);
  row.capacity = capacity;
  row.properties = std::move(properties);
  row.collected_at = std::string(collected_at);
  return row;
}

std::optional<std::int64_t> int_field(const Json& object, std::string_view key) {
  return int_value(zorvik::json_member(object, key));
}

std::optional<std::int64_t> int_value(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> str_field(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const Json* v = zorvik::json_member(object, key);
    if (!v) continue;
    if (v->is_string()) {
      std::string_view t = zorvik::trim(v->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    } else if (auto n = int_value(v)) {
      return std::to_string(*n);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_i64_strict(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

void PropertyMap::set(std::string_view key, const std::optional<std::string>& value) {
  if (value) object[std::string(key)] = *value;
}

void PropertyMap::set(std::string_view key, Json value) {
  object[std::string(key)] = std::move(value);
}

std::optional<Json> PropertyMap::finish() && {
  if (object.empty()) return std::nullopt;
  return std::move(object);
}

void walk_sp_items(const Json& node, std::uint64_t& counter,
                   const std::function<void(const Json& leaf, std::uint64_t index)>& visit) {
  if (const Json* items = zorvik::json_member(node, "_items"); items && items->is_array()) {
    for (const Json& child : *items) walk_sp_items(child, counter, visit);
    return;
  }
  if (!node.is_object()) return;
  visit(node, counter);
  ++counter;
}

HwRows rows_from_sp_nvme(const Json& list, std::string_view collected_at) {
  return storage_rows(list, true, collected_at);
}

HwRows rows_from_sp_sata(const Json& list, std::string_view collected_at) {
  return storage_rows(list, false, collected_at);
}

std::string classify_display_connection(std::string_view text) {
  std::string u = zorvik::ascii_lower(text);
  if (contains(u, "internal")) return "internal";
  if (contains(u, "hdmi")) return "HDMI";
  if (contains(u, "displayport") || contains(u, "dp ") || u.ends_with("_dp") || contains(u, "dongle"))
    return "DisplayPort";
  if (contains(u, "thunderbolt")) return "Thunderbolt";
  if (contains(u, "usb")) return "USB";
  while (text.starts_with("spdisplays_")) text.remove_prefix(std::string_view("spdisplays_").size());
  return std::string(text);
}

HwRows rows_from_sp_displays(const Json& list, std::string_view collected_at) {
  HwRows rows;
  if (!list.is_array()) return rows;
  std::uint64_t i = 0;
  for (const Json& gpu : list) {
    if (auto chipset = str_field(gpu, {"sppci_model", "chipset_model"})) {
      auto vendor = str_field(gpu, {"sppci_vendor", "spdisplays_vendor", "vendor"});
      if (vendor) {
        constexpr std::string_view prefix = "sppci_vendor_";
        for (auto p = vendor->find(prefix); p != std::string::npos; p = vendor->find(prefix, p))
          vendor->erase(p, prefix.size());
      }
      PropertyMap props;
      props.set("cores", str_field(gpu, {"sppci_cores"}));
      props.set("metal_family", str_field(gpu, {"spdisplays_mtlgpufamilysupport"}));
      rows.push_back(hw_row("gpu", *chipset, normalize_identifier(std::nullopt, "gpu", std::to_string(i)),
                            std::move(vendor), chipset, str_field(gpu, {"sppci_revision_id", "version"}), std::nullopt,
                            std::move(props).finish(), collected_at));
    }
    if (const Json* ndrvs = zorvik::json_member(gpu, "spdisplays_ndrvs"); ndrvs && ndrvs->is_array())
      display_rows(rows, *ndrvs, collected_at);
    ++i;
  }
  return rows;
}

HwRows rows_from_sp_camera(const Json& list, std::string_view collected_at) {
  HwRows rows;
  if (!list.is_array()) return rows;
  std::uint64_t i = 0;
  for (const Json& cam : list) {
    std::string name = str_field(cam, {"_name"}).value_or(fmt::format("camera-{}", i));
    std::string identifier =
        normalize_identifier(opt_view(str_field(cam, {"spcamera_unique-id"})), name, std::to_string(i));
    rows.push_back(hw_row("camera", name, std::move(identifier), std::nullopt, str_field(cam, {"spcamera_model-id"}),
                          std::nullopt, std::nullopt, std::nullopt, collected_at));
    ++i;
  }
  return rows;
}

void push_audio_device(HwRows& rows, const Json& d, std::uint64_t& counter, std::string_view collected_at) {
  auto name = str_field(d, {"_name"});
  if (!name) return;
  std::string transport = str_field(d, {"coreaudio_device_transport"}).value_or("");
  std::string identifier =
      normalize_identifier(std::nullopt, fmt::format("{}:{}", *name, transport), std::to_string(counter));
  ++counter;
  bool input = has_member(d, "coreaudio_device_input") || str_field(d, {"coreaudio_input_source"}).has_value();
  bool output = has_member(d, "coreaudio_device_output") || str_field(d, {"coreaudio_output_source"}).has_value();
  std::string direction;
  if (input && output) {
    direction = "duplex";
  } else if (input) {
    direction = "input";
  } else if (output) {
    direction = "output";
  } else {
    std::string lower = zorvik::ascii_lower(*name);
    if (contains(lower, "mic"))
      direction = "input";
    else if (contains(lower, "speaker") || contains(lower, "headphone"))
      direction = "output";
    else
      direction = "unknown";
  }
  PropertyMap props;
  props.set("direction", Json(direction));
  if (!transport.empty()) props.set("transport", Json(transport));
  auto srate = int_field(d, "coreaudio_device_srate");
  if (!srate) {
    if (auto text = str_field(d, {"coreaudio_device_srate"})) srate = parse_i64_strict(*text);
  }
  if (srate) props.set("sample_rate", Json(*srate));
  auto channels = int_field(d, "coreaudio_device_input");
  if (!channels) channels = int_field(d, "coreaudio_device_output");
  if (channels) props.set("channels", Json(*channels));
  rows.push_back(hw_row("audio_device", *name, std::move(identifier), str_field(d, {"coreaudio_device_manufacturer"}),
                        std::nullopt, std::nullopt, std::nullopt, std::move(props).finish(), collected_at));
}

HwRows rows_from_sp_audio(const Json& list, std::string_view collected_at) {
  HwRows rows;
  if (!list.is_array()) return rows;
  std::uint64_t counter = 0;
  auto push_device = [&](const Json& device) {
    if (const Json* items = zorvik::json_member(device, "_items"); items && items->is_array()) {
      for (const Json& entry : *items) push_audio_device(rows, entry, counter, collected_at);
    } else {
      push_audio_device(rows, device, counter, collected_at);
    }
  };
  for (const Json& element : list) {
    if (const Json* items = zorvik::json_member(element, "_items"); items && items->is_array()) {
      for (const Json& device : *items) push_device(device);
    } else if (has_member(element, "coreaudio_device_manufacturer") || has_member(element, "coreaudio_device_input") ||
               has_member(element, "coreaudio_device_output")) {
      push_device(element);
    }
  }
  return rows;
}

void push_usb_device(const Json& node, HwRows& rows, std::uint64_t& counter, std::string_view collected_at) {
  auto name = str_field(node, {"_name"});
  if (!name) return;
  std::string lower = zorvik::ascii_lower(*name);
  if (contains(lower, "host controller")) return;
  auto vendor_id = str_field(node, {"vendor_id", "vendor_id_key"});
  auto product_id = str_field(node, {"product_id", "product_id_key"});
  auto location = str_field(node, {"location_id"});
  auto serial = str_field(node, {"serial_num", "serial_number"});
  std::optional<std::string> pair;
  if (vendor_id && product_id) {
    pair = fmt::format("{}:{}", *vendor_id, *product_id);
    if (location) *pair += fmt::format(":{}", *location);
  }
  std::string identifier =
      normalize_identifier(serial ? opt_view(serial) : opt_view(pair), *name, std::to_string(counter));
  ++counter;
  bool hub = contains(lower, "hub") || contains(lower, "xhci") || contains(lower, "ehci") || contains(lower, "ohci");
  PropertyMap props;
  props.set("vendor_id", vendor_id);
  props.set("product_id", product_id);
  props.set("device_speed", str_field(node, {"device_speed", "speed"}));
  props.set("location_id", location);
  props.set("built_in", str_field(node, {"built_in"}));
  if (hub) props.set("is_hub", Json(true));
  auto vendor = str_field(node, {"manufacturer"});
  if (!vendor) vendor = vendor_id;
  rows.push_back(hw_row("usb_device", *name, std::move(identifier), std::move(vendor), name,
                        str_field(node, {"bcd_device", "version"}), std::nullopt, std::move(props).finish(),
                        collected_at));
}

void walk_usb_tree(const Json& nodes, HwRows& rows, std::uint64_t& counter, std::string_view collected_at) {
  if (!nodes.is_array()) return;
  for (const Json& node : nodes) {
    push_usb_device(node, rows, counter, collected_at);
    if (const Json* items = zorvik::json_member(node, "_items"); items && items->is_array())
      walk_usb_tree(*items, rows, counter, collected_at);
  }
}

HwRows rows_from_sp_thunderbolt(const Json& list, std::string_view collected_at) {
  HwRows rows;
  if (!list.is_array()) return rows;
  std::uint64_t i = 0;
  for (const Json& element : list) {
    std::string name = str_field(element, {"_name", "device_name_key"}).value_or(fmt::format("thunderbolt-{}", i));
    auto route = str_field(element, {"route_string_key", "route_string"});
    auto raw = str_field(element, {"switch_uid_key", "switch_uid"});
    if (!raw) raw = str_field(element, {"domain_uuid_key"});
    if (!raw) raw = route;
    std::string identifier = normalize_identifier(opt_view(raw), name, std::to_string(i));
    PropertyMap props;
    props.set("route_string", route);
    if (element.is_object()) {
      // Members iterate in key order, so the receptacle sorting last wins.
      for (const auto& [key, value] : element.items()) {
        if (!key.starts_with("receptacle_") || !value.is_object() || value.empty()) continue;
        if (const Json* s = zorvik::json_member(value, "current_speed_key"); s && s->is_string())
          props.set("speed", *s);
        if (const Json* p = zorvik::json_member(value, "receptacle_id_key"); p && p->is_string())
          props.set("port_index", *p);
        if (const Json* st = zorvik::json_member(value, "receptacle_status_key"); st && st->is_string()) {
          props.set("receptacle_status", *st);
          props.set("connected", Json(!contains(st->get_ref<const std::string&>(), "no_device")));
        }
      }
    }
    rows.push_back(hw_row(
        "thunderbolt", name, std::move(identifier), str_field(element, {"vendor_name_key", "vendor_name"}),
        str_field(element, {"device_name_key"}), std::nullopt, std::nullopt, std::move(props).finish(), collected_at));
    if (const Json* items = zorvik::json_member(element, "_items"); items && items->is_array()) {
      HwRows children = rows_from_sp_thunderbolt(*items, collected_at);
      std::move(children.begin(), children.end(), std::back_inserter(rows));
    }
    ++i;
  }
  return rows;
}

bool is_virtual_nic(std::optional<std::string_view> mac, std::optional<std::string_view> type,
                    std::string_view interface, std::string_view name) {
  std::string t = zorvik::ascii_lower(type.value_or(""));
  std::string iface = zorvik::ascii_lower(interface);
  std::string n = zorvik::ascii_lower(name);
  if (contains(t, "vpn") || contains(t, "bridge") || contains(t, "tunnel")) return true;
  for (std::string_view prefix : {"utun", "bridge", "awdl", "llw"})
    if (iface.starts_with(prefix)) return true;
  if (contains(n, "bridge") || contains(n, "tailscale")) return true;
  for (std::string_view word : {"ethernet", "wi-fi", "wifi", "airport", "usb", "thunderbolt", "lan", "modem"})
    if (contains(t, word) || contains(n, word)) return false;
  return !mac || mac->empty() || *mac == "00:00:00:00:00:00";
}

bool is_vlan_service(std::optional<std::string_view> type, std::string_view name) {
  return contains(zorvik::ascii_lower(type.value_or("")), "vlan") || contains(zorvik::ascii_lower(name), "vlan");
}

}  // namespace zorvik_agent::inventory::hardware
