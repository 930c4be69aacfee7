#pragma once
// MQTT 3.1.1 client session over a byte stream.
//
// `make_client` gives two halves: `Client`, a cheap copyable handle that any
// thread uses to queue requests without blocking, and `Connection`, which one
// thread polls to drive the network and receive events. Nothing happens on
// the network unless the connection is polled. Incoming QoS 1 messages are
// acknowledged only when the program calls `Client::ack`, so it can first run
// its handlers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "transport/mqtt/byte_stream.hpp"
#include "transport/mqtt/packet.hpp"

namespace zorvik_core::mqtt {

enum class ClientErrc {
  queue_full = 1,     // the request queue holds its maximum of requests
  closed,             // the connection has ended; no more requests are taken
  invalid_request,    // a request that cannot be sent (bad topic, too large, QoS 2)
  connection_closed,  // the broker closed the stream
  requests_done,      // every client handle was dropped
  disconnected,       // the program asked to disconnect
  protocol,           // the broker sent a packet that is wrong at this point
  malformed,          // the broker sent bytes that are not a valid packet, or one too large
  refused,            // CONNACK refused the connection
  timeout,            // no CONNACK within the connect timeout
  io,                 // connect, TLS, WebSocket, read or write failure
};
const std::error_category& client_category();
inline std::error_code make_error_code(ClientErrc e) {
  return {static_cast<int>(e), client_category()};
}

struct ClientOptions {
  std::string client_id;
  std::chrono::seconds keep_alive{60};  // 0 turns keep-alive pings off
  bool clean_session = true;
  std::optional<std::string> username;
  std::optional<std::string> password;
  StreamOptions stream;
  // Largest packet sent or accepted, fixed header included.
  std::size_t max_packet_size = 1'048'576 + 1'024;
  // Publish, subscribe and unsubscribe requests waiting for the connection.
  std::size_t request_capacity = 64;
  // Packet ids awaiting PUBACK, SUBACK or UNSUBACK; further requests wait in the queue.
  std::size_t max_inflight = 100;
  // From the start of the connect until CONNACK.
  std::chrono::milliseconds connect_timeout{30'000};
  // Makes the byte stream instead of `stream` (another kind of stream).
  std::function<zorvik::Result<std::unique_ptr<ByteStream>>(boost::asio::io_context&)> stream_factory;
};

// A packet the connection wrote, with the packet id it gave it (0 when none).
struct Outgoing {
  PacketType type;
  std::uint16_t packet_id = 0;
};

struct Incoming {
  Packet packet;
};

using Event = std::variant<Incoming, Outgoing>;

// "Incoming(PubAck(pkid=3))", "Outgoing(Publish(3))".
std::string describe(const Event& event);

namespace detail {
struct Shared;
struct Handle;
}  // namespace detail

// A payload lent to the connection instead of copied, by a caller that stays
// until its publish is answered. The connection reads the caller's bytes only
// under the loan's lock: it writes what the socket takes at once and copies
// the rest, so no write under way ever points into the caller's memory.
// Before its bytes go away the caller calls `reclaim`, which leaves the
// connection a copy of its own if it has not yet dealt with them (a publish
// that timed out while still queued).
class PayloadLoan {
 public:
  explicit PayloadLoan(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}
  PayloadLoan(const PayloadLoan&) = delete;
  PayloadLoan& operator=(const PayloadLoan&) = delete;

  void reclaim();
  std::size_t size() const { return size_; }

  // For the connection.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  std::string_view bytes_locked() const { return bytes_; }
  // Written or copied: the caller's bytes are no longer needed.
  void settle_locked() { settled_ = true; }

 private:
  std::mutex mu_;
  std::string_view bytes_;
  std::string own_;
  const std::size_t size_;
  bool settled_ = false;
};

class Connection;

class Client {
 public:
  // Queue without waiting; fail with `queue_full` when the queue is full and
  // `closed` once the connection has ended. A publish is encoded here, on the
  // caller's thread: the payload is copied once, into the packet that the
  // connection writes as it is.
  zorvik::Status try_publish(std::string_view topic, std::string_view payload, QoS qos, bool retain = false);
  // The same with a lent payload, written from the lender's memory where the
  // socket takes it at once.
  zorvik::Status try_publish(std::string_view topic, std::shared_ptr<PayloadLoan> payload, QoS qos,
                             bool retain = false);
  zorvik::Status try_subscribe(std::string filter, QoS qos);
  zorvik::Status try_unsubscribe(std::string filter);
  // Waits for room in the queue.
  zorvik::Status unsubscribe(std::string filter);
  // Acknowledges an incoming QoS 1 message. Acknowledgements and the
  // disconnect request do not take queue room, so they are never refused
  // while the connection lives.
  zorvik::Status ack(std::uint16_t packet_id);
  // Sends DISCONNECT and closes the stream once every request queued before
  // it went out and nothing is left unacknowledged.
  zorvik::Status disconnect();

 private:
  friend zorvik::Result<std::pair<Client, Connection>> make_client(ClientOptions options);
  explicit Client(std::shared_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::Handle> handle_;
};

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The next event, none when `timeout` passed without one, or the error that
  // ended the session (returned again on every later call). The first call
  // starts connecting.
  zorvik::Result<std::optional<Event>> poll(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  friend zorvik::Result<std::pair<Client, Connection>> make_client(ClientOptions options);
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks the options and builds the stream; connecting starts at the first poll.
zorvik::Result<std::pair<Client, Connection>> make_client(ClientOptions options);

}  // namespace zorvik_core::mqtt

template <>
struct std::is_error_code_enum<zorvik_core::mqtt::ClientErrc> : std::true_type {};
