// The public address by STUN: reading Binding responses, and the whole
// exchange against a UDP responder on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "inventory/portable/collect_public_ip.hpp"
#include "testing/env.hpp"

namespace {

namespace pip = zorvik_agent::inventory::portable::collect_public_ip;
using Bytes = std::vector<std::uint8_t>;
using zorvik::Json;
using zorvik::testing::ScopedEnv;
using zorvik_agent::inventory::HardwareRow;

constexpr std::array<std::uint8_t, 4> kCookie = {0x21, 0x12, 0xA4, 0x42};
const pip::TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
}

struct Attr {
  std::uint16_t type;
  Bytes value;
};

// A STUN message; `length` overrides the length field.
Bytes message(std::vector<Attr> attrs, std::uint16_t type = 0x0101, const pip::TransactionId& id = kId,
              std::optional<std::size_t> length = {}) {
  Bytes body;
  for (const auto& a : attrs) {
    put16(body, a.type);
    put16(body, a.value.size());
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4 != 0) body.push_back(0);
  }
  Bytes m;
  put16(m, type);
  put16(m, length.value_or(body.size()));
  m.insert(m.end(), kCookie.begin(), kCookie.end());
  m.insert(m.end(), id.begin(), id.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// An address attribute value: reserved, family, port, address (XOR-ed with
// cookie and id when `xored`).
Bytes addr_value(std::uint8_t family, Bytes addr, bool xored, const pip::TransactionId& id = kId) {
  Bytes mask(kCookie.begin(), kCookie.end());
  mask.insert(mask.end(), id.begin(), id.end());
  Bytes v = {0, family, 0x0d, 0x96};
  for (std::size_t i = 0; i < addr.size(); ++i) v.push_back(xored ? addr[i] ^ mask[i] : addr[i]);
  return v;
}
Attr mapped(Bytes addr, std::uint8_t family = 1) {
  return {0x0001, addr_value(family, std::move(addr), false)};
}
Attr xor_mapped(Bytes addr, std::uint8_t family = 1, const pip::TransactionId& id = kId) {
  return {0x0020, addr_value(family, std::move(addr), true, id)};
}

const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

std::optional<std::string> parsed(const Bytes& datagram, const pip::TransactionId& id = kId) {
  auto a = pip::parse_binding_response(datagram, id);
  if (!a) return std::nullopt;
  return a->to_string();
}

TEST(InventoryNetPublicIp, BindingResponsesYieldTheirMappedAddress) {
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<std::string> address;
  };
  Bytes cut = message({mapped({203, 0, 113, 1})});
  cut.resize(cut.size() - 1);
  const std::vector<Case> cases = {
      {"a lone MAPPED-ADDRESS", message({mapped({203, 0, 113, 1})}), "203.0.113.1"},
      {"the last valid MAPPED-ADDRESS", message({mapped({203, 0, 113, 1}), mapped({203, 0, 113, 2})}), "203.0.113.2"},
      {"an invalid MAPPED-ADDRESS forgets the one before",
       message({mapped({203, 0, 113, 1}), mapped({203, 0, 113, 2}, 3)}), std::nullopt},
      {"XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS after it",
       message({xor_mapped({198, 51, 100, 7}), mapped({203, 0, 113, 1})}), "198.51.100.7"},
      {"XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS before it",
       message({mapped({203, 0, 113, 1}), xor_mapped({198, 51, 100, 7})}), "198.51.100.7"},
      {"an unknown XOR family after a valid MAPPED gives none",
       message({mapped({203, 0, 113, 1}), xor_mapped({198, 51, 100, 7}, 3)}), std::nullopt},
      {"IPv6 in RFC 5952 form", message({xor_mapped(kV6, 2)}), "2001:db8::1"},
      {"IPv6 MAPPED-ADDRESS", message({mapped(kV6, 2)}), "2001:db8::1"},
      {"an unknown attribute is skipped with its padding",
       message({{0x8022, {'a', 'b', 'c', 'd', 'e'}}, mapped({203, 0, 113, 9})}), "203.0.113.9"},
      {"an error response", message({xor_mapped({198, 51, 100, 7})}, 0x0111), std::nullopt},
      {"another transaction id", message({xor_mapped({198, 51, 100, 7})}, 0x0101, {9, 9, 9}), std::nullopt},
      {"a length past the datagram", cut, std::nullopt},
      {"an attribute running past the length rejects a MAPPED seen before",
       message({mapped({203, 0, 113, 1}), {0x8022, {1, 2, 3, 4, 5, 6, 7, 8}}}, 0x0101, kId, 12 + 8), std::nullopt},
      {"shorter than a header", Bytes(19, 0), std::nullopt},
      {"no address attribute", message({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.datagram), c.address) << c.what;

  Bytes bad_cookie = message({mapped({203, 0, 113, 1})});
  bad_cookie[7] ^= 1;
  EXPECT_EQ(parsed(bad_cookie), std::nullopt);

  // Address bytes equal to the cookie decode to 0.0.0.0.
  const Bytes header = message({});
  const Bytes tail(header.begin() + 4, header.end());
  const Bytes v = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_EQ(pip::decode_address(v, std::span<const std::uint8_t, 16>(tail.data(), 16))->to_string(), "0.0.0.0");
  EXPECT_EQ(pip::decode_address(Bytes{0}, std::span<const std::uint8_t, 16>(tail.data(), 16)), std::nullopt);
  EXPECT_EQ(pip::decode_address(Bytes{0, 2, 0, 0, 1, 2, 3, 4}, std::span<const std::uint8_t, 16>(tail.data(), 16)),
            std::nullopt);
}

// A UDP server on loopback that records what it receives and answers with
// what `answer` builds from the request.
class Responder {
 public:
  using Answer = std::function<std::optional<Bytes>(const Bytes& request)>;
  Responder(int family, Answer answer, bool from_other_port = false) : family_(family), answer_(std::move(answer)) {
    fd_ = open_socket();
    if (from_other_port) other_fd_ = open_socket();
    socklen_t len = sizeof addr_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    const char stop[] = "stop";
    ::sendto(fd_, stop, 4, 0, reinterpret_cast<const sockaddr*>(&addr_), addr_len());
    thread_.join();
    ::close(fd_);
    if (other_fd_ >= 0) ::close(other_fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const {
    return ntohs(family_ == AF_INET ? reinterpret_cast<const sockaddr_in&>(addr_).sin_port
                                    : reinterpret_cast<const sockaddr_in6&>(addr_).sin6_port);
  }
  std::string endpoint() const {
    return family_ == AF_INET ? "127.0.0.1:" + std::to_string(port()) : "[::1]:" + std::to_string(port());
  }
  // The first datagram received, waiting for it.
  Bytes first() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(15), [&] { return !seen_.empty(); }));
    return seen_.empty() ? Bytes{} : seen_.front();
  }

 private:
  int open_socket() {
    const int fd = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    if (family_ == AF_INET) {
      auto& s = reinterpret_cast<sockaddr_in&>(a);
      s.sin_family = AF_INET;
      s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto& s = reinterpret_cast<sockaddr_in6&>(a);
      s.sin6_family = AF_INET6;
      s.sin6_addr = in6addr_loopback;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), addr_len()) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  socklen_t addr_len() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  void run() {
    if (fd_ < 0) return;
    for (;;) {
      Bytes buf(2048);
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) return;
      buf.resize(static_cast<std::size_t>(n));
      if (buf == Bytes{'s', 't', 'o', 'p'}) return;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(buf);
      }
      cv_.notify_all();
      if (auto reply = answer_(buf))
        ::sendto(other_fd_ >= 0 ? other_fd_ : fd_, reply->data(), reply->size(), 0,
                 reinterpret_cast<const sockaddr*>(&from), from_len);
    }
  }

  int family_;
  Answer answer_;
  int fd_ = -1;
  int other_fd_ = -1;
  sockaddr_storage addr_{};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> seen_;
};

