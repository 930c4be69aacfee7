// The macOS system_profiler section handlers: each fixture array of one data
// type against the whole rows it must give.

#include <gtest/gtest.h>

#include <functional>

#include "inventory/hardware/hw_sections.hpp"
#include "inventory/hardware/inventory_hw_rows.hpp"

namespace zorvik_agent::inventory::hardware {
namespace {

using testing::row_lines;

constexpr std::string_view kAt = "2026-01-02T03:04:05Z";

struct SectionCase {
  const char* label;
  std::function<HwRows(const Json&)> handler;
  const char* json;
  std::vector<std::string> rows;
};

HwRows usb(const Json& list) {
  HwRows rows;
  std::uint64_t counter = 0;
  walk_usb_tree(list, rows, counter, kAt);
  return rows;
}

TEST(InventoryHwSections, FixtureArraysGiveTheirRows) {
  const SectionCase cases[] = {
      {"nvme: Apple vendor inferred, nameless leaf, skipped leaf still counted, non-integer sizes",
       [](const Json& j) { return rows_from_sp_nvme(j, kAt); },
       R"([{"_items":[{"_name":"Main","device_model":"APPLE SSD AP1024Z","device_serial":" S1 ","size_in_bytes":1000,
             "spnvme_trim_support":"Yes","bsd_name":"disk0","removable_media":"No","smart_status":"Verified"},
            {"_name":"controller only"},{"size_in_bytes":512}]},
           {"_items":[]},
           {"device_model":"Other","device_vendor":"Samsung","size_in_bytes":"1000"},
           {"device_serial":"S4","size_in_bytes":1.5e3}])",
       {R"(storage_device|Main|S1|Apple|APPLE SSD AP1024Z|-|1000|{"bsd_name":"disk0","removable":"No","smart_status":"Verified","trim_support":"Yes"})",
        "storage_device|nvme-2|nvme-2/2|-|-|-|512|-", "storage_device|Other|Other/3|Samsung|Other|-|-|-",
        "storage_device|nvme-4|S4|-|-|-|-|-"}},
      {"sata: no vendor inference, fewer properties",
       [](const Json& j) { return rows_from_sp_sata(j, kAt); },
       R"([{"_items":[{"_name":"Main","device_model":"APPLE SSD AP1024Z","device_serial":"S1","size_in_bytes":1000,
             "spnvme_trim_support":"Yes","bsd_name":"disk0","smart_status":"Verified"},{"size_in_bytes":5}]}])",
       {R"(storage_device|Main|S1|-|APPLE SSD AP1024Z|-|1000|{"smart_status":"Verified"})",
        "storage_device|sata-1|sata-1/1|-|-|-|5|-"}},
      {"displays: GPU before its displays, display ids, refresh rates, per-GPU display index",
       [](const Json& j) { return rows_from_sp_displays(j, kAt); },
       R"([{"sppci_model":"Apple M1 Pro","sppci_vendor":"sppci_vendor_Apple","sppci_cores":16,
            "spdisplays_mtlgpufamilysupport":"spdisplays_metal3","sppci_revision_id":"0x01",
            "spdisplays_ndrvs":[
              {"_name":"Color LCD","spdisplays_displayID":"0x1234","_spdisplays_resolution":"2560 x 1600 @ 60.00Hz",
               "spdisplays_connection_type":"spdisplays_internal","spdisplays_main":"spdisplays_yes"},
              {"_spdisplays_display-serial-number":"SER9","spdisplays_resolution":"1920 x 1080",
               "spdisplays_connection_type":"spdisplays_usb_c_dp","_spdisplays_display-vendor-id":"610"}]},
           {"spdisplays_ndrvs":[{"_name":"LG HDR 4K","spdisplays_connection_type":"spdisplays_vga",
                                 "_spdisplays_resolution":"3840 x 2160 @ 30 Hz"}]},
           {"chipset_model":"Radeon","vendor":"AMD"}])",
       {R"(gpu|Apple M1 Pro|gpu/0|Apple|Apple M1 Pro|0x01|-|{"cores":"16","metal_family":"spdisplays_metal3"})",
        R"(display|Color LCD|0x1234|-|-|-|-|{"connection_type":"internal","main":"spdisplays_yes","refresh_rate_hz":"60.00","resolution":"2560 x 1600 @ 60.00Hz"})",
        R"(display|display-1|SER9|610|-|-|-|{"connection_type":"DisplayPort","resolution":"1920 x 1080"})",
        R"(display|LG HDR 4K|LG HDR 4K/0|-|-|-|-|{"connection_type":"vga","refresh_rate_hz":"30","resolution":"3840 x 2160 @ 30 Hz"})",
        "gpu|Radeon|gpu/2|AMD|Radeon|-|-|-"}},
      {"cameras: padded unique id trimmed, nameless camera",
       [](const Json& j) { return rows_from_sp_camera(j, kAt); },
       R"([{"_name":"FaceTime HD Camera","spcamera_unique-id":"  0x1420000005ac8600  ",
            "spcamera_model-id":"UVC Camera VendorID_1452"},{"spcamera_model-id":5}])",
       {"camera|FaceTime HD Camera|0x1420000005ac8600|-|UVC Camera VendorID_1452|-|-|-",
        "camera|camera-1|camera-1/1|-|5|-|-|-"}},
      {"audio: direction from members then the name, nameless device does not advance the counter",
       [](const Json& j) { return rows_from_sp_audio(j, kAt); },
       R"([{"_items":[
             {"_name":"Studio Display","coreaudio_device_input":2,"coreaudio_output_source":"Internal Speakers",
              "coreaudio_device_transport":"coreaudio_device_type_usb","coreaudio_device_srate":"48000",
              "coreaudio_device_manufacturer":"Apple Inc."},
             {"coreaudio_device_input":1},
             {"_name":"External Microphone","coreaudio_device_srate":44100.0},
             {"_name":"Group","_items":[{"_name":"Headphones"},{"_name":"Line","coreaudio_device_srate":96000}]}]},
           {"coreaudio_device_output":2,"_name":"Flat Speaker"},
           {"_name":"not a device"}])",
       {R"(audio_device|Studio Display|Studio Display:coreaudio_device_type_usb/0|Apple Inc.|-|-|-|{"channels":2,"direction":"duplex","sample_rate":48000,"transport":"coreaudio_device_type_usb"})",
        R"(audio_device|External Microphone|External Microphone:/1|-|-|-|-|{"direction":"input"})",
        R"(audio_device|Headphones|Headphones:/2|-|-|-|-|{"direction":"output"})",
        R"(audio_device|Line|Line:/3|-|-|-|-|{"direction":"unknown","sample_rate":96000})",
        R"(audio_device|Flat Speaker|Flat Speaker:/4|-|-|-|-|{"channels":2,"direction":"output"})"}},
      {"usb: host controller gives no row but its children do; hubs; id pairs with and without location",
       usb,
       R"([{"_name":"XHCI Host Controller","_items":[
             {"_name":"USB3.1 Bus"},
             {"_name":"USB2.0 Hub","vendor_id":"0x05ac","product_id":"0x1234","serial_num":"HUB1","_items":[
               {"_name":"Keyboard","vendor_id":"0x05ac","product_id":"0x8104","bcd_device":"1.0",
                "speed":"up_to_12_mb_per_sec"},
               {"_name":"Mouse","vendor_id":"0x05ac","product_id":"0x8105","location_id":"0x1400",
                "manufacturer":"Apple Inc.","built_in":"Yes"}]}]},
           {"vendor_id":"0x1"},
           {"_name":"Webcam"}])",
       {"usb_device|USB3.1 Bus|USB3.1 Bus/0|-|USB3.1 Bus|-|-|-",
        R"(usb_device|USB2.0 Hub|HUB1|0x05ac|USB2.0 Hub|-|-|{"is_hub":true,"product_id":"0x1234","vendor_id":"0x05ac"})",
        R"(usb_device|Keyboard|0x05ac:0x8104|0x05ac|Keyboard|1.0|-|{"device_speed":"up_to_12_mb_per_sec","product_id":"0x8104","vendor_id":"0x05ac"})",
        R"(usb_device|Mouse|0x05ac:0x8105:0x1400|Apple Inc.|Mouse|-|-|{"built_in":"Yes","location_id":"0x1400","product_id":"0x8105","vendor_id":"0x05ac"})",
        "usb_device|Webcam|Webcam/4|-|Webcam|-|-|-"}},
      {"thunderbolt: the receptacle sorting last wins, children follow their parent with their own index",
       [](const Json& j) { return rows_from_sp_thunderbolt(j, kAt); },
       R"([{"_name":"MacBook Pro","vendor_name_key":"Apple Inc.","device_name_key":"MacBook Pro",
            "switch_uid_key":"0x05AC","route_string_key":"0",
            "receptacle_1_tag":{"current_speed_key":"Up to 40 Gb/s","receptacle_id_key":"1",
                                "receptacle_status_key":"receptacle_connected"},
            "receptacle_2_tag":{"receptacle_id_key":"2","receptacle_status_key":"receptacle_no_devices_connected"},
            "receptacle_3_tag":{},
            "_items":[{"route_string":"1"},{"domain_uuid_key":"D-1","_name":"Dock"}]},
           {"route_string_key":"3"}])",
       {R"(thunderbolt|MacBook Pro|0x05AC|Apple Inc.|MacBook Pro|-|-|{"connected":false,"port_index":"2","receptacle_status":"receptacle_no_devices_connected","route_string":"0","speed":"Up to 40 Gb/s"})",
        R"(thunderbolt|thunderbolt-0|1|-|-|-|-|{"route_string":"1"})", "thunderbolt|Dock|D-1|-|-|-|-|-",
        R"(thunderbolt|thunderbolt-1|3|-|-|-|-|{"route_string":"3"})"}},
      {"volumes: disk images in any case skipped, /Volumes needs a writable internal drive",
       [](const Json& j) { return rows_from_sp_storage(j, kAt); },
       R"([{"_name":"DMG","physical_drive":{"device_name":"DISK IMAGE"},"mount_point":"/"},
           {"_name":"DMG2","physical_drive":{"device_name":"Apple Disk Image Media"}},
           {"_name":"DMG3","physical_drive":{"protocol":"Disk Image"}},
           {"mount_point":"/Volumes/Data","writable":"yes","physical_drive":{"is_internal_disk":"YES"},
            "size_in_bytes":1000,"free_space_in_bytes":400,"file_system":"APFS","encrypted":true},
           {"_name":"RO","mount_point":"/Volumes/RO","writable":"NO","physical_drive":{"is_internal_disk":"yes"}},
           {"_name":"Ext","mount_point":"/Volumes/Ext","physical_drive":{"is_internal_disk":"no"}},
           {"_name":"NoDrive","mount_point":"/Volumes/X"},
           {"_name":"Macintosh HD","mount_point":"/","physical_drive":{"is_internal_disk":"no"},
            "volume_uuid":"UUID-7","size_in_bytes":"1000","encrypted":"yes"}])",
       {R"(storage_volume|volume-3|volume-3/3|-|-|-|1000|{"filesystem":"APFS","free_space_in_bytes":400,"is_encrypted":true,"mount_point":"/Volumes/Data"})",
        R"(storage_volume|Macintosh HD|UUID-7|-|-|-|-|{"is_encrypted":"yes","mount_point":"/"})"}},
      {"network services: nested MAC, addresses merged and sorted byte-wise, virtual and VLAN services",
       [](const Json& j) { return rows_from_sp_network(j, kAt); },
       R"([{"_name":"Ethernet","interface":"en0","type":"Ethernet","Ethernet":{"MAC Address":"aa:bb:cc:dd:ee:ff"},
            "IPv4 Addresses":["10.0.0.9"," 10.0.0.10 "],"ip_address":"10.0.0.9","IPv6 Addresses":["fe80::1",5]},
           {"type":"PPP"},
           {"_name":"VLAN 10","interface":"vlan0","type":"Ethernet","MAC Address":"11:22:33:44:55:66"},
           {"_name":"Thunderbolt Bridge","interface":"bridge0","Ethernet":{"MAC Address":""}}])",
       {R"(network_interface|Ethernet|aa:bb:cc:dd:ee:ff|-|-|10.0.0.10,10.0.0.9,fe80::1|-|{"interface":"en0","interface_type":"Ethernet","ip_addresses":["10.0.0.10","10.0.0.9","fe80::1"]})",
        R"(network_interface|netif-1|netif-1/1|-|-|-|-|{"interface":"netif-1","interface_type":"PPP","virtual":true})",
        R"(network_interface|VLAN 10|11:22:33:44:55:66|-|-|-|-|{"interface":"vlan0","interface_type":"Ethernet","virtual":true})",
        R"(network_interface|Thunderbolt Bridge|Thunderbolt Bridge/3|-|-|-|-|{"interface":"bridge0","virtual":true})"}},
      {"power: only batteries, cycle count as integer or strict text",
       [](const Json& j) { return rows_from_sp_power(j, kAt); },
       R"([{"_name":"AC Charger Information","sppower_charger_connected":"TRUE"},
           {"sppower_battery_health":"Good","sppower_battery_cycle_count":"+12",
            "sppower_battery_serial_number":"B1","manufacturer":"SMP"},
           {"_name":"Spare Battery","sppower_battery_cycle_count":"12x"}])",
       {R"(battery|Battery|B1|SMP|-|-|-|{"cycle_count":12,"health":"Good"})",
        "battery|Spare Battery|Spare Battery/2|-|-|-|-|-"}},
      {"bluetooth: controller vendor from parentheses, 004C is Apple, odd entries skipped but counted",
       [](const Json& j) { return rows_from_sp_bluetooth(j, kAt); },
       R"J([{"controller_properties":{"controller_address":"AA:BB","controller_vendorID":"0x004C (Apple Inc.))",
              "controller_chipset":"BCM_4387","controller_productID":"0x4A23","controller_firmwareVersion":"v1",
              "controller_state":"attrib_on"},
            "device_connected":[{"AirPods Pro":{"device_address":"11:22","device_vendorID":"0x004C",
                                                "device_minorType":"Headphones","device_productID":"0x200E"}},
                                {},7,{"_name":"Keyboard","device_vendorID":"0x05AC"}]},
           {"controller_properties":{"controller_vendorID":"0x0A5C"}}])J",
       {R"(bluetooth|Bluetooth Controller|AA:BB|Apple Inc.|0x4A23|v1|-|{"address":"AA:BB","chipset":"BCM_4387","role":"controller","state":"attrib_on"})",
        R"(bluetooth|AirPods Pro|11:22|Apple|Headphones|-|-|{"device_type":"Headphones","product_id":"0x200E","role":"peripheral"})",
        R"(bluetooth|Keyboard|Keyboard/3|0x05AC|-|-|-|{"role":"peripheral"})",
        R"(bluetooth|Bluetooth Controller|bluetooth/controller|0x0A5C|-|-|-|{"role":"controller"})"}},
      {"card readers: the generic and the missing name read SD Card Reader; id pair, serial, index",
       [](const Json& j) { return rows_from_sp_card_reader(j, kAt); },
       R"([{"_name":"spcardreader","spcardreader_vendor-id":"0x05ac","spcardreader_device-id":"0x170a",
            "spcardreader_revision-id":"0x0101","_items":[{"_name":"SD"}]},
           {"spcardreader_serialnumber":"CR1","_items":[]},
           {"_name":"Reader"}])",
       {R"(card_reader|SD Card Reader|0x05ac:0x170a|0x05ac|0x170a|0x0101|-|{"cards":[{"_name":"SD"}],"product_id":"0x170a","vendor_id":"0x05ac"})",
        "card_reader|SD Card Reader|CR1|-|-|-|-|-", "card_reader|Reader|card_reader/2|-|-|-|-|-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HwRows rows = c.handler(Json::parse(c.json));
    EXPECT_EQ(row_lines(rows), c.rows);
    for (const auto& r : rows) EXPECT_EQ(r.collected_at, kAt);
  }
}

