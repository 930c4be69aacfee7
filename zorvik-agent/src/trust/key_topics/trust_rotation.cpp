#include "trust/key_topics/trust_rotation.hpp"

#include <fmt/format.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "enrollment/metadata.hpp"
#include "keystore/certificate.hpp"
#include "trust/bundle/bundle.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"
#include "trust/signing/rotation.hpp"

namespace zorvik_agent::trust::key_topics {

namespace fs = std::filesystem;

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
using zorvik_core::enrollment::OtaTrustSetWire;

namespace {

void failure_line(std::string_view topic_leaf, std::size_t payload_len, const Error& e) {
  zorvik::log::write_bare_line(fmt::format("FAILED ota-key/{} ({} bytes): {}", topic_leaf, payload_len, e.render()));
}

void rejection_line(std::int32_t trust_version, const Error& e) {
  zorvik::log::write_bare_line(
      fmt::format("REJECTED ota-key/rotate for trust_version={}: {}", trust_version, e.render()));
}

// Queues `payload` on the device's `leaf` topic as a non-terminal report.
Status queue_report(outbox::Outbox& outbox, std::string_view device_id, std::string_view leaf,
                    std::string_view payload) {
  auto stamp = outbox.tenant_stamp(device_id);
  ZV_TRY(outbox.outbox_insert(key_topic(device_id, leaf), payload, stamp, std::nullopt, false));
  return {};
}

// The rotation's set signature made through the code-signing chain: a
// release-signer chain to the held anchors, its leaf's signature over the
// rotation digest, and no revoked certificate or key on the path.
Status verify_chain_signed_rotation(std::string_view org_id, const trust::codesign::state::CodesignState& state,
                                    const OtaTrustSetWire& desired) {
  auto bytes = ZV_TRY(trust::signing::trust_set_canonical_bytes(desired));
  auto digest = trust::signing::trust_rotation_context(org_id, desired.trust_version, bytes);
  static const std::vector<std::string> kNoIntermediates;
  const auto& intermediates = state.trust_list ? state.trust_list->intermediates : kNoIntermediates;
  auto verified = ZV_TRY(trust::codesign::chain::verify_vantrel_chain(
      desired.signer_chain, intermediates, state.anchors, state.crls, zorvik::unix_seconds_now(),
      trust::codesign::chain::Role::ReleaseSigner));
  ZV_TRY(trust::codesign::crypto::verify_with_cert(verified.leaf, digest, desired.set_signature));
  ZV_TRY(trust::codesign::chain::check_revoked(trust::codesign::chain::signer_fingerprints(verified.path), "",
                                               state.revocations));
  return {};
}

// The rejections of a bundle in the debug form of the list.
std::string rejections_debug(const std::vector<trust::bundle::Rejection>& rejected) {
  std::string out = "[";
  for (std::size_t i = 0; i < rejected.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("Rejection {{ label: {}, error: {} }}", zorvik::quoted(rejected[i].label),
                       rejected[i].error.debug());
  }
  return out + "]";
}

}  // namespace

std::string key_topic(std::string_view device_id, std::string_view leaf) {
  return fmt::format("$vantrel/devices/{}/ota-key/{}", zorvik::trim(device_id), leaf);
}

std::string TrustResult::to_json() const {
  zorvik::JsonWriter w;
  w.begin_object();
  w.member("status", status);
  w.member("trust_list_version", trust_list_version);
  w.member("trust_list_sha256", trust_list_sha256);
  if (!item.empty()) w.member("item", item);
  if (!error_code.empty()) w.member("error_code", error_code);
  if (!inner_code.empty()) w.member("inner_code", inner_code);
  if (!error.empty()) w.member("error", error);
  w.end_object();
  return w.take();
}

// ---- the handler -------------------------------------------------------

struct OtaTrustRotationHandler::Shared {
  std::string device_id;
  std::shared_ptr<TrustStore> trust_store;
  std::shared_ptr<outbox::Outbox> outbox;
  std::size_t max_payload_bytes;

