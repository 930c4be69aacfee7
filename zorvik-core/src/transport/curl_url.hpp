#pragma once
// Absolute URLs read with libcurl's parser, for the HTTP client and the MQTT
// broker addresses alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core::transport::curl {

struct UrlParts {
  std::string scheme;
  std::string host;                   // empty when the URL has none; IPv6 in brackets
  std::optional<std::uint16_t> port;  // only when written in the URL
};

// With `any_scheme`, schemes libcurl cannot fetch itself (tcp, ssl, quic...)
// are read as well. Errors carry libcurl's reason without the URL.
zorvik::Result<UrlParts> parse_url(std::string_view url, bool any_scheme = false);

}  // namespace zorvik_core::transport::curl
