#pragma once
// The transport to the cloud's MQTT 3.1.1 broker over TCP, TLS, WebSocket or
// secure WebSocket, and MQTT over QUIC first when a QUIC broker address is set.
// The session itself runs on a worker thread (mqtt_session.hpp); this object
// holds the settings, the subscriptions and handler lists, and the operations.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/connection.hpp"
#include "transport/mqtt/client.hpp"
#include "transport/mqtt_session.hpp"
#include "transport/transport.hpp"

namespace zorvik_core::keystore {
class KeyHandle;
}

namespace zorvik_core::transport {

struct MqttTransportConfig {
  std::string broker_url;  // TCP/TLS/WebSocket broker, also the QUIC fallback
  std::string client_id;
  std::string username;
  std::string password;
  TlsConnectionConfig tls;
  std::optional<std::string> quic_broker_url;
  std::chrono::nanoseconds keep_alive{};
  bool clean_session = true;
  std::size_t max_payload_bytes = 0;
};

// The client identity named by the TLS settings: read from the files, or a
// certificate whose key a key store holds and signs with.
struct ResolvedClientIdentity {
  bool hardware_backed = false;
  std::string cert_pem;                      // hardware-backed only
  std::shared_ptr<keystore::KeyHandle> key;  // hardware-backed only
};
using ClientIdentityResolver =
    std::function<zorvik::Result<ResolvedClientIdentity>(std::string_view cert_path, std::string_view key_path)>;

// The resolver used when none is set: the device key store's view of the
// certificate and key paths (a missing key file means a key-store key).
ClientIdentityResolver key_store_identity_resolver();

// Broker URL rules.
zorvik::Status validate_mqtt_url(std::string_view url);
bool is_quic_broker_url(std::string_view url);
zorvik::Status validate_quic_url(std::string_view url);
// Success at once for a non-QUIC URL; a QUIC URL needs valid form and some TLS material.
zorvik::Status configure_quic_transport(std::string_view url, const TlsConnectionConfig& tls);

struct TlsPemMaterial {
  std::string ca_pem;                                         // empty when no CA file is set
  std::optional<std::pair<std::string, std::string>> client;  // certificate and key
};
zorvik::Result<TlsPemMaterial> load_tls_pem_material(const TlsConnectionConfig& tls);

// Largest MQTT packet sent or accepted for a payload limit: max(limit, 1 MiB) + 1 KiB.
std::size_t mqtt_max_packet_size(std::size_t max_payload_bytes);

// TLS settings of a TLS or secure WebSocket session.
zorvik::Result<mqtt::TlsOptions> build_secure_transport(const TlsConnectionConfig& tls,
                                                        const ClientIdentityResolver& resolver);
// A TLS client context for a hardware-backed identity: TLS 1.2 and 1.3, the
// given CA bundle as the only trust anchors, the key signing the handshake.
zorvik::Result<mqtt::TlsOptions> hardware_client_config(std::string_view ca_pem,
                                                        const ResolvedClientIdentity& identity);

// The MQTT client options of a session to the broker URL.
zorvik::Result<mqtt::ClientOptions> build_client_options(const MqttTransportConfig& config,
                                                         const ClientIdentityResolver& resolver);

class MqttTransport final : public Transport {
 public:
  static zorvik::Result<MqttTransport> create(std::string_view broker_url, std::string_view client_id,
                                              std::string_view username, std::string_view password,
                                              std::chrono::nanoseconds keep_alive, bool clean_session,
                                              TlsConnectionConfig tls, std::size_t max_payload_bytes);
  // Makes each session try MQTT over QUIC first, for a TLS broker URL with an explicit port.
  zorvik::Result<MqttTransport> quic_first() &&;

  MqttTransport(MqttTransport&&) noexcept;
  MqttTransport& operator=(MqttTransport&&) noexcept;
  ~MqttTransport() override;

  Status connect() override;
  Status close() override;
  // Restarts a running session so the certificate files are read again.
  Status reload_tls() override;
  Status unsubscribe(std::string_view topic) override;
  void on_connect(ConnectHandler handler) override;
  void on_disconnect(DisconnectHandler handler) override;
  bool is_connected() const override;
  Status publish_confirmed(std::string_view topic, std::string_view payload, std::chrono::nanoseconds timeout) override;
  Status publish(std::string_view topic, std::string_view payload) override;
  Status subscribe(std::string_view topic, MessageHandler handler) override;
  void hold_deliveries() override;
  void release_deliveries() override;

  // Stops the session worker; `connect` may start a new one.
  Status shutdown_worker();
  std::optional<LiveClient> live_client() const;

  const MqttTransportConfig& config() const;
  HealthState health() const;

  // Seams for the QUIC session and the identity lookup.
  void set_quic_session_driver(QuicSessionDriver driver);
  void set_client_identity_resolver(ClientIdentityResolver resolver);

 private:
  struct State;
  explicit MqttTransport(std::unique_ptr<State> state);
  void retire();
  std::unique_ptr<State> state_;
};

}  // namespace zorvik_core::transport
