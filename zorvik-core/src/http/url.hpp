#pragma once
// Absolute URLs of HTTP requests, read with libcurl's parser (so reading one
// loads libcurl).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core::http {

struct UrlParts {
  std::string scheme;
  std::string host;                   // empty when the URL has none; IPv6 in brackets
  std::optional<std::uint16_t> port;  // only when written in the URL
};

// Only schemes libcurl can fetch are read. Errors carry libcurl's reason
// without the URL.
zorvik::Result<UrlParts> parse_url(std::string_view url);

}  // namespace zorvik_core::http
