#include "testing/quic_test_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "transport/linux/quic_send_buffer.hpp"
#include "transport/mqtt/codec.hpp"

namespace zorvik::testing {

namespace mqtt = zorvik_core::mqtt;
using Clock = std::chrono::steady_clock;

namespace {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

std::string addr_key(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
  } else {
    auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace

struct QuicTestBroker::Impl {
  struct Conn {
    Impl* broker = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    std::int64_t stream = -1;
    zorvik_core::transport::quic_linux::StreamSendBuffer outgoing;  // stream bytes to the client
    mqtt::Decoder decoder{mqtt::max_remaining_length + 5};
    int relay_fd = -1;
    std::string to_relay;    // stream bytes the TCP broker has not taken yet
    bool connected = false;  // scripted: CONNACK sent
    bool closed = false;

    ~Conn() {
      if (relay_fd >= 0) ::close(relay_fd);
      if (conn) ngtcp2_conn_del(conn);
      if (session) gnutls_deinit(session);
    }
  };

  QuicBrokerOptions options;
  TestCa ca;
  TempDir tmp;
  gnutls_certificate_credentials_t cred = nullptr;
  int udp = -1;
  int wake = -1;
  std::uint16_t port = 0;
  sockaddr_in local{};
  std::map<std::string, std::unique_ptr<Conn>> conns;
  Conn* newest = nullptr;

  mutable std::mutex mu;
  std::vector<ReceivedPacket> received;
  std::size_t datagrams = 0;
  std::size_t accepted = 0;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::thread thread;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    poke();
    if (thread.joinable()) thread.join();
    conns.clear();
    if (cred) gnutls_certificate_free_credentials(cred);
    if (udp >= 0) ::close(udp);
    if (wake >= 0) ::close(wake);
  }

  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  Status setup() {
    auto server = ZV_TRY(ca.issue_server());
    ZV_TRY(write_pem(tmp.path() / "ca.crt", ca.bundle_pem()));
    auto client = ZV_TRY(ca.issue_client("zorvik-quic-client"));
    ZV_TRY(write_pem(tmp.path() / "client.crt", client.full_chain_pem()));
    ZV_TRY(write_pem(tmp.path() / "client.key", client.key_pem, 0600));

    if (gnutls_certificate_allocate_credentials(&cred) != 0) return fail("gnutls credentials");
    std::string chain = server.full_chain_pem();
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(chain.data()), static_cast<unsigned>(chain.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(server.key_pem.data()),
                       static_cast<unsigned>(server.key_pem.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0)
      return fail(std::string("server certificate: ") + gnutls_strerror(rv));
    std::string bundle = ca.bundle_pem();
    gnutls_datum_t trust{reinterpret_cast<unsigned char*>(bundle.data()), static_cast<unsigned>(bundle.size())};
    (void)gnutls_certificate_set_x509_trust_mem(cred, &trust, GNUTLS_X509_FMT_PEM);

    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (udp < 0) return fail("udp socket");
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind udp");
    socklen_t len = sizeof local;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &len);
    port = ntohs(local.sin_port);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread = std::thread([this] { loop(); });
    return {};
  }

  // --- the loop

  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{udp, POLLIN, 0}, {wake, POLLIN, 0}};
      std::vector<Conn*> relays;
      for (auto& [k, c] : conns)
        if (c->relay_fd >= 0) {
          fds.push_back({c->relay_fd, static_cast<short>(POLLIN | (c->to_relay.empty() ? 0 : POLLOUT)), 0});
          relays.push_back(c.get());
        }
      auto next = Clock::now() + std::chrono::milliseconds(100);
      for (auto& [k, c] : conns) {
        auto e = ngtcp2_conn_get_expiry(c->conn);
        if (e != UINT64_MAX) next = std::min(next, Clock::time_point(std::chrono::nanoseconds(e)));
      }
      auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait_ms, 0)));
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        todo.swap(tasks);
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      }
      for (auto& t : todo) t();
      if (fds[0].revents & POLLIN) read_udp();
      for (std::size_t i = 0; i < relays.size(); ++i) {
        if (fds[2 + i].revents & POLLOUT) send_relay(*relays[i]);
        if (fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) read_relay(*relays[i]);
      }
      for (auto& [k, c] : conns) {
        if (c->closed) continue;
        if (Clock::now() >= Clock::time_point(std::chrono::nanoseconds(ngtcp2_conn_get_expiry(c->conn))))
          if (ngtcp2_conn_handle_expiry(c->conn, now_ts()) != 0) c->closed = true;
        flush(*c);
      }
      std::erase_if(conns, [&](auto& kv) {
        if (!kv.second->closed) return false;
        if (newest == kv.second.get()) newest = nullptr;
        return true;
      });
    }
  }

  void read_udp() {
    std::uint8_t buf[65536];
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) return;
      {
        std::lock_guard lock(mu);
        ++datagrams;
      }
      auto key = addr_key(from);
      auto it = conns.find(key);
      Conn* c = nullptr;
      if (it == conns.end()) {
        c = accept(buf, static_cast<std::size_t>(n), from, from_len);
        if (!c) continue;
        conns[key] = std::unique_ptr<Conn>(c);
      } else {
        c = it->second.get();
      }
      if (c->closed) continue;
      ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                       {reinterpret_cast<sockaddr*>(&c->remote), c->remote_len},
                       nullptr};
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, buf, static_cast<std::size_t>(n), now_ts());
      if (rv != 0) {
        c->closed = true;
        continue;
      }
      flush(*c);
    }
  }

  Conn* accept(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t from_len) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
    auto c = std::make_unique<Conn>();
    c->broker = this;
    c->remote = from;
    c->remote_len = from_len;
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; };
    c->ref.user_data = c.get();

    if (gnutls_init(&c->session, GNUTLS_SERVER) != 0) return nullptr;
    if (gnutls_priority_set_direct(c->session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) !=
        0)
      return nullptr;
    if (ngtcp2_crypto_gnutls_configure_server_session(c->session) != 0) return nullptr;
    gnutls_session_set_ptr(c->session, &c->ref);
    gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_certificate_server_set_request(c->session, GNUTLS_CERT_REQUEST);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("mqtt")), 4};
    gnutls_alpn_set_protocols(c->session, &alpn, 1, GNUTLS_ALPN_MANDATORY);

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { random_bytes(dest, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t n, void*) -> int {
      random_bytes(cid->data, n);
      cid->datalen = n;
      random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t n, void* user,
                                     void*) -> int {
      static_cast<Conn*>(user)->outgoing.acknowledged(offset + n);
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                             const std::uint8_t* bytes, std::size_t n, void* user, void*) -> int {
      auto* self = static_cast<Conn*>(user);
      ngtcp2_conn_extend_max_stream_offset(conn, id, n);
      ngtcp2_conn_extend_max_offset(conn, n);
      if (self->stream < 0) self->stream = id;
      self->broker->on_stream(*self, std::string_view(reinterpret_cast<const char*>(bytes), n));
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 4;
    params.initial_max_stream_data_bidi_remote = 4 * 1024 * 1024;
    params.initial_max_stream_data_bidi_local = 4 * 1024 * 1024;
    params.initial_max_data = 16 * 1024 * 1024;
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid{};
    scid.datalen = 16;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                     {reinterpret_cast<sockaddr*>(&c->remote), c->remote_len},
                     nullptr};
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                               c.get()) != 0)
      return nullptr;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    {
      std::lock_guard lock(mu);
      ++accepted;
    }
    newest = c.get();
    return c.release();
  }

  void flush(Conn& c) {
    if (c.closed) return;
    std::uint8_t buf[NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE];
    bool blocked = false;
    for (;;) {
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize taken = -1;
      ngtcp2_vec v[16];
      zorvik_core::transport::quic_linux::StreamSendBuffer::Piece pieces[16];
      std::size_t count = c.stream >= 0 && !blocked ? c.outgoing.unsent(pieces, 16) : 0;
      for (std::size_t i = 0; i < count; ++i)
        v[i] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(pieces[i].data)), pieces[i].size};
      auto n = ngtcp2_conn_writev_stream(c.conn, nullptr, &pi, buf, sizeof buf, &taken, NGTCP2_WRITE_STREAM_FLAG_NONE,
                                         count ? c.stream : -1, count ? v : nullptr, count, now_ts());
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          blocked = true;
          continue;
        }
        c.closed = true;
        return;
      }
      if (taken > 0) c.outgoing.taken(static_cast<std::size_t>(taken));
      if (n == 0) break;
      (void)::sendto(udp, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&c.remote), c.remote_len);
    }
  }

  // --- MQTT

  void write(Conn& c, const mqtt::Packet& p) {
    std::string out;
    if (mqtt::encode(p, out)) c.outgoing.append(out);
  }

  void on_stream(Conn& c, std::string_view bytes) {
    // Packets are recorded before they are relayed, so a test that saw the
    // relayed broker answer finds the packet in the record.
    c.decoder.feed(bytes);
    for (;;) {
      auto p = c.decoder.next();
      if (!p || !*p) break;
      {
        std::lock_guard lock(mu);
        received.push_back({**p, Clock::now()});
      }
      if (!options.relay_to) script(c, **p);
    }
    if (options.relay_to) {
      if (c.relay_fd < 0) connect_relay(c);
      c.to_relay.append(bytes);
      send_relay(c);
    }
  }

  void script(Conn& c, const mqtt::Packet& p) {
    if (std::holds_alternative<mqtt::Connect>(p)) {
      if (!options.answer_connect) return;
      write(c, mqtt::Connack{false, static_cast<mqtt::ConnectReturn>(options.connack_code)});
      c.connected = options.connack_code == 0;
    } else if (auto* s = std::get_if<mqtt::Subscribe>(&p)) {
      mqtt::Suback ack{s->packet_id, {}};
      for (const auto& f : s->filters)
        ack.return_codes.push_back(options.deny_filters.contains(f.filter) ? mqtt::suback_failure : 1);
      write(c, ack);
    } else if (auto* u = std::get_if<mqtt::Unsubscribe>(&p)) {
      write(c, mqtt::Unsuback{u->packet_id});
    } else if (auto* pub = std::get_if<mqtt::Publish>(&p)) {
      if (pub->qos == mqtt::QoS::at_least_once) write(c, mqtt::Puback{pub->packet_id});
    } else if (std::holds_alternative<mqtt::Pingreq>(p)) {
      if (options.answer_pings) write(c, mqtt::Pingresp{});
    }
  }

  void connect_relay(Conn& c) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(*options.relay_to);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      c.closed = true;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    c.relay_fd = fd;
  }

  void send_relay(Conn& c) {
    if (c.relay_fd < 0) return;
    while (!c.to_relay.empty()) {
      ssize_t n = ::send(c.relay_fd, c.to_relay.data(), c.to_relay.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // full (sent when the socket takes more) or closed (seen by the read)
      c.to_relay.erase(0, static_cast<std::size_t>(n));
    }
  }

  void read_relay(Conn& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.relay_fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.outgoing.append(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The broker closed its side: the client's connection ends with it.
      ::close(c.relay_fd);
      c.relay_fd = -1;
      flush(c);
      close_conn(c);
      return;
    }
    flush(c);
  }

  void close_conn(Conn& c) {
    std::uint8_t buf[NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE];
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    auto n = ngtcp2_conn_write_connection_close(c.conn, nullptr, &pi, buf, sizeof buf, &cc, now_ts());
    if (n > 0)
      (void)::sendto(udp, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&c.remote), c.remote_len);
    c.closed = true;
  }
};