TEST(InventoryHwSections, WrongTypesAreAbsentValues) {
  // Not arrays, and arrays of non-objects: no rows, no failure.
  for (const char* json : {"null", "{}", "\"x\"", "[1, \"a\", null, []]"}) {
    SCOPED_TRACE(json);
    const Json j = Json::parse(json);
    EXPECT_TRUE(rows_from_sp_nvme(j, kAt).empty());
    EXPECT_TRUE(rows_from_sp_displays(j, kAt).empty());
    EXPECT_TRUE(rows_from_sp_audio(j, kAt).empty());
    EXPECT_TRUE(usb(j).empty());
    EXPECT_TRUE(rows_from_sp_bluetooth(j, kAt).empty());
  }
  // str_field: blank strings, floats, booleans and integers beyond i64 are passed over.
  const Json o = Json::parse(R"({"a":"  ","b":1.5,"c":true,"d":18446744073709551615,"e":-7,"f":" x "})");
  EXPECT_EQ(str_field(o, {"a", "b", "c", "d", "e"}), "-7");
  EXPECT_EQ(str_field(o, {"a", "f"}), "x");
  EXPECT_EQ(str_field(o, {"a", "b", "c", "d"}), std::nullopt);
  EXPECT_EQ(str_field(Json::parse("[1]"), {"a"}), std::nullopt);
}

