#pragma once
// The managed-configuration envelope pushed by the cloud: decoding with its
// size cap, digests over the exact wire bytes, secret references resolved from
// a snapshot, and redaction of error texts that leave the device.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace zorvik_core::managed_config {

inline constexpr std::size_t kMaxEnvelopeBytes = 1'048'576;

struct DesiredConfig {
  std::uint32_t format_version = 0;
  std::uint64_t generation = 0;
  std::string policy_id;
  std::uint64_t policy_revision = 0;
  std::string assignment_id;
  std::string content_hash;
  std::string profile_json;
  bool disabled = false;
  std::optional<std::string> secrets_json;
  std::optional<std::string> secrets_hash;

  // Decodes and fully validates a received payload.
  static zorvik::Result<DesiredConfig> decode(std::string_view bytes);
  // Reads the JSON form only: no size cap, no validation.
  static zorvik::Result<DesiredConfig> parse(std::string_view bytes);

  // Checks every rule and returns the managed profile with each secret
  // reference replaced by its secret.
  zorvik::Result<nlohmann::json> validate() const;

  bool same_identity(const DesiredConfig& other) const;

  // The error text with every secret of the snapshot replaced, cut to one bounded line.
  std::string redact_error(std::string_view text) const;

  // Compact JSON with the members in declaration order; the secrets members
  // only when present.
  std::string to_json() const;

  bool operator==(const DesiredConfig&) const = default;
};

// The identity of the envelope a managed profile came from.
struct ConfigProvenance {
  std::uint64_t generation = 0;
  std::string policy_id;
  std::uint64_t policy_revision = 0;
  std::string assignment_id;
  std::string content_hash;

  static ConfigProvenance from(const DesiredConfig& config);
  bool operator==(const ConfigProvenance&) const = default;
};

// First line, trimmed, at most 512 characters.
std::string redact_error(std::string_view text);

// `expected` must be 64 lower-case hex digits naming the SHA-256 of `data`.
zorvik::Status ensure_hash(std::string_view field_name, std::string_view expected, std::string_view data);

// The walks over a managed profile that `validate` runs.
zorvik::Status validate_managed_value(const nlohmann::json& value, const std::string& path);
zorvik::Status collect_secret_refs(const nlohmann::json& value, std::set<std::string>& aliases);
zorvik::Status substitute_secret_refs(nlohmann::json& value, const std::map<std::string, std::string>& snapshot);

}  // namespace zorvik_core::managed_config
