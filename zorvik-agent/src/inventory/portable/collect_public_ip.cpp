#include "inventory/portable/collect_public_ip.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <utility>

#include "common/byte_order.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "common/work_threads.hpp"
#include "inventory/application_env.hpp"
#include "inventory/portable/net_addrs.hpp"

#ifndef ZORVIK_PUBLIC_IP_STUN_DEFAULT
#error "ZORVIK_PUBLIC_IP_STUN_DEFAULT must name the default STUN endpoint"
#endif

namespace zorvik_agent::inventory::portable::collect_public_ip {

using zorvik::Json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::size_t kHeader = 20;
constexpr std::size_t kMaxDatagram = 576;
constexpr std::chrono::microseconds kMaxWait = std::chrono::seconds(2);

IpAddress v4(const std::uint8_t* p) {
  IpAddress a;
  std::copy_n(p, 4, a.bytes.begin());
  return a;
}
IpAddress v6(const std::uint8_t* p) {
  IpAddress a;
  a.v6 = true;
  std::copy_n(p, 16, a.bytes.begin());
  return a;
}

// "host:port" or "[v6]:port"; the port is required.
std::optional<std::pair<std::string, std::string>> split_endpoint(std::string_view ep) {
  std::string_view host;
  std::string_view port;
  if (ep.starts_with('[')) {
    const auto close = ep.find(']');
    if (close == std::string_view::npos || ep.substr(close + 1).size() < 2 || ep[close + 1] != ':') return std::nullopt;
    host = ep.substr(1, close - 1);
    port = ep.substr(close + 2);
  } else {
    const auto colon = ep.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = ep.substr(0, colon);
    port = ep.substr(colon + 1);
  }
  std::uint16_t n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Resolves on a work thread of its own that nobody waits for: a slow
// resolver finishes by itself and its answer is dropped, and the process
// joins the thread before it exits.
std::optional<SockAddr> resolve(const std::string& endpoint, std::chrono::microseconds limit) {
  auto answer = std::make_shared<std::promise<std::optional<SockAddr>>>();
  auto got = answer->get_future();
  try {
    zorvik::spawn_work_thread([answer, endpoint] {
      std::optional<SockAddr> out;
      if (auto hp = split_endpoint(endpoint)) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* res = nullptr;
        if (::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) == 0 && res != nullptr) {
          if (res->ai_addrlen <= sizeof(sockaddr_storage)) {
            SockAddr a;
            std::memcpy(&a.ss, res->ai_addr, res->ai_addrlen);
            a.len = res->ai_addrlen;
            out = a;
          }
          ::freeaddrinfo(res);
        }
      }
      answer->set_value(out);
    });
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread, no answer
  }
  if (got.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return got.get();
}

bool same_peer(const SockAddr& a, const sockaddr_storage& b, socklen_t blen) {
  if (a.ss.ss_family != b.ss_family) return false;
  if (a.ss.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a.ss);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return blen >= sizeof(sockaddr_in) && x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a.ss);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return blen >= sizeof(sockaddr_in6) && x.sin6_port == y.sin6_port && x.sin6_flowinfo == y.sin6_flowinfo &&
           x.sin6_scope_id == y.sin6_scope_id && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<TransactionId> new_transaction_id() {
  // The first 12 bytes of a random version-4 UUID.
  auto uuid = zorvik::uuid_v4();
  if (!uuid) return std::nullopt;
  std::string hex;
  for (char c : *uuid)
    if (c != '-') hex += c;
  auto bytes = zorvik::hex_decode(hex);
  if (!bytes || bytes->size() < 12) return std::nullopt;
  TransactionId id{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes->data()), 12, id.begin());
  return id;
}

}  // namespace

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

std::string_view default_stun_endpoint() {
  return ZORVIK_PUBLIC_IP_STUN_DEFAULT;
}

std::array<std::uint8_t, 20> binding_request(const TransactionId& id) {
  std::array<std::uint8_t, 20> req{};
  req[0] = kBindingRequest >> 8;
  req[1] = kBindingRequest & 0xff;
  req[4] = 0x21;
  req[5] = 0x12;
  req[6] = 0xA4;
  req[7] = 0x42;
  std::copy(id.begin(), id.end(), req.begin() + 8);
  return req;
}

