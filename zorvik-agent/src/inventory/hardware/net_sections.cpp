// The volume, network, Wi-Fi, battery, Bluetooth and card-reader sections.

#include <fmt/format.h>

#include "common/text.hpp"
#include "inventory/hardware/hw_sections.hpp"
#include "inventory/portable/net_addrs.hpp"
#include "inventory/reports/digests.hpp"

namespace zorvik_agent::inventory::hardware {

namespace {

bool text_is(const std::optional<std::string>& text, std::string_view expected) {
  return text && zorvik::ascii_iequal(*text, expected);
}

// Volumes on disk images, and external or read-only volumes under /Volumes,
// are not part of the machine.
bool skip_volume(const Json& volume) {
  const Json* drive = zorvik::json_member(volume, "physical_drive");
  if (drive) {
    auto device = str_field(*drive, {"device_name", "media_name"});
    auto protocol = str_field(*drive, {"protocol"});
    if (text_is(device, "disk image") || text_is(protocol, "disk image")) return true;
    if (device && zorvik::ascii_lower(*device).find("disk image") != std::string::npos) return true;
  }
  auto mount = str_field(volume, {"mount_point"});
  if (mount && mount->starts_with("/Volumes")) {
    if (text_is(str_field(volume, {"writable"}), "no")) return true;
    if (!drive || !text_is(str_field(*drive, {"is_internal_disk"}), "yes")) return true;
  }
  return false;
}

// "0x004C (Apple)" -> "Apple"; a text without "(" is kept.
std::string controller_vendor(const std::string& vendor_id) {
  auto open = vendor_id.find('(');
  if (open == std::string::npos) return vendor_id;
  std::string_view rest = std::string_view(vendor_id).substr(open + 1);
  while (rest.ends_with(')')) rest.remove_suffix(1);
  return std::string(zorvik::trim(rest));
}

}  // namespace

std::optional<std::string> service_mac(const Json& service) {
  if (const Json* eth = zorvik::json_member(service, "Ethernet")) {
    if (const Json* mac = zorvik::json_member(*eth, "MAC Address"); mac && mac->is_string())
      return mac->get<std::string>();
  }
  return str_field(service, {"MAC Address", "mac_address"});
}

HwRows rows_from_sp_storage(const Json& list, std::string_view collected_at) {
  HwRows rows;
  if (!list.is_array()) return rows;
  std::uint64_t i = 0;
  for (const Json& volume : list) {
    if (skip_volume(volume)) {
      ++i;
      continue;
    }
    std::string name = str_field(volume, {"_name", "name"}).value_or(fmt::format("volume-{}", i));
    PropertyMap props;
    props.set("filesystem", str_field(volume, {"file_system", "filesystem_type"}));
    props.set("mount_point", str_field(volume, {"mount_point"}));
    if (auto free = int_field(volume, "free_space_in_bytes")) props.set("free_space_in_bytes", Json(*free));
    if (auto enc = str_field(volume, {"encrypted", "is_encrypted"})) {
      props.set("is_encrypted", enc);
    } else if (const Json* b = zorvik::json_member(volume, "encrypted"); b && b->is_boolean() && b->get<bool>()) {
      props.set("is_encrypted", Json(true));
    }
    std::string identifier =
        normalize_identifier(opt_view(str_field(volume, {"volume_uuid", "uuid"})), name, std::to_string(i));
    rows.push_back(hw_row("storage_volume", name, std::move(identifier), std::nullopt, std::nullopt, std::nullopt,
                          int_field(volume, "size_in_bytes"), std::move(props).finish(), collected_at));
    ++i;
  }
  return rows;
}

HwRows rows_from_sp_network(const Json& list, std::string_view collected_at) {
  HwRows rows;
  if (!list.is_array()) return rows;
  std::uint64_t i = 0;
  for (const Json& service : list) {
    std::string name = str_field(service, {"_name", "interface"}).value_or(fmt::format("netif-{}", i));
    std::string interface = str_field(service, {"interface"}).value_or(name);
    auto mac = service_mac(service);
    auto type = str_field(service, {"type", "hardware", "spnetwork_interface"});
    bool is_virtual =
        is_virtual_nic(opt_view(mac), opt_view(type), interface, name) || is_vlan_service(opt_view(type), name);
    PropertyMap props;
    props.set("interface_type", type);
    props.set("interface", Json(interface));
    if (is_virtual) props.set("virtual", Json(true));
    HardwareRow row =
        hw_row("network_interface", name, normalize_identifier(opt_view(mac), name, std::to_string(i)), std::nullopt,
               std::nullopt, std::nullopt, std::nullopt, std::move(props).finish(), collected_at);
    std::vector<std::string> addrs;
    for (std::string_view key : {"ip_address", "IPv4 Addresses", "IPv6 Addresses"}) {
      if (const Json* v = zorvik::json_member(service, key)) {
        auto more = portable::net_addrs::json_ip_list(*v);
        std::move(more.begin(), more.end(), std::back_inserter(addrs));
      }
    }
    portable::net_addrs::apply_ip_addresses(row, std::move(addrs));
    rows.push_back(std::move(row));
    ++i;
  }
  return rows;
}

void apply_sp_airport(const Json& list, HwRows& rows, std::string_view collected_at) {
  if (!list.is_array()) return;
  for (const Json& element : list) {
    const Json* interfaces = zorvik::json_member(element, "spairport_airport_interfaces");
    if (!interfaces || !interfaces->is_array()) continue;
    for (const Json& entry : *interfaces) {
      auto iface = str_field(entry, {"_name"});
      if (!iface || iface->starts_with("awdl") || iface->starts_with("llw")) continue;
      auto card_type = str_field(entry, {"spairport_wireless_card_type"});
      auto firmware = str_field(entry, {"spairport_wireless_firmware_version"});
      auto mac = str_field(entry, {"spairport_wireless_mac_address"});
      auto country = str_field(entry, {"spairport_wireless_country_code"});
      auto locale = str_field(entry, {"spairport_wireless_locale"});
      auto phymodes = str_field(entry, {"spairport_supported_phymodes"});
      std::optional<std::int64_t> channels;
      if (const Json* ch = zorvik::json_member(entry, "spairport_supported_channels"); ch && ch->is_array())
        channels = static_cast<std::int64_t>(ch->size());
      std::optional<std::string> vendor;
      if (card_type) {
        std::string lower = zorvik::ascii_lower(*card_type);
        bool broadcom = lower.find("broadcom") != std::string::npos || lower.find("bcm") != std::string::npos;
        vendor = broadcom ? "Broadcom" : "Apple";
      }
      auto match = std::find_if(rows.begin(), rows.end(), [&](const HardwareRow& r) {
        if (r.kind != "network_interface") return false;
        if (zorvik::ascii_iequal(r.name, "Wi-Fi") || zorvik::ascii_iequal(r.name, *iface)) return true;
        if (!r.properties) return false;
        const Json* prop = zorvik::json_member(*r.properties, "interface");
        return prop && prop->is_string() && prop->get_ref<const std::string&>() == *iface;
      });
      PropertyMap props;
      if (match != rows.end()) {
        if (!match->vendor) match->vendor = vendor;
        if (!match->version) match->version = firmware;
        if (match->properties && match->properties->is_object()) props.object = std::move(*match->properties);
        props.set("firmware_version", firmware);
      }
      props.set("card_type", card_type);
      props.set("country_code", country);
      props.set("locale", locale);
      props.set("supported_phymodes", phymodes);
      if (channels) props.set("supported_channels", Json(*channels));
      props.set("mac", mac);
      if (match != rows.end()) {
        props.set("virtual", Json(false));
        match->properties = std::move(props.object);
      } else {
        props.set("interface", Json(*iface));
        rows.push_back(hw_row("network_interface", "Wi-Fi Card", normalize_identifier(opt_view(mac), "wifi_card", "0"),
                              std::move(vendor), std::nullopt, std::move(firmware), std::nullopt,
                              std::move(props).finish(), collected_at));
      }
    }
  }
}

HwRows rows_from_sp_power(const Json& list, std::string_view collected_at) {
  HwRows rows;
  if (!list.is_array()) return rows;
  std::uint64_t i = 0;
  for (const Json& element : list) {
    std::string name = str_field(element, {"_name"}).value_or("Battery");
    bool battery = zorvik::ascii_lower(name).find("battery") != std::string::npos ||
                   zorvik::json_member(element, "sppower_battery_health") ||
                   zorvik::json_member(element, "sppower_battery_charge_info");
    if (battery) {
      PropertyMap props;
      props.set("health", str_field(element, {"sppower_battery_health", "health"}));
      auto cycles = int_field(element, "sppower_battery_cycle_count");
      if (!cycles) {
        if (auto text = str_field(element, {"sppower_battery_cycle_count"})) cycles = parse_i64_strict(*text);
      }
      if (cycles) props.set("cycle_count", Json(*cycles));
      auto serial = str_field(element, {"sppower_battery_serial_number", "serial_number"});
      rows.push_back(hw_row("battery", name, normalize_identifier(opt_view(serial), name, std::to_string(i)),
                            str_field(element, {"manufacturer", "vendor"}), std::nullopt, std::nullopt, std::nullopt,
                            std::move(props).finish(), collected_at));
    }
    ++i;
  }
  return rows;
}

HwRows rows_from_sp_bluetooth(const Json& list, std::string_view collected_at) {
  HwRows rows;
  if (!list.is_array()) return rows;
  for (const Json& element : list) {
    if (const Json* c = zorvik::json_member(element, "controller_properties")) {
      auto address = str_field(*c, {"controller_address"});
      std::optional<std::string> vendor;
      if (auto vendor_id = str_field(*c, {"controller_vendorID"})) vendor = controller_vendor(*vendor_id);
      PropertyMap props;
      props.set("chipset", str_field(*c, {"controller_chipset"}));
      props.set("transport", str_field(*c, {"controller_transport"}));
      props.set("supported_services", str_field(*c, {"controller_supportedServices"}));
      props.set("state", str_field(*c, {"controller_state"}));
      props.set("address", address);
      props.set("role", Json("controller"));
      rows.push_back(hw_row("bluetooth", "Bluetooth Controller",
                            normalize_identifier(opt_view(address), "bluetooth", "controller"), std::move(vendor),
                            str_field(*c, {"controller_productID"}), str_field(*c, {"controller_firmwareVersion"}),
                            std::nullopt, std::move(props).finish(), collected_at));
    }
    const Json* devices = zorvik::json_member(element, "device_connected");
    if (!devices || !devices->is_array()) continue;
    std::uint64_t j = 0;
    for (const Json& entry : *devices) {
      if (!entry.is_object() || entry.empty()) {
        ++j;
        continue;
      }
      // Entries are {"<device name>": {...}}; the first member in key order is taken.
      auto first = entry.items().begin();
      std::string name;
      const Json* source = &entry;
      if (first.value().is_object()) {
        name = first.key();
        source = &first.value();
      } else {
        name = str_field(entry, {"_name", "device_name"}).value_or(fmt::format("bt-{}", j));
      }
      auto address = str_field(*source, {"device_address"});
      auto vendor = str_field(*source, {"device_vendorID"});
      if (vendor && vendor->find("004C") != std::string::npos) vendor = "Apple";
      auto minor = str_field(*source, {"device_minorType"});
      PropertyMap props;
      props.set("role", Json("peripheral"));
      props.set("device_type", minor);
      props.set("product_id", str_field(*source, {"device_productID"}));
      rows.push_back(hw_row("bluetooth", name, normalize_identifier(opt_view(address), name, std::to_string(j)),
                            std::move(vendor), std::move(minor), str_field(*source, {"device_firmwareVersion"}),
                            std::nullopt, std::move(props).finish(), collected_at));
      ++j;
    }
  }
  return rows;
}

HwRows rows_from_sp_card_reader(const Json& list, std::string_view collected_at) {
  HwRows rows;
  if (!list.is_array()) return rows;
  std::uint64_t i = 0;
  for (const Json& element : list) {
    auto vendor_id = str_field(element, {"spcardreader_vendor-id"});
    auto product_id = str_field(element, {"spcardreader_product-id", "spcardreader_device-id"});
    auto serial = str_field(element, {"spcardreader_serialnumber", "serial_number"});
    std::optional<std::string> pair;
    if (vendor_id && product_id) pair = fmt::format("{}:{}", *vendor_id, *product_id);
    PropertyMap props;
    props.set("vendor_id", vendor_id);
    props.set("product_id", product_id);
    props.set("link_speed", str_field(element, {"spcardreader_link-speed"}));
    if (const Json* cards = zorvik::json_member(element, "_items"); cards && cards->is_array() && !cards->empty())
      props.set("cards", *cards);
    auto name = str_field(element, {"_name"});
    if (!name || *name == "spcardreader") name = "SD Card Reader";
    std::string identifier =
        normalize_identifier(serial ? opt_view(serial) : opt_view(pair), "card_reader", std::to_string(i));
    rows.push_back(hw_row("card_reader", *name, std::move(identifier), std::move(vendor_id), std::move(product_id),
                          str_field(element, {"spcardreader_version", "spcardreader_revision-id"}), std::nullopt,
                          std::move(props).finish(), collected_at));
    ++i;
  }
  return rows;
}

}  // namespace zorvik_agent::inventory::hardware
