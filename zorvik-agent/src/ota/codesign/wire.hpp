#pragma once
// Code-signing trust records as the store keeps them: the trust anchors, the
// signed envelope of a trust list and the trust list's revocations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "ota/codesign/crypto.hpp"

namespace zorvik_agent::ota::codesign {

namespace wire {

struct AnchorState {
  std::vector<std::string> roots;  // canonical base64 of DER CA certificates
  std::string recovery;            // empty: no recovery anchor
  std::int64_t root_sequence = 0;
  std::int64_t recovery_sequence = 0;
  bool operator==(const AnchorState&) const = default;

  // At least one root; every anchor canonical base64 of a DER CA certificate.
  static zorvik::Status validate(const AnchorState& state);
};

struct Envelope {
  std::string payload_type;
  std::string payload;  // base64 of the signed payload bytes
  std::string signature;
  std::vector<std::string> signer_chain;
  bool operator==(const Envelope&) const = default;

  zorvik::Result<std::string> to_json() const;
  static zorvik::Result<Envelope> from_json(std::string_view text);
};

struct Revocation {
  std::string kind;  // "type" in JSON
  std::string sha256;
  std::int64_t effective_from_version = 0;
  std::string reason;
  bool operator==(const Revocation&) const = default;
};

struct TrustList {
  std::int64_t trust_list_version = 0;
  std::vector<Revocation> revocations;
  bool operator==(const TrustList&) const = default;

  static zorvik::Result<TrustList> from_json(std::string_view text);
};

}  // namespace wire

namespace state {

struct CodesignState {
  wire::AnchorState anchors;
  std::vector<std::string> crls;  // DER bytes
  std::optional<wire::TrustList> trust_list;
  std::vector<wire::Revocation> revocations;
};

}  // namespace state
}  // namespace zorvik_agent::ota::codesign
