#pragma once
// From manifest bytes to a trusted record: screening, the signature check
// chosen by the trust set (certificate chain or organisation key), and the
// manifest hash over the canonical record form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "ota/manifest/manifest.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::ota::manifest {

// Why a manifest was refused, carried as the typed code of the error. A
// code-signing verdict keeps its own code (trust::codesign::code_of names it)
// and reads here as Codesign.
enum class VerifyCode : std::uint8_t {
  Codesign,            // the certificate-chain method refused it
  Malformed,           // not JSON, or not of the manifest's shape
  UnsupportedVersion,  // manifest_version above what this agent reads
  RemovedDestPath,     // a place_file block still carries `dest_path`
  SignatureRequired,   // organisation-key method: no usable `signature`
  SignatureInvalid,    // organisation-key method: no platform key verifies it
  RepeatedMember,      // organisation-key method: refused, and an object names one member twice
};

// The refusal an error of parse_manifest, verify or parse_and_verify carries;
// none for an error that carries no code.
std::optional<VerifyCode> verify_code_of(const zorvik::Error& error);

// A manifest text and its one parse, which the signature check and the
// record read share. A text that is not JSON keeps the reader's error, which
// each signature method reports in its own words.
struct ManifestDocument {
  std::string bytes;  // as received
  zorvik::Result<zorvik::JsonNode> tree;

  static ManifestDocument parse(std::string bytes);
};

zorvik::Result<Manifest> parse_manifest(std::string_view bytes);

// With a code-signing state in `trust`: verify_manifest at the present time,
// then read the record. Without one: the organisation platform-key signature
// over the canonical wire form, then read the record.
zorvik::Result<Manifest> verify(const ManifestDocument& document, const trust::signing::TrustSet& trust);
// verify() of the parsed bytes.
zorvik::Result<Manifest> parse_and_verify(std::string_view bytes, const trust::signing::TrustSet& trust);

// SHA-256 (32 bytes) of the canonical record form.
zorvik::Result<std::string> manifest_hash(const Manifest& manifest);

}  // namespace zorvik_agent::ota::manifest