TEST(InventoryHwSections, DisplayConnectionClasses) {
  const std::pair<const char*, const char*> cases[] = {
      {"spdisplays_internal", "internal"},
      {"spdisplays_hdmi", "HDMI"},
      {"spdisplays_usb_c_dp", "DisplayPort"},
      {"DP 1.4", "DisplayPort"},
      {"Dongle", "DisplayPort"},
      {"spdisplays_thunderbolt_usb", "Thunderbolt"},
      {"USB-C", "USB"},
      {"spdisplays_vga", "vga"},
      {"spdisplays_spdisplays_Foo", "Foo"},
      {"SPDISPLAYS_x", "SPDISPLAYS_x"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify_display_connection(text), want) << text;
}

TEST(InventoryHwSections, VirtualAndVlanServices) {
  struct Case {
    std::optional<std::string_view> mac, type;
    std::string_view interface, name;
    bool is_virtual;
  };
  const Case cases[] = {
      {std::nullopt, "PPP", "ppp0", "PPPoE", true},                         // no MAC, no physical word
      {"00:00:00:00:00:00", "Ethernet", "en5", "Ethernet Adapter", false},  // physical word
      {"aa:bb", std::nullopt, "en9", "Thunderbolt Bridge", true},           // bridge in the name
      {"aa:bb", std::nullopt, "utun3", "x", true},                          // tunnel interface
      {"aa:bb", "IPSec VPN", "en0", "x", true},                             // VPN type
      {"aa:bb", std::nullopt, "en7", "Mystery", false},                     // a real MAC
      {"", std::nullopt, "en8", "Mystery", true},                           // empty MAC
      {"00:00:00:00:00:00 ", std::nullopt, "en8", "Mystery", false},        // compared exactly
      {std::nullopt, "IEEE80211", "en0", "Wi-Fi", false},                   // physical word in the name
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_virtual_nic(c.mac, c.type, c.interface, c.name), c.is_virtual) << c.interface << " " << c.name;
  EXPECT_TRUE(is_vlan_service("Ethernet", "VLAN 10"));
  EXPECT_TRUE(is_vlan_service("vlan", "bond0"));
  EXPECT_FALSE(is_vlan_service(std::nullopt, "Ethernet"));
}

TEST(InventoryHwSections, WifiEnrichesTheFirstMatchingServiceOrAddsACard) {
  auto net = [](std::string name, std::optional<Json> props) {
    return hw_row("network_interface", name, name, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  std::move(props), kAt);
  };
  // A row named Wi-Fi (any case) earlier in the list wins over a later one naming the interface.
  HwRows rows = {net("Ethernet", Json{{"interface", "en0"}}), net("WI-FI", std::nullopt),
                 net("Other", Json{{"interface", "en1"}})};
  apply_sp_airport(Json::parse(R"J([{"spairport_airport_interfaces":[
      {"_name":"awdl0","spairport_wireless_card_type":"x"},
      {"_name":"en1","spairport_wireless_card_type":"Wi-Fi (0x14E4, 0x4387)","spairport_wireless_firmware_version":"fw1",
       "spairport_wireless_country_code":"us","spairport_supported_channels":[1,6,11],
       "spairport_wireless_mac_address":"m1"}]},{"other":1}])J"),
                   rows, kAt);
  EXPECT_EQ(
      row_lines(rows),
      (std::vector<std::string>{
          R"(network_interface|Ethernet|Ethernet|-|-|-|-|{"interface":"en0"})",
          R"J(network_interface|WI-FI|WI-FI|Apple|-|fw1|-|{"card_type":"Wi-Fi (0x14E4, 0x4387)","country_code":"us","firmware_version":"fw1","mac":"m1","supported_channels":3,"virtual":false})J",
          R"(network_interface|Other|Other|-|-|-|-|{"interface":"en1"})"}));

  // Matched through "interface" (no card type: no vendor); unmatched: a new card row.
  rows = {net("Ethernet", Json{{"interface", "en0"}, {"virtual", true}})};
  rows[0].vendor = "Keep";
  apply_sp_airport(Json::parse(R"([{"spairport_airport_interfaces":[
      {"_name":"en0"},
      {"_name":"en1","spairport_wireless_card_type":"BCM4350","spairport_wireless_firmware_version":"fw2",
       "spairport_wireless_locale":"FCC"}]}])"),
                   rows, kAt);
  EXPECT_EQ(
      row_lines(rows),
      (std::vector<std::string>{
          R"(network_interface|Ethernet|Ethernet|Keep|-|-|-|{"interface":"en0","virtual":false})",
          R"(network_interface|Wi-Fi Card|wifi_card/0|Broadcom|-|fw2|-|{"card_type":"BCM4350","interface":"en1","locale":"FCC"})"}));
}

}  // namespace
}  // namespace zorvik_agent::inventory::hardware
