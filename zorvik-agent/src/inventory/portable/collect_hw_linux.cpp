#include "inventory/portable/collect_hw_linux.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory {

namespace fs = std::filesystem;
using zorvik::Result;

inventory::store::InventoryRow driver_row(std::string_view source, std::string_view name, std::string_view version,
                                          std::optional<std::string_view> vendor, std::string_view collected_at) {
  inventory::store::InventoryRow row;
  row.kind = "driver";
  row.source = std::string(source);
  row.name = std::string(name);
  row.version = std::string(version);
  if (vendor) row.vendor = std::string(*vendor);
  row.scope = "machine";
  row.collected_at = std::string(collected_at);
  return row;
}

inventory::store::InventoryRow virtual_network_software_row(std::string_view source, std::string_view name,
                                                            std::optional<std::string_view> vendor,
                                                            std::optional<std::string_view> mac,
                                                            std::optional<std::int64_t> vlan_id,
                                                            std::string_view kind_word, std::string_view collected_at) {
  std::string details = fmt::format("virtual network adapter: {}", kind_word);
  if (vlan_id) details += fmt::format(", vlan {}", *vlan_id);
  if (mac) details += fmt::format(", mac {}", *mac);
  return driver_row(source, fmt::format("{} ({})", name, details), "", vendor, collected_at);
}

namespace portable::collect_hw_linux {

namespace {

constexpr std::array<std::string_view, 16> kVirtualTypes = {
    "tun",  "tap",   "sit",   "gre",    "vlan",   "bond",    "team",    "veth",
    "ipip", "dummy", "vxlan", "bridge", "gretap", "macvlan", "macvtap", "wireguard"};
constexpr std::array<std::string_view, 7> kVirtualPrefixes = {"br", "docker", "veth", "tun", "tap", "wg", "virbr"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
  for (auto x : words)
    if (x == w) return true;
  return false;
}

std::optional<std::string> read_opt(const fs::path& p) {
  auto r = read_trimmed(p);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The rest of the first "DEVTYPE=" line of uevent, trimmed.
std::optional<std::string> devtype(const fs::path& uevent) {
  auto text = read_opt(uevent);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("DEVTYPE=")) return std::string(zorvik::trim(line.substr(8)));
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  // from_chars takes a leading "-" but no "+"; a sign after a "+" is refused.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::string> read_trimmed(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zorvik::fail(fmt::format("open {}", path.string()));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return zorvik::fail(fmt::format("read {}", path.string()));
  if (!zorvik::is_valid_utf8(text)) return zorvik::fail(fmt::format("{} is not UTF-8", path.string()));
  return std::string(zorvik::trim(text));
}

Result<std::vector<inventory::store::InventoryRow>> scan_net(const fs::path& net_root, std::string_view collected_at) {
  std::vector<inventory::store::InventoryRow> rows;
  std::error_code ec;
  if (!fs::is_directory(net_root, ec)) return rows;
  fs::directory_iterator it(net_root, ec);
  if (ec) return zorvik::fail(zorvik::Error::from_code(fmt::format("read_dir {}", net_root.string()), ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    std::string name;
    append_utf8_lossy(name, dir.filename().native());
    const std::optional<std::string> address = read_opt(dir / "address");
    std::error_code dec;
    const bool has_device = fs::exists(dir / "device", dec);
    const std::optional<std::string> type = devtype(dir / "uevent");

    const bool vlan = name.find('.') != std::string::npos || type == "vlan";
    if (name == "lo") continue;
    bool is_virtual = vlan || !has_device || (type && listed(kVirtualTypes, *type));
    if (!is_virtual) {
      const std::string lower = zorvik::ascii_lower(name);
      for (auto p : kVirtualPrefixes)
        if (lower.starts_with(p)) is_virtual = true;
    }
    if (!is_virtual) continue;

    const std::string kind_word = type ? *type : vlan ? "vlan" : "virtual";
    std::optional<std::int64_t> vlan_id;
    if (vlan) {
      const auto dot = name.rfind('.');
      vlan_id = parse_i64(dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1));
    }
    std::optional<std::string_view> mac;
    if (address) mac = *address;
    rows.push_back(virtual_network_software_row("kmod", name, std::nullopt, mac, vlan_id, kind_word, collected_at));
  }
  if (ec) return zorvik::fail(zorvik::Error::from_code(fmt::format("read_dir {}", net_root.string()), ec));
  return rows;
}

Result<std::vector<inventory::store::InventoryRow>> collect_virtual_net_software(const fs::path& net_root,
                                                                                 std::string_view collected_at) {
  return scan_net(net_root, collected_at);
}

}  // namespace portable::collect_hw_linux
}  // namespace zorvik_agent::inventory
