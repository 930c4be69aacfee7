#include "transport/mqtt/client.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "transport/mqtt/codec.hpp"

namespace zorvik_core::mqtt {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using zorvik::Error;
using zorvik::Result;
using zorvik::Status;

namespace {

class ClientCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "mqtt-client"; }
  std::string message(int ev) const override {
    switch (static_cast<ClientErrc>(ev)) {
      case ClientErrc::queue_full:
        return "request queue full";
      case ClientErrc::closed:
        return "connection closed";
      case ClientErrc::invalid_request:
        return "invalid request";
      case ClientErrc::connection_closed:
        return "connection closed by the broker";
      case ClientErrc::requests_done:
        return "all client handles dropped";
      case ClientErrc::disconnected:
        return "disconnected";
      case ClientErrc::protocol:
        return "protocol violation";
      case ClientErrc::malformed:
        return "malformed packet";
      case ClientErrc::refused:
        return "connection refused";
      case ClientErrc::timeout:
        return "connect timed out";
      case ClientErrc::io:
        return "i/o error";
    }
    return "unknown client error";
  }
};

std::unexpected<Error> client_fail(ClientErrc code, std::string message) {
  return std::unexpected(Error(std::move(message), make_error_code(code)));
}

Error client_error(ClientErrc code, std::string message) {
  return Error(std::move(message), make_error_code(code));
}

const char* connack_reason(ConnectReturn code) {
  switch (code) {
    case ConnectReturn::accepted:
      return "accepted";
    case ConnectReturn::bad_protocol_version:
      return "unacceptable protocol version";
    case ConnectReturn::identifier_rejected:
      return "client identifier rejected";
    case ConnectReturn::server_unavailable:
      return "server unavailable";
    case ConnectReturn::bad_credentials:
      return "bad user name or password";
    case ConnectReturn::not_authorized:
      return "not authorized";
  }
  return "unknown";
}

const char* event_name(PacketType type) {
  switch (type) {
    case PacketType::connect:
      return "Connect";
    case PacketType::publish:
      return "Publish";
    case PacketType::puback:
      return "PubAck";
    case PacketType::subscribe:
      return "Subscribe";
    case PacketType::unsubscribe:
      return "Unsubscribe";
    case PacketType::pingreq:
      return "PingReq";
    case PacketType::disconnect:
      return "Disconnect";
    default:
      return packet_type_name(type);
  }
}

// A PUBLISH encoded by the caller: whole, or up to its payload when the
// payload is lent. The connection writes in its packet id (QoS 1) and queues
// the bytes for the socket without copying them again.
struct PublishRequest {
  std::string wire;
  std::size_t id_offset = 0;
  QoS qos = QoS::at_most_once;
  std::shared_ptr<PayloadLoan> loan;
};

// Bytes queued for the socket: owned from `from` on, or a lent payload.
struct Piece {
  std::string bytes;
  std::size_t from = 0;
  std::shared_ptr<PayloadLoan> loan;
};
struct SubscribeRequest {
  std::string filter;
  QoS qos;
};
struct UnsubscribeRequest {
  std::string filter;
};
using Request = std::variant<PublishRequest, SubscribeRequest, UnsubscribeRequest>;

}  // namespace

namespace detail {

// State shared by the client handles and the connection. A handle wakes a
// polling connection from any thread with one write to an eventfd that the
// connection's io_context watches, without touching the io_context itself.
struct Shared {
  net::io_context io{1};
  net::posix::stream_descriptor waker{io};
  int wake_fd = -1;  // the waker's descriptor, set before any handle exists
  std::mutex mu;
  std::condition_variable room;
  std::deque<Request> queue;
  std::vector<std::uint16_t> acks;
  bool disconnect = false;
  bool closed = false;
  bool handles_gone = false;
  bool wake_pending = false;
  // Counts what the connection was asked for, so that it can watch for a
  // request without taking `mu`.
  std::atomic<std::uint32_t> asked{0};
  std::size_t capacity = 64;
  std::size_t max_packet_size = 0;

