#pragma once
// The addresses of network interface rows: gathered from the running system,
// merged and normalised. A row holds its addresses twice, as the properties
// member "ip_addresses" (an array of strings) and, joined with ",", as its
// version; both are rewritten together from one canonical list.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::portable::net_addrs {

// Interface name (en0, lo, ...) to its addresses, each list sorted byte-wise
// and free of duplicates.
using AddrsByIface = std::map<std::string, std::vector<std::string>>;

// Each text trimmed, empty ones dropped, sorted byte-wise, duplicates removed.
std::vector<std::string> canonicalize_ip_addresses(std::vector<std::string> addrs);

// A string gives itself; an array gives its string elements in order; any
// other value gives nothing.
std::vector<std::string> json_ip_list(const zorvik::Json& value);

// Merges `addrs` into the row's existing addresses. An empty merged list
// leaves the row untouched; otherwise `version` and "ip_addresses" are
// rewritten (properties that are not an object are replaced by one).
void apply_ip_addresses(HardwareRow& row, std::vector<std::string> addrs);
void apply_ip_addresses(HardwareRow& row, std::string_view addr);

// Adds to every "network_interface" row the addresses of the live interfaces
// it names: its name, then its "interface", "connection_name" and
// "adapter_alias" properties.
void apply_addrs_by_iface_name(std::vector<HardwareRow>& rows, const AddrsByIface& by_name);

// Every IPv4 and IPv6 address of the running system by interface name, IPv6
// in RFC 5952 form without a zone; empty when the system cannot list them.
AddrsByIface live_addrs_by_iface();

}  // namespace zorvik_agent::inventory::portable::net_addrs
