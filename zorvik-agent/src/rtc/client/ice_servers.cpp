#include "rtc/client/ice_servers.hpp"

#include <fmt/format.h>
#include <charconv>
#include <optional>
#include <string_view>

#include "transport/http_polling_transport.hpp"

namespace zorvik_agent::rtc::client {

namespace {

using zorvik::Json;
using zorvik::Result;

struct Url {
  std::string scheme;  // "stun", "turn" or "turns"
  std::string host;    // an IPv6 address keeps its brackets
  std::uint16_t port = 0;
  std::string transport;  // "udp", "tcp" or empty
};

// "scheme:host[:port][?transport=udp|tcp]" (the form of RFC 7064 and 7065).
Result<Url> parse_url(std::string_view text) {
  Url u;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return zorvik::fail("not a URL");
  u.scheme = text.substr(0, colon);
  if (u.scheme != "stun" && u.scheme != "turn" && u.scheme != "turns")
    return zorvik::fail("scheme is not stun, turn or turns");
  std::string_view rest = text.substr(colon + 1);
  if (rest.find('@') != std::string_view::npos) return zorvik::fail("user information in the URL");
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (u.scheme == "stun") return zorvik::fail("a STUN URL takes no query");
    if (query == "transport=udp")
      u.transport = "udp";
    else if (query == "transport=tcp")
      u.transport = "tcp";
    else
      return zorvik::fail("query is not transport=udp or transport=tcp");
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return zorvik::fail("unclosed IPv6 address");
    u.host = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return zorvik::fail("text after the IPv6 address");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto c = rest.find(':');
    u.host = rest.substr(0, c);
    if (c != std::string_view::npos) port = rest.substr(c + 1);
  }
  if (u.host.empty() || u.host == "[]") return zorvik::fail("no host");
  for (char ch : u.host)
    if (ch == '/' || ch == ' ' || static_cast<unsigned char>(ch) < 0x21)
      return zorvik::fail("host holds a character a host cannot");
  if (port.empty()) {
    if (rest.ends_with(':')) return zorvik::fail("empty port");
    u.port = u.scheme == "turns" ? 5349 : 3478;
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
      return zorvik::fail("port is not a number from 1 to 65535");
    u.port = static_cast<std::uint16_t>(value);
  }
  return u;
}

Result<std::vector<std::string>> urls_of(const Json& entry) {
  std::vector<std::string> out;
  if (entry.is_string()) {
    out.push_back(entry.get<std::string>());
    return out;
  }
  if (!entry.is_object()) return zorvik::fail("neither a URL nor an object");
  const auto it = entry.find("urls");
  if (it == entry.end()) return zorvik::fail("no urls");
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& u : *it) {
      if (!u.is_string()) return zorvik::fail("a url that is not a text");
      out.push_back(u.get<std::string>());
    }
  } else {
    return zorvik::fail("urls is neither a text nor a list");
  }
  if (out.empty()) return zorvik::fail("no urls");
  return out;
}

std::optional<std::string> text_field(const Json& entry, const char* name) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find(name);
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

zorvik::Status add_entry(const Json& entry, IceServers& out) {
  const auto urls = ZV_TRY(urls_of(entry));
  const auto username = text_field(entry, "username");
  const auto credential = text_field(entry, "credential");
  for (const auto& text : urls) {
    const Url u = ZV_TRY(parse_url(text));
    if (u.scheme == "stun") {
      if (out.stun.empty()) out.stun = fmt::format("stun://{}:{}", u.host, u.port);
      continue;
    }
    if (!username || !credential) return zorvik::fail("a TURN server without username and credential");
    using zorvik_core::transport::percent_encode;
    std::string url = fmt::format("{}://{}:{}@{}:{}", u.scheme, percent_encode(*username), percent_encode(*credential),
                                  u.host, u.port);
    if (!u.transport.empty()) url += "?transport=" + u.transport;
    out.turn.push_back(std::move(url));
  }
  return {};
}

}  // namespace

Result<IceServers> ice_servers_of(const Json& list) {
  IceServers out;
  if (list.is_null()) return out;
  if (!list.is_array()) return zorvik::fail("ice_servers is not a list");
  for (std::size_t i = 0; i < list.size(); ++i)
    if (auto added = add_entry(list[i], out); !added)
      return zorvik::fail(fmt::format("ice_servers entry {}: {}", i, added.error().message()));
  return out;
}

}  // namespace zorvik_agent::rtc::client