  // Marks the connection due to wake; called with `mu` held. True when the
  // caller must then `wake` it, once `mu` is released: a connection woken
  // while the lock is still held would only block on it.
  bool wake_due_locked() {
    asked.fetch_add(1, std::memory_order_release);
    return !std::exchange(wake_pending, true);
  }

  // Makes a poll blocked in the io_context return. A write fails only with
  // the counter near its limit, and then a wake is pending anyway.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  Status push(Request r, bool wait) {
    bool wake_now;
    {
      std::unique_lock lock(mu);
      if (wait) room.wait(lock, [&] { return closed || queue.size() < capacity; });
      if (closed) return client_fail(ClientErrc::closed, "connection closed");
      if (queue.size() >= capacity) return client_fail(ClientErrc::queue_full, "request queue full");
      queue.push_back(std::move(r));
      wake_now = wake_due_locked();
    }
    if (wake_now) wake();
    return {};
  }
};

// Owned by every copy of a Client; its end tells the connection no more requests can come.
struct Handle {
  std::shared_ptr<Shared> shared;
  explicit Handle(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  ~Handle() {
    bool wake_now;
    {
      std::lock_guard lock(shared->mu);
      shared->handles_gone = true;
      wake_now = shared->wake_due_locked();
    }
    if (wake_now) shared->wake();
  }
};

}  // namespace detail

std::string describe(const Event& event) {
  if (auto* in = std::get_if<Incoming>(&event)) return "Incoming(" + describe(in->packet) + ")";
  const auto& out = std::get<Outgoing>(event);
  if (out.packet_id != 0) return fmt::format("Outgoing({}({}))", event_name(out.type), out.packet_id);
  return fmt::format("Outgoing({})", event_name(out.type));
}

const std::error_category& client_category() {
  static ClientCategory category;
  return category;
}

// --- Client ----------------------------------------------------------------

void PayloadLoan::reclaim() {
  std::lock_guard lock(mu_);
  if (settled_ || bytes_.data() == own_.data()) return;
  own_.assign(bytes_);
  bytes_ = own_;
}

namespace {

// The PUBLISH up to its payload, with room for `with_payload` bytes more.
Result<PublishRequest> publish_request(const detail::Shared& sh, std::string_view topic, std::size_t payload_size,
                                       QoS qos, bool retain, std::size_t with_payload) {
  if (qos == QoS::exactly_once) return client_fail(ClientErrc::invalid_request, "QoS 2 is not supported");
  if (auto s = check_topic_name(topic); !s) return client_fail(ClientErrc::invalid_request, s.error().message());
  auto size = publish_packet_size(topic, payload_size, qos);
  if (size > sh.max_packet_size)
    return client_fail(ClientErrc::invalid_request,
                       fmt::format("packet of {} bytes exceeds the maximum of {} bytes", size, sh.max_packet_size));
  PublishRequest r;
  r.qos = qos;
  r.wire.reserve(size - payload_size + with_payload);
  encode_publish_head(topic, payload_size, qos, retain, false, 0, r.wire);
  r.id_offset = r.wire.size() - 2;
  return r;
}

}  // namespace

Status Client::try_publish(std::string_view topic, std::string_view payload, QoS qos, bool retain) {
  auto& sh = *handle_->shared;
  auto r = ZV_TRY(publish_request(sh, topic, payload.size(), qos, retain, payload.size()));
  r.wire.append(payload);
  return sh.push(std::move(r), false);
}

Status Client::try_publish(std::string_view topic, std::shared_ptr<PayloadLoan> payload, QoS qos, bool retain) {
  auto& sh = *handle_->shared;
  auto r = ZV_TRY(publish_request(sh, topic, payload->size(), qos, retain, 0));
  r.loan = std::move(payload);
  return sh.push(std::move(r), false);
}

Status Client::try_subscribe(std::string filter, QoS qos) {
  if (qos == QoS::exactly_once) return client_fail(ClientErrc::invalid_request, "QoS 2 is not supported");
  if (auto s = check_topic_filter(filter); !s) return client_fail(ClientErrc::invalid_request, s.error().message());
  return handle_->shared->push(SubscribeRequest{std::move(filter), qos}, false);
}

