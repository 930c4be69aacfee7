#pragma once
// The address under which the device is seen from the internet, learned with
// one STUN Binding request over UDP, as the hardware row "public-ip".

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::portable::collect_public_ip {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
using TransactionId = std::array<std::uint8_t, 12>;

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  // Dotted decimal, or RFC 5952 text.
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// The endpoint used when ZORVIK_PUBLIC_IP_STUN is not set ("host:port").
std::string_view default_stun_endpoint();

// The 20-byte Binding request.
std::array<std::uint8_t, 20> binding_request(const TransactionId& id);

// The mapped address of a Binding success response for `id`: the first
// XOR-MAPPED-ADDRESS decides, else the last valid MAPPED-ADDRESS.
std::optional<IpAddress> parse_binding_response(std::span<const std::uint8_t> datagram, const TransactionId& id);
// An XOR-MAPPED-ADDRESS value; `header_tail` is the cookie and transaction id.
std::optional<IpAddress> decode_address(std::span<const std::uint8_t> value,
                                        std::span<const std::uint8_t, 16> header_tail);

// The "public-ip" row, or none on any failure (switched off, deadline
// passed, no answer in time, a foreign or malformed answer).
std::optional<HardwareRow> collect_public_ip(std::string_view collected_at,
                                             std::chrono::steady_clock::time_point deadline);

// The row with its properties' "stale" set to true (properties that are not
// an object are replaced by one).
HardwareRow mark_stale(HardwareRow row);

}  // namespace zorvik_agent::inventory::portable::collect_public_ip
