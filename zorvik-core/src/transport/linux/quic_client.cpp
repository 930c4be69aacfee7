// The QUIC client on Linux: ngtcp2 with its GnuTLS crypto back-end, loaded
// on first use (quic_libs.hpp). One UDP socket, one connection, one
// bidirectional stream, all driven by the thread that calls run_until.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "keystore/key_store.hpp"
#include "transport/linux/quic_libs.hpp"
#include "transport/linux/quic_send_buffer.hpp"
#include "transport/quic_client.hpp"

namespace zorvik_core::transport {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
using Clock = std::chrono::steady_clock;

namespace {

using quic_linux::QuicLibs;

constexpr std::size_t kMaxDatagram = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Flow-control windows offered to the broker; widened again as bytes are taken.
constexpr std::uint64_t kStreamWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;

ngtcp2_tstamp to_ts(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Clock::time_point from_ts(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(ts)));
}

bool numeric_host(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A file descriptor closed with its owner.
// Signs the TLS handshake with a key that a key store holds.
struct KeySigner {
  const QuicLibs* libs;
  std::shared_ptr<keystore::KeyHandle> key;
};

bool supported_by(keystore::KeyAlgorithm a, gnutls_sign_algorithm_t s) {
  if (a == keystore::KeyAlgorithm::ecdsa_p256)
    return s == GNUTLS_SIGN_ECDSA_SECP256R1_SHA256 || s == GNUTLS_SIGN_ECDSA_SHA256;
  return s == GNUTLS_SIGN_RSA_SHA256;
}

int put_signature(const KeySigner& s, const keystore::Bytes& bytes, gnutls_datum_t* out) {
  out->data = static_cast<unsigned char*>((*s.libs->malloc)(bytes.size()));
  if (!out->data) return GNUTLS_E_MEMORY_ERROR;
  std::memcpy(out->data, bytes.data(), bytes.size());
  out->size = static_cast<unsigned>(bytes.size());
  return 0;
}

int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned, const gnutls_datum_t* data,
              gnutls_datum_t* signature) {
  auto& s = *static_cast<KeySigner*>(userdata);
  if (!supported_by(s.key->algorithm(), algo)) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  auto signed_bytes = s.key->sign(keystore::ByteView(data->data, data->size));
  if (!signed_bytes) return GNUTLS_E_PK_SIGN_FAILED;
  return put_signature(s, *signed_bytes, signature);
}

int sign_hash(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned, const gnutls_datum_t* hash,
              gnutls_datum_t* signature) {
  auto& s = *static_cast<KeySigner*>(userdata);
  if (!supported_by(s.key->algorithm(), algo) || hash->size != 32) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  auto signed_bytes = s.key->sign_digest(keystore::ByteView(hash->data, hash->size));
  if (!signed_bytes) return GNUTLS_E_PK_SIGN_FAILED;
  return put_signature(s, *signed_bytes, signature);
}

int key_info(gnutls_privkey_t, unsigned flags, void* userdata) {
  auto& s = *static_cast<KeySigner*>(userdata);
  bool ec = s.key->algorithm() == keystore::KeyAlgorithm::ecdsa_p256;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return ec ? GNUTLS_PK_ECDSA : GNUTLS_PK_RSA;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return ec ? 256 : 2048;
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
    return supported_by(s.key->algorithm(), static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags))) ? 1
                                                                                                                    : 0;
  return -1;
}