QuicTestBroker::QuicTestBroker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicTestBroker::~QuicTestBroker() = default;

Result<std::unique_ptr<QuicTestBroker>> QuicTestBroker::start(QuicBrokerOptions options) {
  auto impl = std::make_unique<Impl>();
  if (options.ca) {
    impl->ca = *options.ca;
  } else {
    impl->ca = ZV_TRY(TestCa::create());
  }
  impl->options = std::move(options);
  ZV_TRY(impl->setup());
  return std::unique_ptr<QuicTestBroker>(new QuicTestBroker(std::move(impl)));
}

std::uint16_t QuicTestBroker::port() const {
  return impl_->port;
}
std::string QuicTestBroker::url() const {
  return fmt::format("quic://127.0.0.1:{}", impl_->port);
}
const TestCa& QuicTestBroker::ca() const {
  return impl_->ca;
}
fs::path QuicTestBroker::ca_cert_path() const {
  return impl_->tmp.path() / "ca.crt";
}
fs::path QuicTestBroker::client_cert_path() const {
  return impl_->tmp.path() / "client.crt";
}
fs::path QuicTestBroker::client_key_path() const {
  return impl_->tmp.path() / "client.key";
}

std::vector<ReceivedPacket> QuicTestBroker::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}
std::size_t QuicTestBroker::datagrams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->datagrams;
}
std::size_t QuicTestBroker::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

Status QuicTestBroker::send_publish(std::string topic, std::string payload, zorvik_core::mqtt::QoS qos,
                                    std::uint16_t packet_id) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->tasks.push_back(
        [impl = impl_.get(), topic = std::move(topic), payload = std::move(payload), qos, packet_id] {
          if (!impl->newest) return;
          mqtt::Publish p;
          p.topic = topic;
          p.payload = payload;
          p.qos = qos;
          p.packet_id = packet_id;
          impl->write(*impl->newest, p);
          impl->flush(*impl->newest);
        });
  }
  impl_->poke();
  return {};
}

}  // namespace zorvik::testing
