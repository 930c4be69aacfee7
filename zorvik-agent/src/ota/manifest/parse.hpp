#pragma once
// From manifest bytes to a trusted record: screening, the signature check
// chosen by the trust set (certificate chain or organisation key), and the
// manifest hash over the canonical record form.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "ota/manifest/manifest.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::ota::manifest {

zorvik::Result<Manifest> parse_manifest(std::string_view bytes);

// With a code-signing state in `trust`: verify_manifest at the present time,
// then parse. Without one: the organisation platform-key signature over the
// canonical wire form, then parse.
zorvik::Result<Manifest> parse_and_verify(std::string_view bytes, const trust::signing::TrustSet& trust);

// SHA-256 (32 bytes) of the canonical record form.
zorvik::Result<std::string> manifest_hash(const Manifest& manifest);

}  // namespace zorvik_agent::ota::manifest