std::optional<IpAddress> decode_address(std::span<const std::uint8_t> value,
                                        std::span<const std::uint8_t, 16> header_tail) {
  if (value.size() < 2) return std::nullopt;
  if (value[1] == 0x01 && value.size() >= 8) {
    IpAddress a = v4(value.data() + 4);
    for (std::size_t i = 0; i < 4; ++i) a.bytes[i] ^= header_tail[i];
    return a;
  }
  if (value[1] == 0x02 && value.size() >= 20) {
    IpAddress a = v6(value.data() + 4);
    for (std::size_t i = 0; i < 16; ++i) a.bytes[i] ^= header_tail[i];
    return a;
  }
  return std::nullopt;
}

std::optional<IpAddress> parse_binding_response(std::span<const std::uint8_t> d, const TransactionId& id) {
  if (d.size() < kHeader || zorvik::load_be16(d, 0) != kBindingSuccess || zorvik::load_be32(d, 4) != kMagicCookie ||
      !std::equal(id.begin(), id.end(), d.begin() + 8))
    return std::nullopt;
  const std::size_t len = zorvik::load_be16(d, 2);
  if (kHeader + len > d.size()) return std::nullopt;
  const std::span<const std::uint8_t> attrs = d.subspan(kHeader, len);
  const std::span<const std::uint8_t, 16> tail(d.data() + 4, 16);
  std::optional<IpAddress> mapped;
  std::size_t at = 0;
  while (at + 4 <= len) {
    const std::uint16_t type = zorvik::load_be16(attrs, at);
    const std::size_t vlen = zorvik::load_be16(attrs, at + 2);
    if (at + 4 + vlen > len) return std::nullopt;
    const auto value = attrs.subspan(at + 4, vlen);
    if (type == kXorMappedAddress) return decode_address(value, tail);
    if (type == kMappedAddress) {
      if (vlen >= 8 && value[1] == 0x01)
        mapped = v4(value.data() + 4);
      else if (vlen >= 20 && value[1] == 0x02)
        mapped = v6(value.data() + 4);
      else
        mapped.reset();
    }
    at += 4 + ((vlen + 3) & ~std::size_t{3});
  }
  return mapped;
}

std::optional<HardwareRow> collect_public_ip(std::string_view collected_at, Clock::time_point deadline) {
  const std::optional<std::string> setting = application_env("ZORVIK_PUBLIC_IP_STUN");
  const std::string endpoint = setting ? *setting : std::string(default_stun_endpoint());
  if (endpoint.size() == 3 && zorvik::ascii_iequal(endpoint, "off")) return std::nullopt;

  const auto now = Clock::now();
  if (deadline <= now) return std::nullopt;
  const auto limit =
      std::min(kMaxWait, std::chrono::ceil<std::chrono::microseconds>(deadline - now));  // never 0: 0 means no limit

  const std::optional<SockAddr> server = resolve(endpoint, limit);
  if (!server) return std::nullopt;

  Fd sock{::socket(server->ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  SockAddr any;
  any.ss.ss_family = server->ss.ss_family;
  any.len = server->ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&any.ss), any.len) != 0) return std::nullopt;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

  const std::optional<TransactionId> id = new_transaction_id();
  if (!id) return std::nullopt;
  const auto request = binding_request(*id);
  if (::sendto(sock.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server->ss),
               server->len) != static_cast<ssize_t>(request.size()))
    return std::nullopt;

  std::array<std::uint8_t, kMaxDatagram> buf{};
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(sock.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0 || !same_peer(*server, from, from_len)) return std::nullopt;
  const auto addr = parse_binding_response(std::span(buf.data(), static_cast<std::size_t>(n)), *id);
  if (!addr) return std::nullopt;

  HardwareRow row;
  row.kind = "network_interface";
  row.name = "Public IP";
  row.identifier = "public-ip";
  row.properties = Json{{"source", "stun"}};
  row.collected_at = std::string(collected_at);
  portable::net_addrs::apply_ip_addresses(row, addr->to_string());
  return row;
}

HardwareRow mark_stale(HardwareRow row) {
  Json props = row.properties && row.properties->is_object() ? std::move(*row.properties) : Json::object();
  props["stale"] = true;
  row.properties = std::move(props);
  return row;
}

}  // namespace zorvik_agent::inventory::portable::collect_public_ip
