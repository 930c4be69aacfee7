#pragma once
// The cloud's two device-addressed topics that change the device's signing
// trust: a role-key rotation (a complete new organisation trust set) and a
// trust bundle (anchors, CRLs, trust lists, revocations). The handler checks
// and stores what arrives and answers through the report outbox. Beside it,
// what the OTA module needs before the handler runs: the platform and
// organisation ids from the device certificate, and the first trust taken
// from the enrolment metadata.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "outbox/outbox.hpp"
#include "transport/transport.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::trust::key_topics {

// "$vantrel/devices/{id}/ota-key/<leaf>" with the device id trimmed.
std::string key_topic(std::string_view device_id, std::string_view leaf);

// One answer on the trust-result topic. Written compact, members in this
// order; `item`, `error_code`, `inner_code` and `error` only when not empty.
struct TrustResult {
  std::string status;  // "applied" or "rejected"
  std::int64_t trust_list_version = 0;
  std::string trust_list_sha256;
  std::string item;
  std::string error_code;
  std::string inner_code;
  std::string error;

  std::string to_json() const;
};

// The most bytes a trust bundle on the trust topic may hold: it carries
// certificate chains and revocation lists, so it may outgrow the payload
// limit of control messages.
inline constexpr std::size_t kMaxTrustBundleBytes = std::size_t{1} << 20;

class OtaTrustRotationHandler {
 public:
  // A rotation longer than `max_payload_bytes` (the security policy's payload
  // limit), a bundle longer than the larger of that and kMaxTrustBundleBytes,
  // and either nested deeper than the JSON depth limit are refused before
  // they are parsed.
  OtaTrustRotationHandler(std::string device_id, std::shared_ptr<TrustStore> trust_store,
                          std::shared_ptr<zorvik_agent::outbox::Outbox> outbox,
                          std::shared_ptr<zorvik_core::transport::Transport> transport,
                          std::size_t max_payload_bytes = 131072);

  // Subscribes the rotate topic, then the trust topic; the first failure is
  // returned (the trust topic is not tried after the rotate topic failed).
  zorvik::Status start();
  // Unsubscribes the rotate topic, then the trust topic; the first failure
  // is returned and ends the stop.
  zorvik::Status stop();

  // Queues one trust result on the trust-result topic.
  zorvik::Status report_trust_result(const TrustResult& result) const;

  std::string rotate_topic() const;
  std::string trust_topic() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // also held by the subscribed handlers
  std::shared_ptr<zorvik_core::transport::Transport> transport_;
};

// Reads the candidate certificates (`preferred_cert` when given and not
// empty, then cert_dir/device.crt) and returns the first value `parse`
// accepts; otherwise the last failure ("read <path>" or "parse <path>" over
// its cause).
using CertParser = std::function<zorvik::Result<std::string>(std::string_view pem)>;
zorvik::Result<std::string> read_cert(const std::filesystem::path& cert_dir,
                                      const std::optional<std::filesystem::path>& preferred_cert,
                                      const CertParser& parse);

// The trimmed text of the first Subject attribute `oid` (dotted form) of the
// first PEM block read as a certificate: a UTF8String, PrintableString,
// NumericString or IA5String holding valid UTF-8 that is not blank; else
// "device certificate missing Subject <name>".
zorvik::Result<std::string> parse_cert_subject_oid(std::string_view pem, std::string_view oid, std::string_view name);
zorvik::Result<std::string> parse_cert_serial_number(std::string_view pem);  // 2.5.4.5
zorvik::Result<std::string> parse_cert_org_id(std::string_view pem);         // 2.5.4.10

// The device certificate's Subject serialNumber: the platform device id.
zorvik::Result<std::string> platform_device_id_from_cert(const std::filesystem::path& cert_dir,
                                                         const std::optional<std::filesystem::path>& preferred_cert);
// The device certificate's Subject O: the organisation id.
zorvik::Result<std::string> org_id_from_cert(const std::filesystem::path& cert_dir,
                                             const std::optional<std::filesystem::path>& preferred_cert);

// Takes the first trust set, organisation id, anchors and trust bundle from
// the enrolment metadata at `metadata_path`; a missing file is no error.
// Run at every start: a set or anchors already held are kept, and a bundle
// is applied once (its digest is recorded).
zorvik::Status seed_trust_from_metadata(TrustStore& store, const std::filesystem::path& metadata_path);

}  // namespace zorvik_agent::trust::key_topics
