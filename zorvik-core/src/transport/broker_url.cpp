#include "transport/broker_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace zorvik_core::transport {

using zorvik::fail;
using zorvik::Result;

namespace {

constexpr std::size_t kMaxSchemeLength = 40;
constexpr const char* kBadPort = "Port number was not a decimal number between 0 and 65535";

bool is_control_or_space(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c <= 0x20 || c == 0x7f;
}

bool has_control_or_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), is_control_or_space);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a % not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Result<std::string> read_ipv6_host(std::string_view bracketed) {
  // "[address]" or "[address%zone]" (the zone as %25zone too); the zone is dropped.
  if (has_control_or_space(bracketed)) return fail("Bad hostname");
  std::string_view inner = bracketed.substr(1, bracketed.size() - 2);
  if (auto pct = inner.find('%'); pct != std::string_view::npos) {
    std::string_view zone = inner.substr(pct + 1);
    if (zone.starts_with("25") && zone.size() > 2) zone.remove_prefix(2);
    if (zone.empty()) return fail("Bad IPv6 address");
    inner = inner.substr(0, pct);
  }
  std::string address(inner);
  in6_addr v6{};
  if (address.empty() || inet_pton(AF_INET6, address.c_str(), &v6) != 1) return fail("Bad IPv6 address");
  return "[" + address + "]";
}

Result<std::string> read_name_host(std::string_view raw) {
  // A numeric IPv4 address in any form inet_aton reads (127.1, 0x7f000001...)
  // is written as a dotted quad.
  std::string text(raw);
  in_addr v4{};
  if (inet_aton(text.c_str(), &v4) == 1 && !has_control_or_space(text)) {
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, dotted, sizeof dotted);
    return std::string(dotted);
  }
  std::string host = percent_decode(raw);
  static constexpr std::string_view kRefused = "/:#?!@{}[]\\$'\"^`*<>=;,+&()";
  for (char ch : host)
    if (is_control_or_space(ch) || kRefused.find(ch) != std::string_view::npos) return fail("Bad hostname");
  return host;
}

Result<std::optional<std::uint16_t>> read_port(std::string_view text) {
  if (text.empty()) return std::optional<std::uint16_t>{};
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(kBadPort);
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65'535) return fail(kBadPort);
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

}  // namespace

Result<BrokerUrl> parse_broker_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return fail("the URL holds a NUL byte");

  // scheme ":" then one to three slashes
  std::size_t i = 0;
  while (i < url.size() && i <= kMaxSchemeLength &&
         (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  if (i == 0 || i > kMaxSchemeLength || i >= url.size() || url[i] != ':') return fail("Bad scheme");
  BrokerUrl out;
  out.scheme = std::string(url.substr(0, i));
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = url.substr(i + 1);
  std::size_t slashes = 0;
  while (slashes < rest.size() && rest[slashes] == '/') ++slashes;
  if (slashes < 1 || slashes > 3) return fail("Unsupported number of slashes following scheme");
  rest.remove_prefix(slashes);

  // authority, then path, query and fragment
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  std::size_t hash = tail.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : tail.substr(hash);
  std::string_view before_fragment = tail.substr(0, hash);
  std::size_t question = before_fragment.find('?');
  std::string_view query = question == std::string_view::npos ? std::string_view{} : before_fragment.substr(question);
  std::string_view path = before_fragment.substr(0, question);

  // Checked in libcurl's order, so that a URL with several faults gets its message.
  if (authority.empty()) return fail("No host part in the URL");
  if (has_control_or_space(fragment)) return fail("Bad fragment");
  if (has_control_or_space(query)) return fail("Bad query");
  if (has_control_or_space(path)) return fail("Bad path");
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    if (has_control_or_space(userinfo.substr(0, colon))) return fail("Bad user");
    if (colon != std::string_view::npos && has_control_or_space(userinfo.substr(colon + 1)))
      return fail("Bad password");
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority, port_text;
  bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("Bad IPv6 address");
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail(kBadPort);
    if (!after.empty()) port_text = after.substr(1);
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  out.port = ZV_TRY(read_port(port_text));
  if (host_text.empty()) return fail("No host part in the URL");
  out.host = bracketed ? ZV_TRY(read_ipv6_host(host_text)) : ZV_TRY(read_name_host(host_text));
  return out;
}

}  // namespace zorvik_core::transport