pip::TransactionId id_of(const Bytes& request) {
  pip::TransactionId id{};
  if (request.size() >= 20) std::copy(request.begin() + 8, request.begin() + 20, id.begin());
  return id;
}

// Answers every request with an XOR-MAPPED-ADDRESS of `addr` under its own id.
Responder::Answer answering(Bytes addr, std::uint8_t family = 1) {
  return [=](const Bytes& req) { return message({xor_mapped(addr, family, id_of(req))}, 0x0101, id_of(req)); };
}

std::chrono::steady_clock::time_point in_a_day() {
  return std::chrono::steady_clock::now() + std::chrono::hours(24);
}

TEST(InventoryNetPublicIp, OneRequestToTheResponderGivesThePublicIpRow) {
  Responder server(AF_INET, answering({198, 51, 100, 7}));
  ASSERT_TRUE(server.ok());
  ScopedEnv env;
  env.set("ZORVIK_PUBLIC_IP_STUN", server.endpoint());

  const auto row = pip::collect_public_ip("2026-12-17T10:00:00Z", in_a_day());
  ASSERT_TRUE(row);
  HardwareRow expected;
  expected.kind = "network_interface";
  expected.name = "Public IP";
  expected.identifier = "public-ip";
  expected.version = "198.51.100.7";
  expected.properties = Json{{"source", "stun"}, {"ip_addresses", {"198.51.100.7"}}};
  expected.collected_at = "2026-12-17T10:00:00Z";
  EXPECT_EQ(*row, expected);

  // The request: a Binding request without attributes, its id from a version-4 UUID.
  const Bytes req = server.first();
  ASSERT_EQ(req.size(), 20u);
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_EQ(req[14] & 0xF0, 0x40);
  EXPECT_EQ(req[16] & 0xC0, 0x80);
}

