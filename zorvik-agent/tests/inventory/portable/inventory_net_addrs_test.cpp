// Interface addresses on hardware rows: the merge into "ip_addresses" and
// version, the JSON list reader, the match by interface name and the live map.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "inventory/portable/net_addrs.hpp"

namespace {

namespace na = zorvik_agent::inventory::portable::net_addrs;
using zorvik::Json;
using zorvik_agent::inventory::HardwareRow;

HardwareRow nic(std::string name, std::optional<Json> props = std::nullopt, std::optional<std::string> version = {}) {
  HardwareRow r;
  r.kind = "network_interface";
  r.name = std::move(name);
  r.identifier = "x";
  r.properties = std::move(props);
  r.version = std::move(version);
  return r;
}

TEST(InventoryNetAddrs, ApplyMergesTrimsSortsBytewiseAndWritesBothForms) {
  struct Case {
    const char* what;
    HardwareRow row;
    std::vector<std::string> add;
    std::optional<std::string> version;
    std::optional<Json> props;
  };
  const std::vector<Case> cases = {
      {"existing and new merge without duplicates",
       nic("en0", Json{{"ip_addresses", {"10.0.0.5"}}}),
       {"10.0.0.5", "fe80::1"},
       "10.0.0.5,fe80::1",
       Json{{"ip_addresses", {"10.0.0.5", "fe80::1"}}}},
      {"trimmed, empty dropped, properties created",
       nic("en0"),
       {"  192.168.1.2\t", "", " "},
       "192.168.1.2",
       Json{{"ip_addresses", {"192.168.1.2"}}}},
      {"byte-wise order: 10 before 9, upper case before lower",
       nic("en0"),
       {"10.0.0.9", "fe80::a", "10.0.0.10", "FE80::A"},
       "10.0.0.10,10.0.0.9,FE80::A,fe80::a",
       Json{{"ip_addresses", {"10.0.0.10", "10.0.0.9", "FE80::A", "fe80::a"}}}},
      {"array properties are replaced by an object",
       nic("en0", Json::array({1, 2})),
       {"10.1.1.1"},
       "10.1.1.1",
       Json{{"ip_addresses", {"10.1.1.1"}}}},
      {"other members stay, an old version is replaced",
       nic("en0", Json{{"mac", "aa"}, {"ip_addresses", "10.0.0.1"}}, "old"),
       {"10.0.0.2"},
       "10.0.0.1,10.0.0.2",
       Json{{"mac", "aa"}, {"ip_addresses", {"10.0.0.1", "10.0.0.2"}}}},
      {"nothing at all leaves the row as it was", nic("en0", Json::array(), "kept"), {" ", ""}, "kept", Json::array()},
  };
  for (const auto& c : cases) {
    HardwareRow row = c.row;
    na::apply_ip_addresses(row, c.add);
    EXPECT_EQ(row.version, c.version) << c.what;
    EXPECT_EQ(row.properties, c.props) << c.what;
  }

  // The single-address form behaves the same.
  HardwareRow one = nic("Public IP", Json{{"source", "stun"}});
  na::apply_ip_addresses(one, std::string_view("203.0.113.9"));
  EXPECT_EQ(one.version, "203.0.113.9");
  EXPECT_EQ(one.properties, (Json{{"source", "stun"}, {"ip_addresses", {"203.0.113.9"}}}));
}

TEST(InventoryNetAddrs, JsonIpListTakesStringsOnly) {
  EXPECT_EQ(na::json_ip_list(Json(" 10.0.0.1 ")), std::vector<std::string>{" 10.0.0.1 "});
  EXPECT_EQ(na::json_ip_list(Json::array({"10.0.0.1", 5, nullptr, "::1"})),
            (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_TRUE(na::json_ip_list(Json(5)).empty());
  EXPECT_TRUE(na::json_ip_list(Json{{"a", "10.0.0.1"}}).empty());
}

TEST(InventoryNetAddrs, LiveAddressesReachNetworkRowsByTheirNames) {
  const na::AddrsByIface live = {{"en0", {"10.0.0.2", "fe80::1"}}, {"en1", {"10.0.1.1"}}, {"bridge0", {"10.9.9.9"}}};
  std::vector<HardwareRow> rows = {
      nic("Wi-Fi", Json{{"interface", "en0"}}),
      nic("Thunderbolt Bridge"),
      nic("en1", Json{{"interface", "en1"}, {"connection_name", ""}, {"adapter_alias", "bridge0"}}),
      nic("Ethernet", Json{{"interface", 7}, {"ip_addresses", {"192.168.0.4"}}}),
  };
  HardwareRow other = nic("en0");
  other.kind = "camera";
  rows.push_back(other);

  na::apply_addrs_by_iface_name(rows, live);
  EXPECT_EQ(rows[0].version, "10.0.0.2,fe80::1");
  EXPECT_EQ(rows[1], nic("Thunderbolt Bridge"));  // matched nothing, had nothing
  // The name and its property both name en1: listed once; the alias adds bridge0.
  EXPECT_EQ(rows[2].version, "10.0.1.1,10.9.9.9");
  EXPECT_EQ(rows[3].version, "192.168.0.4");  // a non-string "interface" names nothing
  EXPECT_EQ(rows[4], other);                  // not a network interface

  std::vector<HardwareRow> untouched = {nic("en0")};
  na::apply_addrs_by_iface_name(untouched, {});
  EXPECT_EQ(untouched[0], nic("en0"));
}

TEST(InventoryNetAddrs, TheLiveMapHoldsLoopbackInStandardForm) {
  const na::AddrsByIface live = na::live_addrs_by_iface();
  ASSERT_TRUE(live.contains("lo"));
  const auto& lo = live.at("lo");
  EXPECT_NE(std::find(lo.begin(), lo.end(), "127.0.0.1"), lo.end());
  // With IPv6 on the loopback interface, its address is the shortened "::1".
  std::ifstream inet6("/proc/net/if_inet6");
  for (std::string line; std::getline(inet6, line);) {
    if (line.starts_with("00000000000000000000000000000001 ") && line.ends_with(" lo")) {
      EXPECT_NE(std::find(lo.begin(), lo.end(), "::1"), lo.end());
    }
  }
  for (const auto& [name, list] : live) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << name;
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end()) << name;
    for (const auto& a : list) {
      EXPECT_EQ(a.find('%'), std::string::npos) << a;  // no zone suffix
      EXPECT_EQ(a, zorvik_agent::inventory::portable::net_addrs::canonicalize_ip_addresses({a}).at(0));
      for (char ch : a) EXPECT_FALSE(ch >= 'A' && ch <= 'F') << a;  // lower-case hexadecimal
    }
  }
}

}  // namespace
