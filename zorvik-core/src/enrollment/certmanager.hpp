#pragma once
// Keeps the device's TLS client certificate current: a background runner
// checks the certificate at an interval, asks the cloud for a new one through
// the broker when it nears its end (or when the cloud prompts), installs a
// verified answer, reloads the transport's TLS identity and opens or closes
// the publish gate as the certificate is valid or expired.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/connection.hpp"
#include "keystore/device.hpp"
#include "transport/transport.hpp"

namespace zorvik_core::certmanager {

struct CertManagerConfig {
  std::filesystem::path cert_dir;
  std::string device_id;
  std::string platform_device_id;
  Duration check_interval = std::chrono::seconds(21600);
  Duration renew_timeout = std::chrono::seconds(60);
  int64_t renew_window_days = 30;
  // CA files a renewed chain must lead to (the TLS CA and the folder's bundles).
  std::vector<std::filesystem::path> trust_files;
};

struct RenewPromptPayload {
  std::string action;
  std::string cert_id;
  std::string not_after;  // also read as `expires_at`
};

struct RenewedResponse {
  std::string cert_id;
  std::string serial;
  std::string pem_cert_chain;
  std::string not_after;
};

// Lenient readers: absent members read as empty text, unknown ones are ignored.
zorvik::Result<RenewPromptPayload> parse_renew_prompt(std::string_view payload);
zorvik::Result<RenewedResponse> parse_renewed_response(std::string_view payload);

std::string renew_prompt_topic(std::string_view platform_device_id);
std::string renew_topic(std::string_view platform_device_id);
std::string renewed_topic(std::string_view platform_device_id);

// A one-slot mailbox for the answer of the attempt that is waiting; answers
// that arrive while no attempt waits, or after the slot is full, are dropped.
class RenewalWaiter {
 public:
  RenewalWaiter();
  void arm();
  void disarm();
  // True when the answer was taken.
  bool offer(RenewedResponse answer);
  // Waits for the answer and disarms; none on timeout, once cancelled or
  // once `stop` is requested.
  std::optional<RenewedResponse> wait(Duration timeout, std::stop_token stop = {});
  // Ends a wait in progress and every later one: the manager is stopping.
  void cancel();
  bool cancelled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// True when device.crt can be read and parsed and has reached its notAfter.
bool leaf_expired_at(const CertManagerConfig& config);

// One renewal attempt under `renewal_lock`. Nothing is due unless `force`,
// ZORVIK_CERT_RENEW_FORCE or the renewal window says so. A stop request ends
// the wait for the answer ("certificate renewal stopped").
zorvik::Status renew_if_needed_impl(const CertManagerConfig& config, transport::Transport& transport,
                                    RenewalWaiter& waiter, std::mutex& renewal_lock, bool force,
                                    std::stop_token stop = {});

// A key the renewal request is signed with.
struct RenewalKey {
  keystore::CsrKeyPair key_pair;
  std::optional<std::string> private_pem;  // for a software key (reused or new)
  keystore::Bytes public_key_der;          // SubjectPublicKeyInfo
};

struct RenewalCsr {
  RenewalKey key;
  std::string csr_pem;
};

zorvik::Result<RenewalCsr> generate_renewal_csr_reusing(std::string_view device_id, std::string_view current_cert_pem,
                                                        std::optional<keystore::DeviceKey> reused);
// A fresh software key of the current certificate's kind (P-256 or RSA-2048).
zorvik::Result<RenewalKey> generate_renewal_key_pair(std::string_view current_cert_pem);
zorvik::Result<std::string> parse_common_name(std::string_view pem);

class CertManager {
 public:
  // None when the device does not renew (renewal off, no device id, no
  // certificate folder, no client certificate and key).
  static std::optional<CertManager> from_connection(const ConnectionConfig& connection,
                                                    const std::filesystem::path& base_dir,
                                                    std::shared_ptr<transport::Transport> transport);
  CertManager(CertManager&&) noexcept = default;
  CertManager& operator=(CertManager&&) noexcept = default;
  ~CertManager();

  const CertManagerConfig& config() const;
  std::shared_ptr<std::atomic<bool>> publish_gate() const;
  // Shares the guarded transport's gate; before start.
  void set_publish_gate(std::shared_ptr<std::atomic<bool>> gate);

  // When the device certificate has expired: closes the gate, logs and hands
  // the operator-facing line to `report`. Returns whether it closed the gate.
  bool pause_publishing_if_expired(const std::function<void(const std::string&)>& report);

  // Subscribes both renewal topics, re-checks after every connect, starts the runner.
  zorvik::Status start();
  zorvik::Status subscribe_renewed();
  // Ends and joins the runner; an attempt in progress finishes first.
  void stop();

  // Asks the runner for an attempt; requests made while one is pending or
  // running fold into one further attempt (forced when any of them was).
  void request_attempt(bool force);
  // Attempts the runner has finished so far.
  uint64_t attempts_finished() const;

  struct Shared;

 private:
  explicit CertManager(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace zorvik_core::certmanager