TEST(InventoryNetPublicIp, AnIpv6ServerIsAskedOverIpv6) {
  Responder server(AF_INET6, answering(kV6, 2));
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  ScopedEnv env;
  env.set("ZORVIK_PUBLIC_IP_STUN", server.endpoint());
  const auto row = pip::collect_public_ip("t", in_a_day());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->version, "2001:db8::1");
}

TEST(InventoryNetPublicIp, ForeignAnswersAndBadSettingsGiveNoRow) {
  // A reply from another port than the one asked.
  {
    Responder server(AF_INET, answering({198, 51, 100, 7}), /*from_other_port=*/true);
    ScopedEnv env;
    env.set("ZORVIK_PUBLIC_IP_STUN", server.endpoint());
    EXPECT_EQ(pip::collect_public_ip("t", in_a_day()), std::nullopt);
    EXPECT_EQ(server.first().size(), 20u);  // it was asked
  }
  // An answer for another transaction, and an error response.
  for (const auto& answer :
       std::vector<Responder::Answer>{[](const Bytes&) {
                                        return message({xor_mapped({198, 51, 100, 7})});
                                      },
                                      [](const Bytes& req) {
                                        return message({xor_mapped({1, 2, 3, 4})}, 0x0111, id_of(req));
                                      }}) {
    Responder server(AF_INET, answer);
    ScopedEnv env;
    env.set("ZORVIK_PUBLIC_IP_STUN", server.endpoint());
    EXPECT_EQ(pip::collect_public_ip("t", in_a_day()), std::nullopt);
  }
  // Switched off in any letter case; everything else is an endpoint, which
  // these fail to be.
  for (const char* setting :
       {"off", "OFF", "oFf", "offline", "", "127.0.0.1", "127.0.0.1:", "[::1]", "[::1]x1", "127.0.0.1:70000"}) {
    ScopedEnv env;
    env.set("ZORVIK_PUBLIC_IP_STUN", setting);
    EXPECT_EQ(pip::collect_public_ip("t", in_a_day()), std::nullopt) << setting;
  }
}

TEST(InventoryNetPublicIp, APassedDeadlineSendsNothing) {
  Responder server(AF_INET, answering({198, 51, 100, 7}));
  ScopedEnv env;
  env.set("ZORVIK_PUBLIC_IP_STUN", server.endpoint());
  EXPECT_EQ(pip::collect_public_ip("t", std::chrono::steady_clock::now()), std::nullopt);

  // The first thing the responder receives is this probe, sent afterwards.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(probe, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 5);
  ::close(probe);
  EXPECT_EQ(server.first(), (Bytes{'p', 'r', 'o', 'b', 'e'}));
}

TEST(InventoryNetPublicIp, MarkStaleAddsTheFlagAndKeepsTheRest) {
  const std::vector<std::pair<std::optional<Json>, Json>> cases = {
      {Json{{"source", "stun"}, {"ip_addresses", {"203.0.113.7"}}},
       Json{{"source", "stun"}, {"ip_addresses", {"203.0.113.7"}}, {"stale", true}}},
      {std::nullopt, Json{{"stale", true}}},
      {Json::array({"x"}), Json{{"stale", true}}},
      {Json{{"stale", "no"}}, Json{{"stale", true}}},
  };
  for (const auto& [before, after] : cases) {
    HardwareRow row;
    row.identifier = "public-ip";
    row.version = "203.0.113.7";
    row.properties = before;
    HardwareRow stale = pip::mark_stale(row);
    EXPECT_EQ(stale.properties, after);
    stale.properties = row.properties;
    EXPECT_EQ(stale, row);  // nothing else changed
  }
}

}  // namespace
