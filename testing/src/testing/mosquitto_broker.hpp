#pragma once
// A real mosquitto broker on loopback, configured per test: plain TCP, TLS and
// WebSocket listeners, certificates from a test CA, an optional ACL file, and
// its log in a file the test can read.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "testing/env.hpp"
#include "testing/test_pki.hpp"

namespace zorvik::testing {

enum class MqttListenerKind { tcp, tls, websockets, websockets_tls };

struct MqttListenerSpec {
  MqttListenerKind kind = MqttListenerKind::tcp;
  // TLS kinds only: clients must present a certificate from the broker's CA,
  bool require_certificate = false;
  // and its common name becomes the client's user name (for ACL "user" lines).
  bool use_identity_as_username = false;
};

struct BrokerOptions {
  std::vector<MqttListenerSpec> listeners{{}};
  bool allow_anonymous = true;
  std::optional<std::string> acl{};         // contents of the ACL file, none by default
  std::vector<std::string> extra_config{};  // further global lines (plugins and their options)
  bool verbose = true;                      // log every message type (CONNECT, SUBSCRIBE, DISCONNECT, ...)
  // Keeps sessions, subscriptions and queued messages across stop and start
  // (written to the broker's folder on stop).
  bool persistence = false;
  // Signs the broker's server certificate and the client certificate; a fresh
  // root is made when none is given.
  std::optional<TestCa> ca{};
  std::string client_common_name = "zorvik-test-client";
  // The client certificate's Subject serialNumber and O: the platform device
  // id and organisation id an agent using it reads from its certificate.
  std::string client_serial_number = "7d1f5c2e-0b6a-4c1e-9f3a-2d8e4b6c0a11";
  std::string client_organization = "zorvik-test-org";
  std::chrono::milliseconds start_timeout{15000};
};

struct MqttListener {
  MqttListenerSpec spec;
  uint16_t port = 0;
  // mqtt://127.0.0.1:P, mqtts://127.0.0.1:P, ws://127.0.0.1:P/mqtt, wss://127.0.0.1:P/mqtt
  std::string url;
};

// The broker is killed if the thread that started it exits, so start it from
// the test's own thread, not from a short-lived helper thread.
class MosquittoBroker {
 public:
  static constexpr const char* program = "/usr/sbin/mosquitto";

  // Writes the configuration and certificates and starts the broker.
  static Result<std::unique_ptr<MosquittoBroker>> start(BrokerOptions options = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Stops with SIGTERM and waits for the exit (SIGKILL after a grace period).
  Status stop();
  // Starts again on the same ports after stop(); returns once every port accepts.
  Status start_again();
  Status restart();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::vector<MqttListener>& listeners() const { return listeners_; }
  // Port and URL of the first listener of a kind; 0 and "" when there is none.
  uint16_t port(MqttListenerKind kind = MqttListenerKind::tcp) const;
  std::string url(MqttListenerKind kind = MqttListenerKind::tcp) const;

  const TestCa& ca() const { return ca_; }
  fs::path ca_cert_path() const { return dir_ / "ca.crt"; }  // the CA bundle clients trust
  fs::path server_cert_path() const { return dir_ / "server-chain.crt"; }
  fs::path client_cert_path() const { return dir_ / "client.crt"; }
  fs::path client_key_path() const { return dir_ / "client.key"; }
  const std::string& client_common_name() const { return options_.client_common_name; }
  fs::path config_path() const { return dir_ / "mosquitto.conf"; }
  fs::path log_path() const { return dir_ / "mosquitto.log"; }
  const fs::path& dir() const { return dir_; }

  // Publishes `payload` byte for byte (NULs included) at QoS 1 on the first
  // plain listener, as another client would (mosquitto_pub), and returns once
  // the broker has acknowledged it.
  struct Publish {
    bool retain = false;
    std::string client_id{};  // mosquitto_pub's own when empty
  };
  Status publish(std::string_view topic, std::string_view payload, const Publish& how) const;
  Status publish(std::string_view topic, std::string_view payload) const { return publish(topic, payload, Publish{}); }

  // Everything the broker has logged since it was first started (restarts append).
  std::string log() const;
  // Waits until `needle` appears in the log at or after byte `from`.
  bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    size_t from = 0) const;

 private:
  MosquittoBroker(BrokerOptions options, TestCa ca);
  Status write_files();
  Status write_config();
  Status spawn_and_wait();

  BrokerOptions options_;
  TestCa ca_;
  TempDir tmp_;
  fs::path dir_;
  std::vector<MqttListener> listeners_;
  uint16_t helper_port_ = 0;  // see write_config
  pid_t pid_ = -1;
};

}  // namespace zorvik::testing
