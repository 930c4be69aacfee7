#include "system_profiler/sections.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/host_facts.hpp"
#include "common/text.hpp"

namespace zorvik_standin::profiler {

namespace {

using zorvik::OrderedJson;
using Text = std::optional<std::string>;

fs::path sys(std::string_view absolute) {
  return host_file(absolute);
}

// Sets `key` when the value is there.
void put(OrderedJson& obj, const char* key, const Text& value) {
  if (value) obj[key] = *value;
}

// The folder a sysfs link leads to, links resolved (relative links stay
// inside a fixture tree).
fs::path resolved(const fs::path& link) {
  std::error_code ec;
  auto p = fs::weakly_canonical(link, ec);
  return ec ? link : p;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// "8086", "0x8086\n" -> "0x8086"
Text hex_id(const fs::path& file) {
  auto v = first_line(file);
  if (!v) return std::nullopt;
  std::string s = zorvik::ascii_lower(*v);
  if (s.starts_with("0x")) s = s.substr(2);
  return "0x" + s;
}

// Names "<prefix><digits>" in a folder, in numeric order.
std::vector<std::string> numbered(const fs::path& dir, std::string_view prefix) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& name : folder_names(dir)) {
    if (!name.starts_with(prefix)) continue;
    if (auto n = parse_u64(std::string_view(name).substr(prefix.size())); n && name.size() > prefix.size())
      found.emplace_back(*n, name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// The USB device folder (the one with idVendor) at or above a sysfs device.
std::optional<fs::path> usb_device_of(const fs::path& device) {
  for (auto p = resolved(device); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (present(p / "idVendor")) return p;
    if (p.filename() == "devices") break;
  }
  return std::nullopt;
}

// "0210" -> "2.10"
Text bcd_text(const fs::path& file) {
  auto v = first_line(file);
  if (!v || v->size() != 4) return v;
  std::string major = v->substr(0, 2);
  while (major.size() > 1 && major.front() == '0') major.erase(0, 1);
  return major + "." + v->substr(2);
}

// ---- SPHardwareDataType

OrderedJson hardware() {
  OrderedJson e = {{"_name", "hardware_overview"}};
  auto model = machine_model();
  put(e, "machine_model", model);
  put(e, "machine_name", model);
  put(e, "cpu_type", cpu_brand());
  if (auto cores = physical_cores()) e["number_processors"] = *cores;
  if (auto mem = mem_total_bytes()) e["physical_memory"] = memory_text(*mem);
  put(e, "boot_rom_version", dmi("bios_version"));
  put(e, "serial_number", dmi("product_serial"));
  put(e, "platform_UUID", dmi("product_uuid"));
  return OrderedJson::array({e});
}

// ---- SPMemoryDataType

// The SMBIOS memory type names (the Memory Device structure's type byte).
Text memory_type(unsigned code) {
  static const std::map<unsigned, const char*> names = {
      {0x03, "DRAM"},   {0x07, "RAM"},  {0x0f, "SDRAM"}, {0x12, "DDR"},    {0x13, "DDR2"},
      {0x18, "DDR3"},   {0x1a, "DDR4"}, {0x1b, "LPDDR"}, {0x1c, "LPDDR2"}, {0x1d, "LPDDR3"},
      {0x1e, "LPDDR4"}, {0x20, "HBM"},  {0x21, "HBM2"},  {0x22, "DDR5"},   {0x23, "LPDDR5"},
  };
  auto it = names.find(code);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// One installed module from a raw SMBIOS Memory Device structure (type 17):
// the formatted area, then its strings, numbered from 1.
std::optional<OrderedJson> memory_module(const std::string& raw) {
  auto byte = [&](std::size_t i) -> unsigned { return i < raw.size() ? static_cast<unsigned char>(raw[i]) : 0; };
  auto word = [&](std::size_t i) { return byte(i) | byte(i + 1) << 8; };
  std::size_t length = byte(1);
  if (raw.size() < 0x15 || byte(0) != 17 || length < 0x15 || length > raw.size()) return std::nullopt;
  std::vector<std::string> strings;
  for (std::size_t at = length; at < raw.size() && raw[at] != '\0';) {
    auto end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    strings.emplace_back(zorvik::trim(std::string_view(raw).substr(at, end - at)));
    at = end + 1;
  }
  auto string_at = [&](std::size_t offset) -> Text {
    unsigned index = offset < length ? byte(offset) : 0;
    if (index == 0 || index > strings.size() || strings[index - 1].empty()) return std::nullopt;
    return strings[index - 1];
  };
  // Size: 0 is an empty slot, 0xFFFF unknown, 0x7FFF says see the extended
  // size (MB); otherwise MB, or KB with the top bit set.
  std::uint64_t size_kb = 0;
  unsigned size = word(0x0c);
  if (size == 0 || size == 0xffff) return std::nullopt;
  if (size == 0x7fff && length >= 0x20)
    size_kb = static_cast<std::uint64_t>(word(0x1c) | static_cast<std::uint64_t>(word(0x1e)) << 16) * 1024;
  else if (size & 0x8000)
    size_kb = size & 0x7fff;
  else
    size_kb = static_cast<std::uint64_t>(size) * 1024;
  if (size_kb == 0) return std::nullopt;
  auto bank = string_at(0x11), slot = string_at(0x10);
  std::string name = bank && slot ? *bank + "/" + *slot : bank ? *bank : slot.value_or("DIMM");
  OrderedJson m = {{"_name", name}};
  if (size_kb % (1024 * 1024) == 0)
    m["dimm_size"] = std::to_string(size_kb / (1024 * 1024)) + " GB";
  else
    m["dimm_size"] = std::to_string(size_kb / 1024) + " MB";
  if (length >= 0x17 && word(0x15) != 0 && word(0x15) != 0xffff) m["dimm_speed"] = std::to_string(word(0x15)) + " MT/s";
  put(m, "dimm_type", memory_type(byte(0x12)));
  if (length > 0x17) put(m, "dimm_manufacturer", string_at(0x17));
  if (length > 0x18) put(m, "dimm_serial_number", string_at(0x18));
  if (length > 0x1a) put(m, "dimm_part_number", string_at(0x1a));
  return m;
}

OrderedJson memory() {
  OrderedJson modules = OrderedJson::array();
  auto entries = sys("/sys/firmware/dmi/entries");
  for (const auto& entry : numbered(entries, "17-")) {
    if (auto raw = read_text(entries / entry / "raw"))
      if (auto m = memory_module(*raw)) modules.push_back(std::move(*m));
  }
  if (modules.empty()) return OrderedJson::array();
  return OrderedJson::array({OrderedJson{{"_items", std::move(modules)}}});
}

// ---- block devices

std::uint64_t sectors_bytes(const fs::path& block) {
  return parse_u64(first_line(block / "size").value_or("")).value_or(0) * 512;
}

// One storage device as the NVMe and Serial ATA types list it.
OrderedJson disk_item(const std::string& name, const fs::path& block) {
  auto dev = block / "device";
  auto model = first_line(dev / "model");
  OrderedJson d = {{"_name", model.value_or(name)}, {"bsd_name", name}};
  put(d, "device_model", model);
  return d;
}

OrderedJson nvme() {
  std::map<std::string, OrderedJson> controllers;  // nvme0 -> its namespaces
  for (const auto& name : folder_names(sys("/sys/block"))) {
    // nvme<controller>n<namespace>
    if (!name.starts_with("nvme")) continue;
    auto n = name.find('n', 4);
    if (n == std::string::npos || !parse_u64(name.substr(4, n - 4)) || !parse_u64(name.substr(n + 1))) continue;
    auto block = sys("/sys/block/" + name);
    auto dev = block / "device";
    OrderedJson d = disk_item(name, block);
    put(d, "device_serial", first_line(dev / "serial"));
    put(d, "device_revision", first_line(dev / "firmware_rev"));
    d["size_in_bytes"] = sectors_bytes(block);
    d["removable_media"] = first_line(block / "removable") == "1" ? "yes" : "no";
    auto discard = parse_u64(first_line(block / "queue/discard_max_bytes").value_or("")).value_or(0);
    d["spnvme_trim_support"] = discard > 0 ? "Yes" : "No";
    auto ctrl = name.substr(0, n);
    auto& c = controllers[ctrl];
    if (c.is_null()) c = {{"_name", ctrl}, {"_items", OrderedJson::array()}};
    c["_items"].push_back(std::move(d));
  }
  OrderedJson out = OrderedJson::array();
  for (auto& [ctrl, c] : controllers) out.push_back(std::move(c));
  return out;
}

// The "ataN" port a SCSI disk hangs off, when it is a Serial ATA disk.
Text ata_port(const fs::path& block) {
  for (const auto& part : resolved(block)) {
    auto s = part.string();
    if (s.size() > 3 && s.starts_with("ata") && parse_u64(s.substr(3))) return s;
  }
  return std::nullopt;
}

// The serial number page of a SCSI disk: four header bytes, then the text.
Text scsi_serial(const fs::path& dev) {
  auto page = read_text(dev / "vpd_pg80");
  if (!page || page->size() <= 4) return std::nullopt;
  std::string s(zorvik::trim(page->substr(4)));
  s = s.substr(0, s.find('\0'));
  if (s.empty()) return std::nullopt;
  return s;
}

OrderedJson serial_ata() {
  std::vector<std::string> order;
  std::map<std::string, OrderedJson> ports;
  for (const auto& name : folder_names(sys("/sys/block"))) {
    if (!name.starts_with("sd")) continue;
    auto block = sys("/sys/block/" + name);
    auto port = ata_port(block);
    if (!port) continue;  // USB or virtual SCSI
    auto dev = block / "device";
    OrderedJson d = disk_item(name, block);
    put(d, "device_serial", scsi_serial(dev));
    put(d, "device_revision", first_line(dev / "rev"));
    d["size_in_bytes"] = sectors_bytes(block);
    d["removable_media"] = first_line(block / "removable") == "1" ? "yes" : "no";
    auto& p = ports[*port];
    if (p.is_null()) {
      order.push_back(*port);
      p = {{"_name", *port}, {"_items", OrderedJson::array()}};
    }
    p["_items"].push_back(std::move(d));
  }
  OrderedJson out = OrderedJson::array();
  for (const auto& port : order) out.push_back(std::move(ports[port]));
  return out;
}

// ---- SPStorageDataType

// /proc/mounts writes blanks and backslashes in octal ("\040").
std::string unescape_mount(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit((unsigned char)s[i + 1]) &&
        std::isdigit((unsigned char)s[i + 2]) && std::isdigit((unsigned char)s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The name in /dev/disk/<by> whose link leads to block device `blk`.
// The link names write blanks, slashes and other unsafe bytes as "\xHH".
Text disk_link_name(const char* by, const std::string& blk) {
  auto dir = sys(std::string("/dev/disk/") + by);
  for (const auto& name : folder_names(dir)) {
    if (link_leaf(dir / name) != blk) continue;
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name.compare(i, 2, "\\x") == 0 && i + 3 < name.size() && std::isxdigit((unsigned char)name[i + 2]) &&
          std::isxdigit((unsigned char)name[i + 3])) {
        out += static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        out += name[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

// The whole disk under a block device: the parent of a partition, the first
// member of a mapped device.
std::string whole_disk(std::string blk) {
  for (int hops = 0; hops < 4; ++hops) {
    auto cls = sys("/sys/class/block/" + blk);
    if (present(cls / "partition")) {
      blk = resolved(cls).parent_path().filename().string();
      continue;
    }
    auto slaves = folder_names(cls / "slaves");
    if (slaves.empty()) break;
    blk = slaves.front();
  }
  return blk;
}

OrderedJson physical_drive(const std::string& disk) {
  OrderedJson d = OrderedJson::object();
  if (disk.starts_with("loop")) {
    // A file-backed device: the Linux form of a mounted disk image.
    d["device_name"] = "Disk Image";
    d["is_internal_disk"] = "no";
    d["protocol"] = "Disk Image";
    return d;
  }
  auto block = sys("/sys/block/" + disk);
  d["device_name"] = first_line(block / "device/model").value_or(disk);
  d["media_name"] = disk;
  auto path = resolved(block).string();
  bool usb = path.find("/usb") != std::string::npos;
  bool removable = first_line(block / "removable") == "1";
  d["is_internal_disk"] = usb || removable ? "no" : "yes";
  Text protocol;
  if (usb)
    protocol = "USB";
  else if (disk.starts_with("nvme"))
    protocol = "PCI-Express";
  else if (path.find("/ata") != std::string::npos)
    protocol = "SATA";
  else if (disk.starts_with("mmcblk"))
    protocol = "Secure Digital";
  else if (path.find("/virtio") != std::string::npos)
    protocol = "Virtual";
  put(d, "protocol", protocol);
  return d;
}

OrderedJson storage() {
  OrderedJson out = OrderedJson::array();
  std::ifstream mounts(sys("/proc/mounts"));
  std::set<std::string> seen;
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream in(line);
    std::string source, target, fstype, options;
    if (!(in >> source >> target >> fstype >> options) || !source.starts_with("/dev/")) continue;
    source = unescape_mount(source);
    target = unescape_mount(target);
    auto blk = resolved(sys(source)).filename().string();
    if (!present(sys("/sys/class/block/" + blk))) blk = fs::path(source).filename().string();
    if (!present(sys("/sys/class/block/" + blk)) || !seen.insert(blk).second) continue;
    OrderedJson v = {{"_name", disk_link_name("by-label", blk).value_or(blk)}, {"bsd_name", blk}};
    v["file_system"] = fstype;
    struct statvfs st {};
    if (::statvfs(sys(target).c_str(), &st) == 0) {
      v["free_space_in_bytes"] = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
      v["size_in_bytes"] = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    }
    v["mount_point"] = target;
    v["physical_drive"] = physical_drive(whole_disk(blk));
    put(v, "volume_uuid", disk_link_name("by-uuid", blk));
    bool read_only = ("," + options + ",").find(",ro,") != std::string::npos;
    v["writable"] = read_only ? "no" : "yes";
    out.push_back(std::move(v));
  }
  return out;
}

// ---- SPNetworkDataType, SPAirPortDataType

struct Addresses {
  std::vector<std::string> v4, v6;
};

std::map<std::string, Addresses> live_addresses() {
  std::map<std::string, Addresses> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) out[a->ifa_name].v4.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) out[a->ifa_name].v6.emplace_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool is_wireless(const fs::path& netdir) {
  return is_wireless_link(netdir);
}

Text mac_address(const fs::path& dir) {
  if (parse_u64(first_line(dir / "addr_len").value_or("0")).value_or(0) == 0) return std::nullopt;
  return first_line(dir / "address");
}

OrderedJson network() {
  OrderedJson out = OrderedJson::array();
  auto addrs = live_addresses();
  for (const auto& ifname : folder_names(sys("/sys/class/net"))) {
    auto dir = sys("/sys/class/net/" + ifname);
    if (!is_network_service(ifname)) continue;
    auto type = link_type(ifname);
    OrderedJson s = {{"_name", ifname}, {"interface", ifname}};
    put(s, "type", type);
    if (auto mac = mac_address(dir)) s["Ethernet"] = {{"MAC Address", *mac}};
    if (auto it = addrs.find(ifname); it != addrs.end()) {
      if (!it->second.v4.empty()) s["ip_address"] = it->second.v4;
      if (!it->second.v6.empty()) s["IPv6 Addresses"] = it->second.v6;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// "Wi-Fi (0x8086, 0x2725)" from the adapter's PCI or USB ids.
std::string wifi_card_type(const fs::path& dir) {
  auto dev = dir / "device";
  Text vendor = hex_id(dev / "vendor"), product = hex_id(dev / "device");
  if (!vendor || !product) {
    if (auto usb = usb_device_of(dev)) {
      vendor = hex_id(*usb / "idVendor");
      product = hex_id(*usb / "idProduct");
    }
  }
  if (!vendor || !product) return "Wi-Fi";
  return "Wi-Fi (" + *vendor + ", " + *product + ")";
}

OrderedJson airport() {
  OrderedJson interfaces = OrderedJson::array();
  // The regulatory domain the wireless stack was given ("00" is the world).
  auto country = first_line(sys("/sys/module/cfg80211/parameters/ieee80211_regdom"));
  if (country == "00") country.reset();
  for (const auto& ifname : folder_names(sys("/sys/class/net"))) {
    auto dir = sys("/sys/class/net/" + ifname);
    if (!is_wireless(dir)) continue;
    OrderedJson i = {{"_name", ifname}};
    i["spairport_wireless_card_type"] = wifi_card_type(dir);
    put(i, "spairport_wireless_country_code", country);
    put(i, "spairport_wireless_mac_address", mac_address(dir));
    interfaces.push_back(std::move(i));
  }
  if (interfaces.empty()) return OrderedJson::array();
  return OrderedJson::array({OrderedJson{{"spairport_airport_interfaces", std::move(interfaces)}}});
}

// ---- SPDisplaysDataType

struct Edid {
  Text name, serial, vendor, resolution;
};

Edid parse_edid(const std::string& e) {
  Edid out;
  if (e.size() < 128) return out;
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(e[i])); };
  // Manufacturer: three letters of five bits each, big-endian.
  unsigned m = byte(8) << 8 | byte(9);
  std::string pnp;
  for (int shift : {10, 5, 0}) {
    unsigned c = (m >> shift) & 0x1f;
    if (c >= 1 && c <= 26) pnp += static_cast<char>('A' + c - 1);
  }
  if (pnp.size() == 3) out.vendor = pnp;
  // Descriptors 2-4: text blocks for the name (0xFC) and serial (0xFF);
  // descriptor 1 is the preferred timing.
  for (std::size_t d = 54; d + 18 <= 126; d += 18) {
    if (byte(d) == 0 && byte(d + 1) == 0) {
      std::string text = e.substr(d + 5, 13);
      text = text.substr(0, text.find('\n'));
      std::string t(zorvik::trim(text));
      if (t.empty()) continue;
      if (byte(d + 3) == 0xfc) out.name = t;
      if (byte(d + 3) == 0xff) out.serial = t;
    } else if (d == 54) {
      unsigned long clock_10khz = byte(d) | byte(d + 1) << 8;
      unsigned h = byte(d + 2) | (byte(d + 4) >> 4) << 8, hblank = byte(d + 3) | (byte(d + 4) & 0xf) << 8;
      unsigned v = byte(d + 5) | (byte(d + 7) >> 4) << 8, vblank = byte(d + 6) | (byte(d + 7) & 0xf) << 8;
      unsigned long total = static_cast<unsigned long>(h + hblank) * (v + vblank);
      if (h && v && total) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%u x %u @ %.2fHz", h, v, clock_10khz * 10000.0 / total);
        out.resolution = buf;
      }
    }
  }
  if (!out.serial) {
    std::uint32_t serial = byte(12) | byte(13) << 8 | byte(14) << 16 | static_cast<std::uint32_t>(byte(15)) << 24;
    if (serial != 0) out.serial = std::to_string(serial);
  }
  return out;
}

// The connection word for a connector name ("card0-HDMI-A-1" -> HDMI).
Text connection_type(const std::string& connector) {
  static const std::vector<std::pair<std::string, std::string>> kinds = {
      {"eDP", "spdisplays_internal"}, {"LVDS", "spdisplays_internal"},   {"DSI", "spdisplays_internal"},
      {"HDMI", "spdisplays_hdmi"},    {"DP", "spdisplays_displayport"},  {"DVI", "spdisplays_dvi"},
      {"VGA", "spdisplays_vga"},      {"Virtual", "spdisplays_virtual"},
  };
  auto dash = connector.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto kind = connector.substr(dash + 1);
  for (const auto& [prefix, word] : kinds)
    if (kind.starts_with(prefix + "-")) return word;
  return std::nullopt;
}

OrderedJson displays() {
  OrderedJson out = OrderedJson::array();
  auto drm = sys("/sys/class/drm");
  auto entries = folder_names(drm);
  for (const auto& card : numbered(drm, "card")) {
    auto dev = drm / card / "device";
    OrderedJson g = {{"_name", card}};
    auto vendor = hex_id(dev / "vendor"), product = hex_id(dev / "device");
    auto driver = link_leaf(dev / "driver");
    if (vendor && product)
      g["sppci_model"] = (driver ? *driver + " " : "") + "(" + *vendor + ", " + *product + ")";
    else
      put(g, "sppci_model", driver);
    if (vendor) g["sppci_vendor"] = "sppci_vendor_" + *vendor;
    put(g, "sppci_revision_id", hex_id(dev / "revision"));
    OrderedJson screens = OrderedJson::array();
    for (const auto& conn : entries) {
      if (!conn.starts_with(card + "-") || first_line(drm / conn / "status") != "connected") continue;
      auto edid = parse_edid(read_text(drm / conn / "edid").value_or(""));
      auto connector = conn.substr(card.size() + 1);
      OrderedJson s = {{"_name", edid.name.value_or(connector)}};
      put(s, "_spdisplays_display-serial-number", edid.serial);
      put(s, "_spdisplays_displayID", first_line(drm / conn / "connector_id"));
      put(s, "_spdisplays_display-vendor-id", edid.vendor);
      Text resolution = edid.resolution;
      if (!resolution) {
        if (auto mode = first_line(drm / conn / "modes"); mode && mode->find('x') != std::string::npos)
          resolution = mode->substr(0, mode->find('x')) + " x " + mode->substr(mode->find('x') + 1);
      }
      put(s, "_spdisplays_resolution", resolution);
      put(s, "spdisplays_connection_type", connection_type(conn));
      screens.push_back(std::move(s));
    }
    if (!screens.empty()) g["spdisplays_ndrvs"] = std::move(screens);
    out.push_back(std::move(g));
  }
  return out;
}

// ---- SPPowerDataType

OrderedJson power() {
  OrderedJson out = OrderedJson::array();
  auto root = sys("/sys/class/power_supply");
  for (const auto& name : folder_names(root)) {
    auto dir = root / name;
    auto type = first_line(dir / "type");
    if (type == "Battery") {
      // A peripheral's battery (a mouse, a headset) is not the machine's.
      if (first_line(dir / "scope") == "Device") continue;
      OrderedJson b = {{"_name", first_line(dir / "model_name").value_or("Battery")}};
      OrderedJson charge = OrderedJson::object();
      if (auto pct = parse_u64(first_line(dir / "capacity").value_or("")))
        charge["sppower_battery_state_of_charge"] = *pct;
      charge["sppower_battery_is_charging"] = first_line(dir / "status") == "Charging" ? "TRUE" : "FALSE";
      b["sppower_battery_charge_info"] = std::move(charge);
      if (auto cycles = parse_u64(first_line(dir / "cycle_count").value_or("")))
        b["sppower_battery_cycle_count"] = *cycles;
      put(b, "sppower_battery_health", first_line(dir / "health"));
      put(b, "sppower_battery_serial_number", first_line(dir / "serial_number"));
      put(b, "manufacturer", first_line(dir / "manufacturer"));
      out.push_back(std::move(b));
    } else if (type == "Mains") {
      out.push_back({{"_name", "sppower_ac_charger_information"},
                     {"sppower_battery_charger_connected", first_line(dir / "online") == "1" ? "TRUE" : "FALSE"}});
    }
  }
  return out;
}

// ---- SPBluetoothDataType

OrderedJson bluetooth() {
  OrderedJson out = OrderedJson::array();
  auto root = sys("/sys/class/bluetooth");
  for (const auto& hci : numbered(root, "hci")) {
    auto dir = root / hci;
    OrderedJson c = OrderedJson::object();
    put(c, "controller_address", first_line(dir / "address"));
    if (auto usb = usb_device_of(dir / "device")) {
      if (auto vendor = hex_id(*usb / "idVendor")) {
        auto maker = first_line(*usb / "manufacturer");
        c["controller_vendorID"] = *vendor + (maker ? " (" + *maker + ")" : "");
      }
      put(c, "controller_productID", hex_id(*usb / "idProduct"));
      put(c, "controller_firmwareVersion", bcd_text(*usb / "bcdDevice"));
      c["controller_transport"] = "USB";
    } else if (auto bus = link_leaf(dir / "device/subsystem")) {
      c["controller_transport"] = *bus == "serial" ? "UART" : *bus == "pci" ? "PCIe" : *bus;
    }
    for (const auto& rf : numbered(dir, "rfkill")) {
      if (auto state = first_line(dir / rf / "state"))
        c["controller_state"] = *state == "1" ? "attrib_on" : "attrib_off";
      break;
    }
    out.push_back({{"controller_properties", std::move(c)}});
  }
  return out;
}

// ---- SPCameraDataType

struct Camera {
  std::string name, model, unique_id;
};

std::vector<Camera> cameras() {
  std::vector<Camera> out;
  std::set<std::string> seen;
  auto root = sys("/sys/class/video4linux");
  for (const auto& node : numbered(root, "video")) {
    auto dir = root / node;
    // A camera has several nodes (metadata, ...); the first one stands for it.
    if (first_line(dir / "index").value_or("0") != "0") continue;
    auto dev = resolved(dir / "device");
    if (!seen.insert(dev.string()).second) continue;
    Camera c{first_line(dir / "name").value_or(node), "", ""};
    if (auto usb = usb_device_of(dev)) {
      c.model = hex_id(*usb / "idVendor").value_or("") + ":" + hex_id(*usb / "idProduct").value_or("");
      c.unique_id = first_line(*usb / "serial").value_or(usb->filename().string());
    } else {
      c.unique_id = dev.filename().string();
    }
    out.push_back(std::move(c));
  }
  return out;
}

OrderedJson camera_json() {
  OrderedJson out = OrderedJson::array();
  for (const auto& c : cameras()) {
    OrderedJson e = {{"_name", c.name}};
    if (!c.model.empty()) e["spcamera_model-id"] = c.model;
    e["spcamera_unique-id"] = c.unique_id;
    out.push_back(std::move(e));
  }
  return out;
}

// ---- SPAudioDataType

OrderedJson audio() {
  OrderedJson devices = OrderedJson::array();
  auto asound = sys("/proc/asound");
  for (const auto& card : numbered(asound, "card")) {
    auto dir = asound / card;
    auto card_dev = resolved(sys("/sys/class/sound/" + card + "/device"));
    auto usb = usb_device_of(card_dev);
    // pcm<N>p plays, pcm<N>c captures; one device per PCM number.
    std::map<std::uint64_t, std::pair<Text, Text>> pcms;  // number -> (playback id, capture id)
    for (const auto& entry : folder_names(dir)) {
      if (!entry.starts_with("pcm") || entry.size() < 5) continue;
      auto n = parse_u64(entry.substr(3, entry.size() - 4));
      char way = entry.back();
      if (!n || (way != 'p' && way != 'c')) continue;
      auto id = proc_field(dir / entry / "info", "id");
      if (!id) id = proc_field(dir / entry / "info", "name");
      if (!id) id = entry;
      (way == 'p' ? pcms[*n].first : pcms[*n].second) = id;
    }
    for (const auto& [n, ways] : pcms) {
      auto name = proc_field(dir / ("pcm" + std::to_string(n) + (ways.first ? "p" : "c")) / "info", "name");
      if (!name || name->empty()) name = first_line(dir / "id").value_or(card);
      OrderedJson d = {{"_name", *name}};
      if (usb) put(d, "coreaudio_device_manufacturer", first_line(*usb / "manufacturer"));
      put(d, "coreaudio_input_source", ways.second);
      put(d, "coreaudio_output_source", ways.first);
      std::string transport = "coreaudio_device_type_builtin";
      if (usb)
        transport = "coreaudio_device_type_usb";
      else if (name->find("HDMI") != std::string::npos)
        transport = "coreaudio_device_type_hdmi";
      d["coreaudio_device_transport"] = transport;
      devices.push_back(std::move(d));
    }
  }
  if (devices.empty()) return OrderedJson::array();
  return OrderedJson::array({OrderedJson{{"_name", "coreaudio_device"}, {"_items", std::move(devices)}}});
}

// ---- SPCardReaderDataType

OrderedJson card_readers() {
  OrderedJson out = OrderedJson::array();
  auto root = sys("/sys/class/mmc_host");
  for (const auto& host : numbered(root, "mmc")) {
    auto dir = root / host;
    auto dev = dir / "device";
    OrderedJson r = {{"_name", "spcardreader"}};
    put(r, "spcardreader_vendor-id", hex_id(dev / "vendor"));
    put(r, "spcardreader_device-id", hex_id(dev / "device"));
    put(r, "spcardreader_revision-id", hex_id(dev / "revision"));
    OrderedJson cards = OrderedJson::array();
    for (const auto& entry : folder_names(dir)) {
      if (!entry.starts_with(host + ":")) continue;
      OrderedJson card = {{"_name", first_line(dir / entry / "name").value_or(entry)}};
      put(card, "spcardreader_card_type", first_line(dir / entry / "type"));
      put(card, "spcardreader_card_serialnumber", first_line(dir / entry / "serial"));
      cards.push_back(std::move(card));
    }
    if (!cards.empty()) r["_items"] = std::move(cards);
    out.push_back(std::move(r));
  }
  return out;
}

// ---- SPUSBDataType

const char* speed_word(const Text& mbps) {
  if (!mbps) return nullptr;
  if (*mbps == "1.5") return "low_speed";
  if (*mbps == "12") return "full_speed";
  if (*mbps == "480") return "high_speed";
  if (*mbps == "5000") return "super_speed";
  if (*mbps == "10000") return "super_speed_plus";
  if (*mbps == "20000") return "super_speed_plus_by2";
  return nullptr;
}

// The location id: the bus in the top byte, then one hex digit per port on
// the way from the root hub; " / " and the device address follow.
Text location_id(const fs::path& dir) {
  auto bus = parse_u64(first_line(dir / "busnum").value_or(""));
  auto address = first_line(dir / "devnum");
  if (!bus || !address) return std::nullopt;
  std::uint32_t id = static_cast<std::uint32_t>(*bus & 0xff) << 24;
  int shift = 20;
  std::string path = first_line(dir / "devpath").value_or("0");
  std::istringstream ports(path);
  std::string port;
  while (path != "0" && std::getline(ports, port, '.') && shift >= 0) {
    id |= static_cast<std::uint32_t>(parse_u64(port).value_or(0) & 0xf) << shift;
    shift -= 4;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08x / ", id);
  return buf + *address;
}

OrderedJson usb_node(const fs::path& root, const std::string& name, const std::vector<std::string>& all) {
  auto dir = root / name;
  OrderedJson n = {{"_name", first_line(dir / "product").value_or("USB Device")}};
  put(n, "vendor_id", hex_id(dir / "idVendor"));
  put(n, "product_id", hex_id(dir / "idProduct"));
  put(n, "bcd_device", bcd_text(dir / "bcdDevice"));
  put(n, "serial_num", first_line(dir / "serial"));
  put(n, "manufacturer", first_line(dir / "manufacturer"));
  put(n, "location_id", location_id(dir));
  if (auto word = speed_word(first_line(dir / "speed"))) n["device_speed"] = word;
  if (first_line(dir / "removable") == "fixed") n["built_in"] = "Yes";
  // Children: "<bus>-<port>" under root hub "usb<bus>", "<parent>.<port>" under a hub.
  std::string prefix = name.starts_with("usb") ? name.substr(3) + "-" : name + ".";
  OrderedJson items = OrderedJson::array();
  for (const auto& child : all) {
    if (!child.starts_with(prefix)) continue;
    auto rest = child.substr(prefix.size());
    if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos)
      items.push_back(usb_node(root, child, all));
  }
  if (!items.empty()) n["_items"] = std::move(items);
  return n;
}

OrderedJson usb() {
  OrderedJson out = OrderedJson::array();
  auto root = sys("/sys/bus/usb/devices");
  std::vector<std::string> all;
  for (const auto& name : folder_names(root))
    if (name.find(':') == std::string::npos) all.push_back(name);  // interfaces carry ":"
  for (const auto& hub : numbered(root, "usb")) out.push_back(usb_node(root, hub, all));
  return out;
}

// ---- SPThunderboltDataType

// The router one hop nearer the host: the route without its last hop, which
// is its highest non-zero byte (the first hop is the lowest byte).
std::uint64_t parent_route(std::uint64_t route) {
  int shift = 56;
  while (shift > 0 && ((route >> shift) & 0xff) == 0) shift -= 8;
  return route & ~(std::uint64_t{0xff} << shift);
}

OrderedJson thunderbolt_node(const fs::path& root, const std::string& domain, std::uint64_t route,
                             const std::map<std::uint64_t, std::string>& routers) {
  auto dir = root / routers.at(route);
  auto name = first_line(dir / "device_name");
  OrderedJson n = {{"_name", name.value_or(routers.at(route))}};
  put(n, "device_name_key", name);
  put(n, "vendor_name_key", first_line(dir / "vendor_name"));
  put(n, "switch_uid_key", first_line(dir / "unique_id"));
  std::ostringstream hex;
  hex << std::hex << route;
  n["route_string_key"] = hex.str();
  for (const auto& port : numbered(dir, "usb4_port")) {
    auto link = first_line(dir / port / "link");
    if (!link) continue;
    auto index = port.substr(std::string("usb4_port").size());
    n["receptacle_" + index + "_tag"] = {
        {"receptacle_id_key", index},
        {"receptacle_status_key", *link == "none" ? "receptacle_no_devices_connected" : "receptacle_connected"}};
  }
  OrderedJson items = OrderedJson::array();
  for (const auto& [r, child] : routers)
    if (r != 0 && parent_route(r) == route) items.push_back(thunderbolt_node(root, domain, r, routers));
  if (!items.empty()) n["_items"] = std::move(items);
  return n;
}

OrderedJson thunderbolt() {
  OrderedJson out = OrderedJson::array();
  auto root = sys("/sys/bus/thunderbolt/devices");
  // Routers are "<domain>-<route in hex>"; each byte of the route is one hop.
  std::map<std::string, std::map<std::uint64_t, std::string>> domains;
  for (const auto& name : folder_names(root)) {
    auto dash = name.find('-');
    if (dash == std::string::npos || !parse_u64(name.substr(0, dash))) continue;
    auto hex = name.substr(dash + 1);
    if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos || hex.size() > 16) continue;
    domains[name.substr(0, dash)][std::stoull(hex, nullptr, 16)] = name;
  }
  for (const auto& [domain, routers] : domains)
    if (routers.contains(0)) out.push_back(thunderbolt_node(root, domain, 0, routers));
  return out;
}

const std::map<std::string, std::function<OrderedJson()>, std::less<>>& sections() {
  static const std::map<std::string, std::function<OrderedJson()>, std::less<>> table = {
      {"SPHardwareDataType", hardware},
      {"SPMemoryDataType", memory},
      {"SPNVMeDataType", nvme},
      {"SPSerialATADataType", serial_ata},
      {"SPStorageDataType", storage},
      {"SPNetworkDataType", network},
      {"SPAirPortDataType", airport},
      {"SPDisplaysDataType", displays},
      {"SPPowerDataType", power},
      {"SPBluetoothDataType", bluetooth},
      {"SPCameraDataType", camera_json},
      {"SPAudioDataType", audio},
      {"SPCardReaderDataType", card_readers},
      {"SPUSBDataType", usb},
      {"SPThunderboltDataType", thunderbolt},
      // No configuration profiles are ever installed on this machine.
      {"SPConfigurationProfileDataType", [] { return OrderedJson::array(); }},
  };
  return table;
}

}  // namespace

std::optional<OrderedJson> json_section(std::string_view type) {
  auto it = sections().find(type);
  if (it == sections().end()) return std::nullopt;
  return it->second();
}

std::string text_section(std::string_view type) {
  std::string out;
  if (type == "SPHardwareDataType") {
    out = "Hardware:\n\n    Hardware Overview:\n\n";
    if (auto model = machine_model()) out += "      Model Name: " + *model + "\n";
    if (auto cpu = cpu_brand()) out += "      Processor Name: " + *cpu + "\n";
    if (auto mem = mem_total_bytes()) out += "      Memory: " + memory_text(*mem) + "\n";
    if (auto serial = dmi("product_serial")) out += "      Serial Number: " + *serial + "\n";
  } else if (type == "SPCameraDataType") {
    auto found = cameras();
    if (found.empty()) return out;
    out = "Camera:\n\n";
    for (const auto& c : found) {
      out += "    " + c.name + ":\n\n";
      if (!c.model.empty()) out += "      Model ID: " + c.model + "\n";
      out += "      Unique ID: " + c.unique_id + "\n\n";
    }
  }
  return out;
}

}  // namespace zorvik_standin::profiler
