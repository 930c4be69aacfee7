#pragma once
// Broker addresses (tcp://host:1883, wss://[::1]:443/mqtt, quic://...) read
// without libcurl, so that an MQTT-only process never loads it. They are read
// as libcurl's URL parser reads them, with its messages: 1 to 3 slashes after
// the scheme, the scheme in lower case, the user part dropped, the host
// percent-decoded and a numeric IPv4 host written as a dotted quad, an IPv6
// host kept in brackets without its zone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core::transport {

struct BrokerUrl {
  std::string scheme;
  std::string host;                   // IPv6 in brackets
  std::optional<std::uint16_t> port;  // only when written in the URL
};

// Any scheme. Errors carry the reason without the URL.
zorvik::Result<BrokerUrl> parse_broker_url(std::string_view url);

}  // namespace zorvik_core::transport
