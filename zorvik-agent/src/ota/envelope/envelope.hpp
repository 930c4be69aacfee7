#pragma once
// The step envelope: a canonical byte record of one manifest component and
// all of its steps, in the CBOR item encoding (RFC 8949, shortest headers, no
// maps, tags, byte strings or floats), whose SHA-256 organisation roles sign
// with the subject "step_envelope". The signers build the same bytes from the
// same manifest, so the layout below is a wire contract and must not change.
//
// Component record, 10 items: release_id, name, position, depends_on (sorted),
// conditions [fact, op, value?], provides [name, version]?, clears_provides
// (sorted), pin (absent = false), confirm_within_secs?, the step records
// ordered by (role bytes, position), stable.
//
// Step record, 28 items: role, position, primitive, artefact digest pairs,
// params.interpreter?, params.args, params.env (key-value list),
// success_exit_codes?, failure_exit_codes?, timeout_secs, stall.timeout_secs?,
// requires_reboot, hold name / timeout_hours? / on_timeout? (three nulls
// without a hold), place_file dest_dir? / mode? (as a number) / owner? /
// overwrite (null without the block), module name? / version?, args as text
// (key-value list), failure-policy hash?, remediation_step_id as text?,
// rollback [artefact pair?, interpreter, args]?, params.domain?, params.op?,
// params.params hash?. "?" marks an optional item: null (0xf6) when absent.
//
// What the record leaves out (step_id, idempotency_key, mode, params.program,
// artefact identity and signatures, place_file dest_path / node_version /
// register_node, module abi / system, hold position, the component's id and
// signatures) is still covered: the whole manifest carries its own signature,
// checked each time a manifest is parsed, before any component runs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "ota/manifest/manifest.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::ota::envelope {

inline constexpr std::string_view kStepEnvelopeSubject = "step_envelope";

// One entry of a key-value list: an array [key, value] of two texts.
struct KeyValue {
  std::string key;
  std::string value;
  bool operator==(const KeyValue&) const = default;
};

// What identifies an artefact's bytes in the record: ["object_sha256", the
// block's sha256] or, for a chunked artefact, ["merkle_root", its root].
struct ArtifactDigest {
  std::string kind;
  std::string value;
  bool operator==(const ArtifactDigest&) const = default;
};

// Appends one item header of major type `major` (0 to 7) with `argument`,
// in its shortest form.
void write_header(std::uint8_t major, std::uint64_t argument, std::string& buffer);

// Appends a key-value list: an array of [key, value] pairs ordered by key
// bytes; pairs with equal keys keep their order.
void write_key_value_pairs(const std::vector<KeyValue>& pairs, std::string& buffer);

// The digest pair of `block`. A chunk_manifest that is not an object with a
// string "merkle_root": "chunk_manifest missing merkle_root".
zorvik::Result<ArtifactDigest> artifact_digest(const manifest::ArtifactBlock& block);

// A JSON string's content; any other value as its canonical JSON text (no
// white space, members by key bytes, shortest round-trip numbers: 1e2 gives
// "100.0").
std::string json_value_as_string(const zorvik::Json& value);

// The record bytes of `component` of `manifest` (only its release_id is read).
zorvik::Result<std::string> encode_step_envelope(const manifest::Manifest& manifest,
                                                 const manifest::Component& component);

// SHA-256 (32 bytes) of encode_step_envelope.
zorvik::Result<std::string> compute_envelope_digest(const manifest::Manifest& manifest,
                                                    const manifest::Component& component);

// Checks the component's envelope signatures against the policy's required
// roles other than "platform" (blank entries dropped; each distinct role once,
// in byte order): one signature per role over the digest, subject
// "step_envelope", verified by a key of that role. With no such role the
// component passes without anything being computed. A "platform" signature
// over "step_envelope" is refused: the platform key signs the manifest, never
// a component alone.
zorvik::Status verify_component_envelope(const manifest::Manifest& manifest, const manifest::Component& component,
                                         const trust::signing::TrustSet& trust);

}  // namespace zorvik_agent::ota::envelope