class NgConnection final : public QuicConnection {
 public:
  explicit NgConnection(const QuicLibs& libs) : L(libs) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<NgConnection*>(ref->user_data)->conn_; };
    ref_.user_data = this;
  }

  ~NgConnection() override {
    if (conn_) L.conn_del(conn_);
    if (session_) L.deinit(session_);
    if (cred_) L.certificate_free_credentials(cred_);
  }

  Status dial(QuicDialRequest& req) {
    host_port_ = fmt::format("{}:{}", req.host, req.port);
    if (auto s = open_endpoint(req); !s) return fail(std::move(s.error()).context("create quic endpoint"));
    if (auto s = connect_socket(req); !s) return fail(std::move(s.error()).context("quic connect " + host_port_));
    if (auto s = start_tls(req); !s) return fail(std::move(s.error()).context("quic connect " + host_port_));
    if (auto s = start_connection(); !s) return fail(std::move(s.error()).context("quic connect " + host_port_));
    auto done = pump(req.deadline, [&] { return handshake_done_; });
    if (!done) return fail(std::move(done.error()).context("quic dial " + host_port_));
    if (!*done) return fail(Error("handshake not finished", quic_dial_timeout_code()));
    if (int rv = L.conn_open_bidi_stream(conn_, &stream_id_, nullptr); rv != 0)
      return fail(Error(L.ng_strerror(rv)).context("open quic bidirectional stream"));
    return {};
  }

  Status run_until(Clock::time_point deadline) override {
    auto ready = pump(deadline, [&] { return !received_.empty() || fin_; });
    if (!ready) return std::unexpected(ready.error());
    return {};
  }

  bool read(std::string& out) override {
    if (out.empty())
      out.swap(received_);
    else
      out.append(received_);
    received_.clear();
    return fin_;
  }

  Status write(std::string_view bytes) override {
    if (failed_) return std::unexpected(*failed_);
    outgoing_.append(bytes);
    return flush();
  }

  std::function<void()> waker() override {
    return [wake = wake_] {
      std::uint64_t one = 1;
      (void)!::write(wake->get(), &one, sizeof one);
    };
  }

  void close(std::uint64_t app_error, std::string_view reason) override {
    if (!conn_ || failed_) return;
    (void)flush();
    if (L.conn_in_closing_period(conn_) || L.conn_in_draining_period(conn_)) return;
    ngtcp2_connection_close_error ccerr{};
    L.ccerr_set_application_error(&ccerr, app_error, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                  reason.size());
    std::uint8_t buf[kMaxDatagram];
    ngtcp2_pkt_info pi{};
    auto n = L.conn_write_connection_close_versioned(conn_, nullptr, NGTCP2_PKT_INFO_VERSION, &pi, buf, sizeof buf,
                                                     &ccerr, to_ts(Clock::now()));
    if (n > 0) (void)::send(sock_.get(), buf, static_cast<std::size_t>(n), 0);
  }

 private:
  Status open_endpoint(const QuicDialRequest&) {
    sock_.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock_.valid()) return fail(Error::from_code("socket", std::error_code(errno, std::system_category())));
    int off = 0;
    (void)::setsockopt(sock_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      return fail(Error::from_code("bind [::]:0", std::error_code(errno, std::system_category())));
    wake_ = std::make_shared<zorvik::UniqueFd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake_->get() < 0) return fail(Error::from_code("eventfd", std::error_code(errno, std::system_category())));
    return {};
  }

  Status connect_socket(const QuicDialRequest& req) {
    // The endpoint is an IPv6 socket: an IPv4 broker is reached through its mapped address.
    sockaddr_in6 remote{};
    if (req.address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(req.address);
      remote.sin6_family = AF_INET6;
      remote.sin6_port = v4.sin_port;
      remote.sin6_addr.s6_addr[10] = 0xff;
      remote.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&remote.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    } else {
      remote = reinterpret_cast<const sockaddr_in6&>(req.address);
    }
    std::memcpy(&remote_, &remote, sizeof remote);
    remote_len_ = sizeof remote;
    if (::connect(sock_.get(), reinterpret_cast<sockaddr*>(&remote_), remote_len_) != 0)
      return fail(Error::from_code("connect", std::error_code(errno, std::system_category())));
    local_len_ = sizeof local_;
    if (::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&local_), &local_len_) != 0)
      return fail(Error::from_code("getsockname", std::error_code(errno, std::system_category())));
    return {};
  }

  Status tls_fail(const char* what, int rv) { return fail(std::string(what) + ": " + L.strerror(rv)); }

  Status start_tls(QuicDialRequest& req) {
    auto& tls = req.tls;
    if (int rv = L.certificate_allocate_credentials(&cred_); rv < 0) return tls_fail("TLS credentials", rv);
    for (const auto& der : tls.trust_anchors_der) {
      gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                       static_cast<unsigned>(der.size())};
      // A certificate GnuTLS cannot take as a trust anchor is left out.
      (void)L.certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_DER);
    }
    if (!tls.client_chain_der.empty()) ZV_TRY(use_client_identity(tls));

    if (int rv = L.init(&session_, GNUTLS_CLIENT); rv < 0) return tls_fail("TLS session", rv);
    if (int rv = L.priority_set_direct(
            session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:%DISABLE_TLS13_COMPAT_MODE", nullptr);
        rv < 0)
      return tls_fail("configure TLS protocol versions", rv);
    if (L.crypto_configure_client_session(session_) != 0) return fail("configure the TLS session for QUIC");
    L.session_set_ptr(session_, &ref_);
    if (int rv = L.credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_); rv < 0)
      return tls_fail("TLS credentials", rv);
    std::vector<gnutls_datum_t> alpn;
    for (const auto& p : tls.alpn)
      alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    if (!alpn.empty()) {
      if (int rv =
              L.alpn_set_protocols(session_, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY);
          rv < 0)
        return tls_fail("TLS application protocols", rv);
    }
    std::string name = req.host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (!numeric_host(name)) {
      if (int rv = L.server_name_set(session_, GNUTLS_NAME_DNS, name.data(), name.size()); rv < 0)
        return tls_fail("TLS server name", rv);
    }
    verify_name_ = name;
    L.session_set_verify_cert(session_, verify_name_.c_str(), 0);
    return {};
  }

  Status use_client_identity(QuicTlsConfig& tls) {
    std::vector<gnutls_pcert_st> chain(tls.client_chain_der.size());
    std::size_t imported = 0;
    auto release = [&] {
      for (std::size_t i = 0; i < imported; ++i) L.pcert_deinit(&chain[i]);
    };
    for (const auto& der : tls.client_chain_der) {
      gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                       static_cast<unsigned>(der.size())};
      if (int rv = L.pcert_import_x509_raw(&chain[imported], &d, GNUTLS_X509_FMT_DER, 0); rv < 0) {
        release();
        return tls_fail("client certificate", rv);
      }
      ++imported;
    }
    gnutls_privkey_t key = nullptr;
    if (int rv = L.privkey_init(&key); rv < 0) {
      release();
      return tls_fail("client key", rv);
    }
    int rv;
    if (tls.client_key) {
      signer_ = std::make_unique<KeySigner>(KeySigner{&L, tls.client_key});
      rv = L.privkey_import_ext4(key, signer_.get(), sign_data, sign_hash, nullptr, nullptr, key_info, 0);
    } else {
      gnutls_datum_t d{reinterpret_cast<unsigned char*>(tls.client_key_pem.data()),
                       static_cast<unsigned>(tls.client_key_pem.size())};
      rv = L.privkey_import_x509_raw(key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0);
    }
    if (rv < 0) {
      L.privkey_deinit(key);
      release();
      return tls_fail("client key", rv);
    }
    // On success the credentials own the certificates and the key.
    rv = L.certificate_set_key(cred_, nullptr, 0, chain.data(), static_cast<int>(chain.size()), key);
    if (rv < 0) {
      L.privkey_deinit(key);
      release();
      return tls_fail("client auth TLS config", rv);
    }
    return {};
  }

  Status start_connection() {
    ngtcp2_callbacks cb{};
    cb.client_initial = L.crypto_client_initial_cb;
    cb.recv_crypto_data = L.crypto_recv_crypto_data_cb;
    cb.encrypt = L.crypto_encrypt_cb;
    cb.decrypt = L.crypto_decrypt_cb;
    cb.hp_mask = L.crypto_hp_mask_cb;
    cb.recv_retry = L.crypto_recv_retry_cb;
    cb.update_key = L.crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = L.crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = L.crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = L.crypto_get_path_challenge_data_cb;
    cb.version_negotiation = L.crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
      auto* self = static_cast<NgConnection*>(ctx->native_handle);
      (void)self->L.rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                                  void* user) -> int {
      auto* self = static_cast<NgConnection*>(user);
      if (self->L.rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      cid->datalen = len;
      if (self->L.rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) -> int {
      static_cast<NgConnection*>(user)->handshake_done_ = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* user, void*) -> int {
      auto* self = static_cast<NgConnection*>(user);
      if (stream_id != self->stream_id_) return 0;
      self->received_.append(reinterpret_cast<const char*>(data), len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->fin_ = true;
      // The bytes are taken into the session's buffer at once: the window moves on.
      self->L.conn_extend_max_stream_offset(conn, stream_id, len);
      self->L.conn_extend_max_offset(conn, len);
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len,
                                     void* user, void*) -> int {
      auto* self = static_cast<NgConnection*>(user);
      if (stream_id == self->stream_id_) self->outgoing_.acknowledged(offset + len);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user,
                         void*) -> int {
      auto* self = static_cast<NgConnection*>(user);
      if (stream_id == self->stream_id_ && !self->failed_)
        self->failed_ = Error(fmt::format("the broker reset the stream (code {})", code));
      return 0;
    };

    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
    scid.datalen = 16;
    if (L.rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
        L.rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0)
      return fail("random connection ids");

    ngtcp2_settings settings;
    L.settings_default_versioned(NGTCP2_SETTINGS_VERSION, &settings);
    settings.initial_ts = to_ts(Clock::now());
    settings.rand_ctx.native_handle = this;
    ngtcp2_transport_params params;
    L.transport_params_default_versioned(NGTCP2_TRANSPORT_PARAMS_VERSION, &params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_data = kConnectionWindow;

    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                     {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                     nullptr};
    int rv = L.conn_client_new_versioned(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, NGTCP2_CALLBACKS_VERSION,
                                         &cb, NGTCP2_SETTINGS_VERSION, &settings, NGTCP2_TRANSPORT_PARAMS_VERSION,
                                         &params, nullptr, this);
    if (rv != 0) return fail(L.ng_strerror(rv));
    L.conn_set_tls_native_handle(conn_, session_);
    return {};
  }

  // Runs the connection until `done` holds (true), the deadline passes
  // (false), a wake-up arrives (false) or the connection fails.
  template <class Done>
  Result<bool> pump(Clock::time_point deadline, Done done) {
    if (failed_) return std::unexpected(*failed_);
    ZV_TRY(flush());
    for (;;) {
      if (done()) return true;
      auto now = Clock::now();
      if (now >= deadline) return false;
      auto until = deadline;
      auto expiry = L.conn_get_expiry(conn_);
      if (expiry != UINT64_MAX) until = std::min(until, from_ts(expiry));
      auto wait = std::max(until - now, Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_->get(), POLLIN, 0}};
      int n = ::ppoll(fds, 2, &ts, nullptr);
      if (n < 0 && errno != EINTR)
        return keep_failure(Error::from_code("poll", std::error_code(errno, std::system_category())));
      if (n > 0 && (fds[0].revents & (POLLIN | POLLERR))) ZV_TRY(receive());
      if (Clock::now() >= from_ts(L.conn_get_expiry(conn_))) {
        int rv = L.conn_handle_expiry(conn_, to_ts(Clock::now()));
        if (rv != 0)
          return keep_failure(Error(rv == NGTCP2_ERR_IDLE_CLOSE ? "the quic connection went idle" : L.ng_strerror(rv)));
      }
      ZV_TRY(flush());
      if (n > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count;
        (void)!::read(wake_->get(), &count, sizeof count);
        return done();
      }
    }
  }

  std::unexpected<Error> keep_failure(Error e) {
    failed_ = e;
    return std::unexpected(std::move(e));
  }

  Status receive() {
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        if (errno == EINTR) continue;
        return keep_failure(Error::from_code("receive", std::error_code(errno, std::system_category())));
      }
      ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                       {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                       nullptr};
      ngtcp2_pkt_info pi{};
      int rv = L.conn_read_pkt_versioned(conn_, &path, NGTCP2_PKT_INFO_VERSION, &pi, buf, static_cast<std::size_t>(n),
                                         to_ts(Clock::now()));
      if (rv == 0) continue;
      if (failed_) return std::unexpected(*failed_);
      return keep_failure(read_failure(rv));
    }
  }

  Error read_failure(int rv) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error cc{};
      L.conn_get_connection_close_error(conn_, &cc);
      std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      return Error(fmt::format("the broker closed the quic connection (code {}{}{})", cc.error_code,
                               reason.empty() ? "" : ": ", reason));
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      unsigned status = 0;
      if (L.session_get_verify_cert_status(session_) != 0) {
        status = L.session_get_verify_cert_status(session_);
        gnutls_datum_t text{};
        if (L.verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
          std::string t(reinterpret_cast<const char*>(text.data), text.size);
          (*L.free)(text.data);
          return Error("TLS handshake failed").caused_by("certificate verify failed: " + t);
        }
      }
      return Error(fmt::format("TLS handshake failed (alert {})", L.conn_get_tls_alert(conn_)));
    }
    return Error(L.ng_strerror(rv));
  }

  // Writes every packet the connection has to send, with queued stream
  // bytes as far as flow control lets them go.
  Status flush() {
    if (failed_) return std::unexpected(*failed_);
    std::uint8_t buf[kMaxDatagram];
    bool stream_blocked = false;
    for (;;) {
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize taken = -1;
      ngtcp2_vec v[16];
      quic_linux::StreamSendBuffer::Piece pieces[16];
      std::size_t count = 0;
      if (stream_id_ >= 0 && !stream_blocked) count = outgoing_.unsent(pieces, 16);
      for (std::size_t i = 0; i < count; ++i)
        v[i] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(pieces[i].data)), pieces[i].size};
      bool with_stream = count > 0;
      auto n = L.conn_writev_stream_versioned(conn_, nullptr, NGTCP2_PKT_INFO_VERSION, &pi, buf, sizeof buf, &taken,
                                              NGTCP2_WRITE_STREAM_FLAG_NONE, with_stream ? stream_id_ : -1,
                                              with_stream ? v : nullptr, count, to_ts(Clock::now()));
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
          stream_blocked = true;
          continue;
        }
        return keep_failure(Error(L.ng_strerror(static_cast<int>(n))).context("write quic packet"));
      }
      if (taken > 0) outgoing_.taken(static_cast<std::size_t>(taken));
      if (n == 0) break;
      if (::send(sock_.get(), buf, static_cast<std::size_t>(n), 0) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // the socket buffer is full; resent on loss
        if (errno == ECONNREFUSED) continue;                 // reported by the next receive
        return keep_failure(Error::from_code("send", std::error_code(errno, std::system_category())));
      }
    }
    return {};
  }

  const QuicLibs& L;
  zorvik::UniqueFd sock_;
  std::shared_ptr<zorvik::UniqueFd> wake_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  std::string host_port_;
  std::string verify_name_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  std::unique_ptr<KeySigner> signer_;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  bool handshake_done_ = false;
  std::int64_t stream_id_ = -1;
  std::string received_;
  bool fin_ = false;
  quic_linux::StreamSendBuffer outgoing_;
  std::optional<Error> failed_;
};

}  // namespace

Status quic_client_available() {
  auto libs = quic_linux::quic_libs();
  if (!libs) return std::unexpected(libs.error());
  return {};
}

Result<std::unique_ptr<QuicConnection>> dial_quic_stream(QuicDialRequest request) {
  const auto* libs = ZV_TRY(quic_linux::quic_libs());
  auto conn = std::make_unique<NgConnection>(*libs);
  ZV_TRY(conn->dial(request));
  return std::unique_ptr<QuicConnection>(std::move(conn));
}

}  // namespace zorvik_core::transport
