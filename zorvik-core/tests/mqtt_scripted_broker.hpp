#pragma once
// A broker played by the test: a raw loopback socket that accepts one client
// and lets the test read its packets and write any bytes back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "transport/mqtt/codec.hpp"

namespace zorvik_core::mqtt::testing {

class ScriptedBroker {
 public:
  ScriptedBroker() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("scripted broker: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ScriptedBroker() {
    close_client();
    ::close(listen_fd_);
  }
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  std::uint16_t port() const { return port_; }

  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    fd_ = ::accept(listen_fd_, nullptr, nullptr);
    return fd_ >= 0;
  }

  // The next packet from the client; none on timeout or when the client closed (see `eof`).
  std::optional<Packet> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto p = decoder_.next();
      if (!p) throw std::runtime_error("scripted broker: client sent a bad packet: " + p.error().render());
      if (*p) return std::move(**p);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  // Reads until a packet of type T arrives (skipping others, such as pings).
  template <class T>
  std::optional<T> read_until(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!p) return std::nullopt;
      if (auto* t = std::get_if<T>(&*p)) return *t;
    }
    return std::nullopt;
  }

  bool eof() const { return eof_; }

  void send_raw(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send(const Packet& p) {
    std::string out;
    if (!encode(p, out)) throw std::runtime_error("scripted broker: cannot encode");
    send_raw(out);
  }

  // Accepts, expects CONNECT and answers CONNACK; returns the CONNECT.
  std::optional<Connect> handshake() {
    if (!accept()) return std::nullopt;
    auto c = read();
    if (!c || !std::holds_alternative<Connect>(*c)) return std::nullopt;
    send(Connack{});
    return std::get<Connect>(*c);
  }

  void close_client() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool eof_ = false;
  Decoder decoder_{1 << 24};
};

}  // namespace zorvik_core::mqtt::testing