Status Client::try_unsubscribe(std::string filter) {
  if (auto s = check_topic_filter(filter); !s) return client_fail(ClientErrc::invalid_request, s.error().message());
  return handle_->shared->push(UnsubscribeRequest{std::move(filter)}, false);
}

Status Client::unsubscribe(std::string filter) {
  if (auto s = check_topic_filter(filter); !s) return client_fail(ClientErrc::invalid_request, s.error().message());
  return handle_->shared->push(UnsubscribeRequest{std::move(filter)}, true);
}

Status Client::ack(std::uint16_t packet_id) {
  if (packet_id == 0) return client_fail(ClientErrc::invalid_request, "packet id 0 cannot be acknowledged");
  auto& sh = *handle_->shared;
  bool wake_now;
  {
    std::lock_guard lock(sh.mu);
    if (sh.closed) return client_fail(ClientErrc::closed, "connection closed");
    sh.acks.push_back(packet_id);
    wake_now = sh.wake_due_locked();
  }
  if (wake_now) sh.wake();
  return {};
}

Status Client::disconnect() {
  auto& sh = *handle_->shared;
  bool wake_now;
  {
    std::lock_guard lock(sh.mu);
    if (sh.closed) return client_fail(ClientErrc::closed, "connection closed");
    sh.disconnect = true;
    wake_now = sh.wake_due_locked();
  }
  if (wake_now) sh.wake();
  return {};
}

// --- Connection --------------------------------------------------------------

