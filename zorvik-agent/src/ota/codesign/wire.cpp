#include "ota/codesign/wire.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/json.hpp"

namespace zorvik_agent::ota::codesign {

using zorvik::fail;

zorvik::Status wire::AnchorState::validate(const AnchorState& state) {
  if (state.roots.empty()) return fail("anchors need at least one root");
  auto check = [](const std::string& text) -> zorvik::Status {
    auto der = ZV_TRY(crypto::b64(text));
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      return fail("anchor is not a DER X.509 certificate");
    }
    if (X509_check_ca(cert.get()) == 0) return fail("every anchor must be a CA certificate");
    return {};
  };
  for (const auto& r : state.roots) ZV_TRY(check(r));
  if (!state.recovery.empty()) ZV_TRY(check(state.recovery));
  return {};
}

zorvik::Result<std::string> wire::Envelope::to_json() const {
  zorvik::Json j{
      {"payload_type", payload_type}, {"payload", payload}, {"signature", signature}, {"signer_chain", signer_chain}};
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

zorvik::Result<wire::Envelope> wire::Envelope::from_json(std::string_view text) {
  auto j = ZV_TRY(zorvik::parse_json_strict(text));
  try {
    Envelope e;
    e.payload_type = j.at("payload_type").get<std::string>();
    e.payload = j.at("payload").get<std::string>();
    e.signature = j.at("signature").get<std::string>();
    e.signer_chain = j.value("signer_chain", std::vector<std::string>{});
    return e;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

zorvik::Result<wire::TrustList> wire::TrustList::from_json(std::string_view text) {
  auto j = ZV_TRY(zorvik::parse_json_strict(text));
  try {
    TrustList t;
    t.trust_list_version = j.at("trust_list_version").get<std::int64_t>();
    for (const auto& r : j.value("revocations", zorvik::Json::array())) {
      t.revocations.push_back({r.at("type").get<std::string>(), r.at("sha256").get<std::string>(),
                               r.value("effective_from_version", std::int64_t{0}), r.value("reason", std::string())});
    }
    return t;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zorvik_agent::ota::codesign