  void on_rotate(std::string_view payload) const;
  void on_trust(std::string_view payload) const;
  Status report(const TrustResult& result) const {
    return queue_report(*outbox, device_id, "trust-result", result.to_json());
  }
};

void OtaTrustRotationHandler::Shared::on_rotate(std::string_view payload) const {
  auto failed = [&](const Error& e) { failure_line("rotate", payload.size(), e); };
  if (auto bounded = zorvik::check_json_bounds(payload, max_payload_bytes); !bounded)
    return failed(std::move(bounded.error()).context("parse ota-key rotate payload"));
  auto desired = zorvik_core::enrollment::trust_set_from_json(payload);
  if (!desired) return failed(std::move(desired.error()).context("parse ota-key rotate payload"));
  auto current = trust_store->load_trust_set();
  if (!current) return failed(current.error());

  // A device holds its first set only from the enrolment metadata: every
  // rotation, on any device, must verify against what is held.
  auto rejected = [&](const Error& e) { rejection_line(desired->trust_version, e); };
  if (!current->org_id || zorvik::trim(*current->org_id).empty()) {
    return rejected(Error("no org_id recorded on device \u2014 cannot verify trust rotation signature"));
  }
  const std::string& org_id = *current->org_id;
  bool chain_authenticated = false;
  if (!current->codesign) {
    if (auto ok = trust::signing::verify_trust_rotation_signature(org_id, *current, *desired, zorvik::now()); !ok) {
      return rejected(ok.error());
    }
  } else {
    if (auto ok = verify_chain_signed_rotation(org_id, *current->codesign, *desired); !ok) {
      return rejected(ok.error());
    }
    chain_authenticated = true;
  }

  if (auto applied =
          trust_store->apply_trust_set_authenticated(*desired, chain_authenticated, trust::signing::trust_set_checks());
      !applied) {
    return failed(applied.error());
  }
  zorvik::JsonWriter reply;
  reply.begin_object().member("trust_version", desired->trust_version).end_object();
  (void)queue_report(*outbox, device_id, "rotated", reply.text());
}

void OtaTrustRotationHandler::Shared::on_trust(std::string_view payload) const {
  auto failed = [&](const Error& e) { failure_line("trust", payload.size(), e); };
  if (auto bounded = zorvik::check_json_bounds(payload, std::max(max_payload_bytes, kMaxTrustBundleBytes)); !bounded)
    return failed(std::move(bounded.error()).context("parse ota-key trust payload"));
  trust::bundle::BundleOutcome outcome;
  if (auto bundle = trust::codesign::wire::TrustBundle::from_json(payload); bundle) {
    auto applied = trust::bundle::apply_trust_bundle(*trust_store, *bundle, zorvik::unix_seconds_now());
    if (!applied) return failed(applied.error());
    outcome = std::move(*applied);
  } else {
    auto state = trust_store->load_codesign_state();
    if (!state) return failed(state.error());
    auto verdict = trust::codesign::codesign_error_of(bundle.error());
    outcome.rejected.push_back({"bundle",
                                {trust::codesign::Code::TrustListRejected, trust::codesign::Code::Malformed,
                                 verdict ? verdict->detail : bundle.error().render()}});
    outcome.effective_version = *state && (*state)->trust_list ? (*state)->trust_list->trust_list_version : 0;
  }
  auto digest = trust_store->effective_trust_list_sha256();
  if (!digest) return failed(digest.error());

  if (outcome.rejected.empty()) {
    if (auto sent = report({"applied", outcome.effective_version, *digest, "", "", "", ""}); !sent) {
      failed(sent.error());
    }
    return;
  }
  for (const auto& r : outcome.rejected) {
    TrustResult result{"rejected",
                       outcome.effective_version,
                       *digest,
                       r.label,
                       std::string(trust::codesign::as_str(r.error.code)),
                       r.error.inner ? std::string(trust::codesign::as_str(*r.error.inner)) : std::string(),
                       r.error.detail};
    if (auto sent = report(result); !sent) return failed(sent.error());
  }
}

OtaTrustRotationHandler::OtaTrustRotationHandler(std::string device_id, std::shared_ptr<TrustStore> trust_store,
                                                 std::shared_ptr<outbox::Outbox> outbox,
                                                 std::shared_ptr<zorvik_core::transport::Transport> transport,
                                                 std::size_t max_payload_bytes)
    : shared_(std::make_shared<Shared>(
          Shared{std::move(device_id), std::move(trust_store), std::move(outbox), max_payload_bytes})),
      transport_(std::move(transport)) {}

std::string OtaTrustRotationHandler::rotate_topic() const {
  return key_topic(shared_->device_id, "rotate");
}
std::string OtaTrustRotationHandler::trust_topic() const {
  return key_topic(shared_->device_id, "trust");
}

Status OtaTrustRotationHandler::start() {
  using zorvik_core::transport::make_message_handler;
  // The handlers keep the shared part alive for messages still in flight
  // when the handler object goes away; it does not hold the transport, so a
  // subscription never keeps its own transport alive.
  ZV_TRY(transport_->subscribe(
      rotate_topic(),
      make_message_handler([s = shared_](std::string_view, std::string_view payload) { s->on_rotate(payload); })));
  ZV_TRY(transport_->subscribe(
      trust_topic(),
      make_message_handler([s = shared_](std::string_view, std::string_view payload) { s->on_trust(payload); })));
  return {};
}

Status OtaTrustRotationHandler::stop() {
  ZV_TRY(transport_->unsubscribe(rotate_topic()));
  ZV_TRY(transport_->unsubscribe(trust_topic()));
  return {};
}

Status OtaTrustRotationHandler::report_trust_result(const TrustResult& result) const {
  return shared_->report(result);
}

// ---- the device certificate --------------------------------------------

Result<std::string> read_cert(const fs::path& cert_dir, const std::optional<fs::path>& preferred_cert,
                              const CertParser& parse) {
  std::vector<fs::path> candidates;
  if (preferred_cert && !preferred_cert->empty()) candidates.push_back(*preferred_cert);
  candidates.push_back(cert_dir / "device.crt");
  std::optional<Error> last;
  for (const auto& path : candidates) {
    auto bytes = zorvik::read_file(path);
    if (!bytes) {
      last = std::move(bytes.error()).context("read " + path.string());
      continue;
    }
    auto value = parse(*bytes);
    if (value) return value;
    last = std::move(value.error()).context("parse " + path.string());
  }
  if (!last) return fail("no device certificate to read");
  return std::unexpected(std::move(*last));
}

Result<std::string> parse_cert_subject_oid(std::string_view pem, std::string_view oid, std::string_view name) {
  auto cert = ZV_TRY(zorvik_core::keystore::first_certificate(pem));
  auto missing = [&] { return fail(fmt::format("device certificate missing Subject {}", name)); };
  int nid = OBJ_txt2nid(std::string(oid).c_str());
  if (nid == NID_undef) return missing();
  auto text = trust::codesign::chain::subject_attribute(cert.get(), nid);
  if (!text || zorvik::trim(*text).empty()) return missing();
  return std::string(zorvik::trim(*text));
}

Result<std::string> parse_cert_serial_number(std::string_view pem) {
  return parse_cert_subject_oid(pem, "2.5.4.5", "serialNumber");
}

Result<std::string> parse_cert_org_id(std::string_view pem) {
  return parse_cert_subject_oid(pem, "2.5.4.10", "O");
}

Result<std::string> platform_device_id_from_cert(const fs::path& cert_dir,
                                                 const std::optional<fs::path>& preferred_cert) {
  return zorvik::with_context(read_cert(cert_dir, preferred_cert, parse_cert_serial_number),
                              "resolve platform device UUID from certificate Subject serialNumber (required for "
                              "$vantrel/devices/{id}/\u2026 topics)");
}

Result<std::string> org_id_from_cert(const fs::path& cert_dir, const std::optional<fs::path>& preferred_cert) {
  return zorvik::with_context(read_cert(cert_dir, preferred_cert, parse_cert_org_id),
                              "resolve org UUID from certificate Subject O=");
}

// ---- the enrolment metadata ----------------------------------------------

Status seed_trust_from_metadata(TrustStore& store, const fs::path& metadata_path) {
  std::error_code ec;
  if (!fs::exists(fs::status(metadata_path, ec)) || ec) return {};
  auto metadata = ZV_TRY(zorvik_core::enrollment::load_metadata(metadata_path));
  const auto checks = trust::signing::trust_set_checks();

  if (metadata.ota_trust_set) {
    ZV_TRY(store.seed_trust_set_if_empty(*metadata.ota_trust_set, metadata.org_id, checks));
  } else if (metadata.org_id) {
    ZV_TRY(store.set_trust_org_id(*metadata.org_id));
  }

  auto read_anchors = [&](const std::string& text) -> Result<trust::codesign::wire::AnchorState> {
    auto node = ZV_TRY(zorvik::parse_json_node(text));
    return trust::codesign::wire::AnchorState::read(node);
  };
  if (!ZV_TRY(store.codesign_anchors()) && metadata.trust_anchors) {
    auto anchors = ZV_TRY_CTX(read_anchors(*metadata.trust_anchors), "parse enrollment trust_anchors");
    ZV_TRY(trust::codesign::wire::AnchorState::validate(anchors));
    ZV_TRY(store.set_codesign_anchors(anchors));
  }

  if (!metadata.trust_bundle) return {};
  auto canonical = ZV_TRY_CTX(zorvik::canonical_json_document(*metadata.trust_bundle), "parse enrollment trust_bundle");
  const std::string digest = zorvik::sha256_hex(canonical.text);
  if (ZV_TRY(store.enrollment_bundle_applied(digest))) return {};
  if (auto stored = ZV_TRY(store.codesign_anchors()); stored && metadata.trust_anchors) {
    auto offered = ZV_TRY(read_anchors(*metadata.trust_anchors));
    // Anchors older than the held ones: the bundle that came with them is stale.
    if (offered.root_sequence < stored->root_sequence || offered.recovery_sequence < stored->recovery_sequence) {
      return store.mark_enrollment_bundle_applied(digest);
    }
  }
  auto bundle = ZV_TRY_CTX(trust::codesign::wire::TrustBundle::from_json(*metadata.trust_bundle),
                           "parse enrollment trust_bundle");
  auto outcome = ZV_TRY(trust::bundle::apply_trust_bundle(store, bundle, zorvik::unix_seconds_now()));
  if (!outcome.rejected.empty()) {
    return fail("enrollment trust bundle rejected: " + rejections_debug(outcome.rejected));
  }
  if (!ZV_TRY(store.codesign_anchors())) return fail("enrollment trust bundle has no anchors");
  return store.mark_enrollment_bundle_applied(digest);
}

}  // namespace zorvik_agent::trust::key_topics