namespace {

// How long a connection looks for the next request after a PUBACK before it
// sleeps.
constexpr std::chrono::microseconds kWatchForRequest{30};

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct Connection::Impl {
  enum class State { idle, opening, awaiting_connack, connected, disconnecting, ended };
  enum class Pending : std::uint8_t { none, publish, subscribe, unsubscribe };

  std::shared_ptr<detail::Shared> sh;
  ClientOptions opts;
  std::unique_ptr<ByteStream> stream;
  net::executor_work_guard<net::io_context::executor_type> work;
  net::steady_timer connect_timer;
  net::steady_timer keepalive_timer;
  // Ends a poll's wait at its deadline. It is re-armed only for an earlier
  // deadline, so a busy connection does not reset it on every poll.
  net::steady_timer poll_timer;
  bool poll_timer_armed = false;
  Clock::time_point poll_timer_at;
  Decoder decoder;
  State state = State::idle;
  bool shutting_down = false;
  bool acknowledged = false;  // a PUBACK came in since the last wait
  std::optional<Error> failure;
  std::deque<Event> events;

  // Bytes waiting for the socket: each PUBLISH as the caller encoded it, other
  // packets gathered into pieces of their own. `writing` holds the pieces of
  // the write under way, `writing_spans` the view of them the stream gets.
  std::vector<Piece> out_pieces;
  bool last_piece_is_control = false;
  std::size_t lent_pieces = 0;
  std::vector<Piece> writing;
  std::vector<std::span<const char>> writing_spans;
  bool write_in_flight = false;
  std::vector<char> read_buf = std::vector<char>(64 * 1024);
  Clock::time_point last_sent;

  std::vector<Pending> pending = std::vector<Pending>(65'536, Pending::none);
  std::size_t inflight = 0;
  bool disconnect_requested = false;  // sent once nothing is in flight
  bool return_to_caller = false;      // poll returns without an event
  std::uint16_t next_id = 0;

  Impl(std::shared_ptr<detail::Shared> shared, ClientOptions o, std::unique_ptr<ByteStream> s)
      : sh(std::move(shared)),
        opts(std::move(o)),
        stream(std::move(s)),
        work(net::make_work_guard(sh->io)),
        connect_timer(sh->io),
        keepalive_timer(sh->io),
        poll_timer(sh->io),
        decoder(opts.max_packet_size) {}

  ~Impl() {
    shutting_down = true;
    close_stream();
    // Let the aborted operations finish while everything they refer to is alive.
    work.reset();
    sh->io.restart();
    sh->io.poll();
    stream.reset();
  }

  void close_stream() {
    boost::system::error_code ignored;
    sh->waker.cancel(ignored);
    connect_timer.cancel();
    keepalive_timer.cancel();
    poll_timer.cancel();
    if (stream) stream->close();
    {
      std::lock_guard lock(sh->mu);
      sh->closed = true;
      sh->queue.clear();
      sh->acks.clear();
    }
    sh->room.notify_all();
  }

  void fail(Error e) {
    if (failure) return;
    failure = std::move(e);
    state = State::ended;
    close_stream();
  }

  // Every wake ends the io_context's wait once; the poll loop then takes the
  // requests. The count is read back so the eventfd is quiet until the next.
  void arm_waker() {
    sh->waker.async_wait(net::posix::descriptor_base::wait_read, [this](std::error_code ec) {
      if (ec || shutting_down || failure) return;
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(sh->wake_fd, &count, sizeof count);
      arm_waker();
    });
  }

  void start() {
    state = State::opening;
    arm_waker();
    connect_timer.expires_after(opts.connect_timeout);
    connect_timer.async_wait([this](std::error_code ec) {
      if (ec || shutting_down || state == State::connected || state == State::ended) return;
      fail(client_error(ClientErrc::timeout,
                        fmt::format("no CONNACK within {}", zorvik::format_duration(opts.connect_timeout))));
    });
    stream->async_open([this](Status s) {
      if (shutting_down || state == State::ended) return;
      if (!s) return fail(std::move(s.error()).with_code(make_error_code(ClientErrc::io)));
      state = State::awaiting_connack;
      Connect c;
      c.client_id = opts.client_id;
      c.keep_alive = static_cast<std::uint16_t>(std::min<std::int64_t>(opts.keep_alive.count(), 65'535));
      c.clean_session = opts.clean_session;
      c.username = opts.username;
      c.password = opts.password;
      send(c);
      start_read();
    });
  }

  void send(const Packet& p) {
    if (!last_piece_is_control || out_pieces.empty()) {
      out_pieces.emplace_back();
      last_piece_is_control = true;
    }
    if (auto s = encode(p, out_pieces.back().bytes); !s)
      return fail(std::move(s.error()).context("encode " + describe(p)));
    last_sent = Clock::now();
    auto type = packet_type(p);
    if (type != PacketType::connect) {
      std::uint16_t id = 0;
      if (auto* pub = std::get_if<Publish>(&p)) id = pub->packet_id;
      if (auto* sub = std::get_if<Subscribe>(&p)) id = sub->packet_id;
      if (auto* uns = std::get_if<Unsubscribe>(&p)) id = uns->packet_id;
      if (auto* ack = std::get_if<Puback>(&p)) id = ack->packet_id;
      events.push_back(Outgoing{type, id});
    }
    flush();
  }

  void send_publish(PublishRequest& r, std::uint16_t packet_id) {
    if (r.qos != QoS::at_most_once) {
      r.wire[r.id_offset] = static_cast<char>(packet_id >> 8);
      r.wire[r.id_offset + 1] = static_cast<char>(packet_id & 0xff);
    }
    out_pieces.push_back(Piece{std::move(r.wire), 0, nullptr});
    if (r.loan) {
      out_pieces.push_back(Piece{{}, 0, std::move(r.loan)});
      ++lent_pieces;
    }
    last_piece_is_control = false;
    last_sent = Clock::now();
    events.push_back(Outgoing{PacketType::publish, packet_id});
    flush();
  }

  void flush() {
    if (write_in_flight || out_pieces.empty() || failure) return;
    if (lent_pieces > 0) {
      if (!write_lent_now()) return;
      if (out_pieces.empty()) return written();
    }
    std::swap(writing, out_pieces);
    last_piece_is_control = false;
    writing_spans.clear();
    for (const auto& piece : writing)
      writing_spans.emplace_back(piece.bytes.data() + piece.from, piece.bytes.size() - piece.from);
    write_in_flight = true;
    stream->async_write(writing_spans, [this](std::error_code ec, std::size_t) {
      write_in_flight = false;
      writing.clear();
      if (shutting_down || failure) return;
      if (ec) return fail(Error::from_code("write to the broker", ec).with_code(make_error_code(ClientErrc::io)));
      written();
    });
  }

  // Everything queued so far is on the wire.
  void written() {
    if (state == State::disconnecting && out_pieces.empty())
      return fail(client_error(ClientErrc::disconnected, "disconnected on request"));
    flush();
  }

  // With the lent payloads locked: writes what the socket takes at once and
  // copies what is left of them, so that no write under way reads a lender's
  // memory. False when the write failed.
  bool write_lent_now() {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(lent_pieces);
    writing_spans.clear();
    for (auto& piece : out_pieces) {
      if (piece.loan) {
        locks.push_back(piece.loan->lock());
        auto bytes = piece.loan->bytes_locked();
        writing_spans.emplace_back(bytes.data(), bytes.size());
      } else {
        writing_spans.emplace_back(piece.bytes.data() + piece.from, piece.bytes.size() - piece.from);
      }
    }
    std::error_code ec;
    std::size_t sent = stream->write_now(writing_spans, ec);
    std::size_t whole = 0;  // leading pieces written whole
    for (std::size_t i = 0; i < out_pieces.size(); ++i) {
      auto& piece = out_pieces[i];
      auto span = writing_spans[i];
      std::size_t took = std::min(sent, span.size());
      sent -= took;
      if (took == span.size() && whole == i) ++whole;
      if (piece.loan) {
        if (took < span.size()) piece.bytes.assign(span.data() + took, span.size() - took);
        piece.loan->settle_locked();
      } else {
        piece.from += took;
      }
    }
    locks.clear();
    for (auto& piece : out_pieces) piece.loan.reset();
    lent_pieces = 0;
    out_pieces.erase(out_pieces.begin(), out_pieces.begin() + static_cast<std::ptrdiff_t>(whole));
    if (ec) {
      fail(Error::from_code("write to the broker", ec).with_code(make_error_code(ClientErrc::io)));
      return false;
    }
    return true;
  }

  void start_read() {
    stream->async_read_some(
        std::span<char>(read_buf.data(), read_buf.size()), [this](std::error_code ec, std::size_t n) {
          if (shutting_down || failure) return;
          if (is_end_of_stream(ec))
            return fail(client_error(ClientErrc::connection_closed, "connection closed by the broker"));
          if (ec) return fail(Error::from_code("read from the broker", ec).with_code(make_error_code(ClientErrc::io)));
          decoder.feed(std::string_view(read_buf.data(), n));
          for (;;) {
            auto next = decoder.next();
            if (!next)
              return fail(std::move(next.error())
                              .context("invalid packet from the broker")
                              .with_code(make_error_code(ClientErrc::malformed)));
            if (!*next) break;
            on_packet(std::move(**next));
            if (failure) return;
          }
          start_read();
        });
  }

  void protocol_error(std::string what) { fail(client_error(ClientErrc::protocol, std::move(what))); }

  bool release(std::uint16_t id, Pending kind) {
    if (pending[id] != kind) return false;
    pending[id] = Pending::none;
    --inflight;
    return true;
  }

  void on_packet(Packet p) {
    auto type = packet_type(p);
    if (state == State::awaiting_connack) {
      auto* ack = std::get_if<Connack>(&p);
      if (!ack) return protocol_error(fmt::format("expected CONNACK, received {}", packet_type_name(type)));
      if (ack->code != ConnectReturn::accepted)
        return fail(
            client_error(ClientErrc::refused, fmt::format("connection refused by the broker: {} (code {})",
                                                          connack_reason(ack->code), static_cast<int>(ack->code))));
      state = State::connected;
      connect_timer.cancel();
      arm_keepalive();
      events.push_back(Incoming{std::move(p)});
      return;
    }
    switch (type) {
      case PacketType::publish: {
        const auto& pub = std::get<Publish>(p);
        if (pub.qos == QoS::exactly_once)
          return protocol_error("received a QoS 2 PUBLISH, but subscriptions ask for at most QoS 1");
        if (pub.dropped_size > 0) {
          // Acknowledged, so that the broker does not send it again on
          // every reconnect of a persistent session; nobody sees it.
          zorvik::log::warn("zorvik_core::transport::mqtt", "dropped an incoming message larger than the packet limit",
                            {{"topic", pub.topic},
                             {"bytes", std::to_string(pub.dropped_size)},
                             {"limit", std::to_string(opts.max_packet_size)}});
          if (pub.qos == QoS::at_least_once) send(Puback{pub.packet_id});
          return;
        }
        break;
      }
      case PacketType::puback:
        if (!release(std::get<Puback>(p).packet_id, Pending::publish))
          return protocol_error(fmt::format("unexpected PUBACK for packet id {}", std::get<Puback>(p).packet_id));
        acknowledged = true;
        break;
      case PacketType::suback: {
        auto& s = std::get<Suback>(p);
        if (!release(s.packet_id, Pending::subscribe))
          return protocol_error(fmt::format("unexpected SUBACK for packet id {}", s.packet_id));
        if (s.return_codes.size() != 1)
          return protocol_error(fmt::format("SUBACK for one filter carries {} return codes", s.return_codes.size()));
        break;
      }
      case PacketType::unsuback:
        if (!release(std::get<Unsuback>(p).packet_id, Pending::unsubscribe))
          return protocol_error(fmt::format("unexpected UNSUBACK for packet id {}", std::get<Unsuback>(p).packet_id));
        break;
      case PacketType::pingresp:
        break;
      default:
        return protocol_error(fmt::format("unexpected {} from the broker", packet_type_name(type)));
    }
    events.push_back(Incoming{std::move(p)});
  }

  void arm_keepalive() {
    if (opts.keep_alive.count() <= 0) return;
    keepalive_timer.expires_at(last_sent + opts.keep_alive);
    keepalive_timer.async_wait([this](std::error_code ec) {
      if (ec || shutting_down || failure) return;
      if (state != State::connected) return;
      if (Clock::now() - last_sent >= opts.keep_alive) send(Pingreq{});
      arm_keepalive();
    });
  }

  std::uint16_t allocate_id(Pending kind) {
    do {
      next_id = static_cast<std::uint16_t>(next_id == 65'535 ? 1 : next_id + 1);
    } while (pending[next_id] != Pending::none);
    pending[next_id] = kind;
    ++inflight;
    return next_id;
  }

  // Moves queued requests onto the wire, in order, as far as the in-flight limit allows.
  void take_requests() {
    std::vector<Request> taken;
    std::vector<std::uint16_t> acks;
    bool done = false;
    bool queue_empty = false;
    bool newly_requested = false;
    {
      std::lock_guard lock(sh->mu);
      sh->wake_pending = false;
      acks.swap(sh->acks);
      if (std::exchange(sh->disconnect, false)) disconnect_requested = newly_requested = true;
      if (state == State::connected) {
        std::size_t room = inflight < opts.max_inflight ? opts.max_inflight - inflight : 0;
        while (!sh->queue.empty()) {
          auto* pub = std::get_if<PublishRequest>(&sh->queue.front());
          bool needs_id = !pub || pub->qos != QoS::at_most_once;
          if (needs_id && room == 0) break;
          if (needs_id) --room;
          taken.push_back(std::move(sh->queue.front()));
          sh->queue.pop_front();
        }
      }
      queue_empty = sh->queue.empty();
      done = sh->handles_gone && queue_empty && !disconnect_requested;
    }
    if (!taken.empty()) sh->room.notify_all();
    if (state == State::connected) {
      for (auto id : acks) send(Puback{id});
      for (auto& r : taken) {
        if (auto* pub = std::get_if<PublishRequest>(&r)) {
          send_publish(*pub, pub->qos != QoS::at_most_once ? allocate_id(Pending::publish) : 0);
        } else if (auto* sub = std::get_if<SubscribeRequest>(&r)) {
          send(Subscribe{allocate_id(Pending::subscribe), {{std::move(sub->filter), sub->qos}}});
        } else {
          send(Unsubscribe{allocate_id(Pending::unsubscribe), {std::move(std::get<UnsubscribeRequest>(r).filter)}});
        }
        if (failure) return;
      }
    }
    if (disconnect_requested) {
      if (state == State::connected) {
        // What was published before the request is acknowledged first, so
        // the broker has taken it before the session ends (a successor
        // connecting with the same client id would otherwise take the session
        // over before the broker read it).
        if (inflight > 0 || !queue_empty) {
          // The caller gets control back once to notice that it is stopping.
          return_to_caller = newly_requested;
          return;
        }
        disconnect_requested = false;
        state = State::disconnecting;
        send(Disconnect{});
      } else if (state != State::disconnecting) {
        fail(client_error(ClientErrc::disconnected, "disconnected on request"));
      }
      return;
    }
    if (done && state != State::disconnecting)
      fail(client_error(ClientErrc::requests_done, "every client handle was dropped"));
  }

  // A caller whose publish was just acknowledged often publishes again at
  // once. For a short while the connection watches for that request instead
  // of going to sleep, and a request meanwhile does not write the eventfd:
  // that saves the wake-up of this thread and of the io_context. The next
  // take_requests clears the mark, so a later request wakes it again.
  void watch_for_request() {
    std::uint32_t seen;
    {
      std::lock_guard lock(sh->mu);
      if (sh->wake_pending) return;  // already woken
      sh->wake_pending = true;
      seen = sh->asked.load(std::memory_order_relaxed);
    }
    const auto until = Clock::now() + kWatchForRequest;
    do {
      for (int i = 0; i < 64; ++i) {
        if (sh->asked.load(std::memory_order_acquire) != seen) return;
        pause_briefly();
      }
    } while (Clock::now() < until);
  }

  Result<std::optional<Event>> poll(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    if (state == State::idle) start();
    for (;;) {
      if (!events.empty()) {
        Event e = std::move(events.front());
        events.pop_front();
        return e;
      }
      if (failure) return std::unexpected(*failure);
      take_requests();
      if (!events.empty() || failure) continue;
      if (std::exchange(return_to_caller, false)) return std::nullopt;
      if (Clock::now() >= deadline) return std::nullopt;
      if (std::exchange(acknowledged, false)) {
        watch_for_request();
        continue;  // take_requests clears the mark
      }
      // No periodic timer: the wait ends with the socket, a request, a timer
      // of the session or the deadline.
      if (!poll_timer_armed || poll_timer_at > deadline) {
        poll_timer.expires_at(deadline);
        poll_timer_at = deadline;
        poll_timer_armed = true;
        poll_timer.async_wait([this](std::error_code ec) {
          if (!ec) poll_timer_armed = false;
        });
      }
      sh->io.run_one();
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<std::optional<Event>> Connection::poll(std::chrono::milliseconds timeout) {
  return impl_->poll(timeout);
}

Result<std::pair<Client, Connection>> make_client(ClientOptions options) {
  if (options.client_id.size() > 65'535 || !zorvik::is_valid_utf8(options.client_id))
    return zorvik::fail("mqtt client id must be UTF-8 of at most 65535 bytes");
  if (options.request_capacity == 0) return zorvik::fail("request capacity must be at least 1");
  if (options.max_inflight == 0 || options.max_inflight > 65'535) return zorvik::fail("max in-flight must be 1..65535");
  if (options.max_packet_size < 16) return zorvik::fail("maximum packet size too small");
  auto shared = std::make_shared<detail::Shared>();
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return zorvik::fail(Error::from_errno("eventfd for the mqtt client", errno));
  boost::system::error_code assigned;
  shared->waker.assign(wake_fd, assigned);
  if (assigned) {
    ::close(wake_fd);
    return zorvik::fail(Error::from_code("watch the mqtt client's eventfd", assigned));
  }
  shared->wake_fd = wake_fd;
  shared->capacity = options.request_capacity;
  shared->max_packet_size = options.max_packet_size;
  std::unique_ptr<ByteStream> stream;
  if (options.stream_factory)
    stream = ZV_TRY(options.stream_factory(shared->io));
  else
    stream = ZV_TRY(make_stream(shared->io, options.stream));
  auto handle = std::make_shared<detail::Handle>(shared);
  auto impl = std::make_unique<Connection::Impl>(shared, std::move(options), std::move(stream));
  return std::pair<Client, Connection>(Client(std::move(handle)), Connection(std::move(impl)));
}

}  // namespace zorvik_core::mqtt
