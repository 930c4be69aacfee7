#include "inventory/portable/net_addrs.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "common/text.hpp"

namespace zorvik_agent::inventory::portable::net_addrs {

using zorvik::Json;

namespace {

void sort_unique(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::vector<std::string> addrs_of(const HardwareRow& row) {
  if (row.properties && row.properties->is_object()) {
    if (auto it = row.properties->find("ip_addresses"); it != row.properties->end()) return json_ip_list(*it);
  }
  return {};
}

}  // namespace

std::vector<std::string> canonicalize_ip_addresses(std::vector<std::string> addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (auto& a : addrs) {
    const std::string_view t = zorvik::trim(a);
    if (!t.empty()) out.emplace_back(t);
  }
  sort_unique(out);
  return out;
}

std::vector<std::string> json_ip_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& e : value)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

void apply_ip_addresses(HardwareRow& row, std::vector<std::string> addrs) {
  std::vector<std::string> all = addrs_of(row);
  all.insert(all.end(), std::make_move_iterator(addrs.begin()), std::make_move_iterator(addrs.end()));
  all = canonicalize_ip_addresses(std::move(all));
  if (all.empty()) return;
  std::string joined;
  for (const auto& a : all) {
    if (!joined.empty()) joined += ',';
    joined += a;
  }
  row.version = std::move(joined);
  Json props = row.properties && row.properties->is_object() ? std::move(*row.properties) : Json::object();
  props["ip_addresses"] = Json(all);
  row.properties = std::move(props);
}

void apply_ip_addresses(HardwareRow& row, std::string_view addr) {
  apply_ip_addresses(row, std::vector<std::string>{std::string(addr)});
}

void apply_addrs_by_iface_name(std::vector<HardwareRow>& rows, const AddrsByIface& by_name) {
  if (by_name.empty() || rows.empty()) return;
  for (auto& row : rows) {
    if (row.kind != "network_interface") continue;
    std::vector<std::string> list = addrs_of(row);
    std::vector<std::string> names{row.name};
    if (row.properties && row.properties->is_object()) {
      for (const char* key : {"interface", "connection_name", "adapter_alias"}) {
        auto it = row.properties->find(key);
        if (it != row.properties->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
          names.push_back(it->get<std::string>());
      }
    }
    for (const auto& n : names) {
      if (auto it = by_name.find(n); it != by_name.end()) list.insert(list.end(), it->second.begin(), it->second.end());
    }
    apply_ip_addresses(row, std::move(list));
  }
}

AddrsByIface live_addrs_by_iface() {
  AddrsByIface out;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return out;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(head, &::freeifaddrs);
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    // inet_ntop writes RFC 5952 text and no zone suffix.
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* src = nullptr;
    if (a->ifa_addr->sa_family == AF_INET)
      src = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    else if (a->ifa_addr->sa_family == AF_INET6)
      src = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    else
      continue;
    if (::inet_ntop(a->ifa_addr->sa_family, src, text.data(), text.size()) == nullptr) continue;
    out[a->ifa_name].emplace_back(text.data());
  }
  for (auto& [name, list] : out) sort_unique(list);
  return out;
}

}  // namespace zorvik_agent::inventory::portable::net_addrs
