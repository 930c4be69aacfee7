#pragma once
// Free functions of the code-signing part of the trust store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "trust/codesign/wire.hpp"

namespace zorvik_agent::trust::store {

// SHA-256 of the decoded certificate as 64 lowercase hex digits; empty when the text does not decode.
std::string fingerprint(std::string_view cert_b64);
// The certificate's DER SubjectPublicKeyInfo; none when it does not decode or parse.
std::optional<std::string> root_key(std::string_view cert_b64);
// Makes `version` the effective trust list and rebuilds the revocations from
// `decoded`, inside the caller's transaction.
zorvik::Status write_codesign_effective(zorvik::sqlite::Database& db, std::int64_t version,
                                        const std::vector<trust::codesign::wire::TrustList>& decoded);

}  // namespace zorvik_agent::trust::store
