#pragma once
// The security section of the profile: limits enforced elsewhere (payload
// size, module storage) and the signed-control settings with their validator.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "security/nonce_store.hpp"

namespace YAML {
class Node;
}

namespace zorvik_core::security {

struct ShellSecurityPolicy {
  std::vector<std::string> allowed_commands;
};

struct SignedControlPolicy {
  bool enabled = false;
  std::string key;  // used byte for byte, never trimmed
  std::string key_env;
  std::optional<std::chrono::nanoseconds> max_age;
};

// Nonces of accepted signed messages, one record per signing key for the whole
// process, so a message accepted on one control topic cannot be replayed on
// another within its window. Nonces are kept by their digest.
class NonceCache {
 public:
  // Kept in memory only, for the life of the process.
  NonceCache() = default;
  // Kept in memory and in the durable record at `file` (see NonceStore), so
  // that an earlier process's nonces count too. When the record was missing or
  // unreadable, messages stamped before this call are refused; when no record
  // can be kept at all, every message is.
  static std::shared_ptr<NonceCache> kept_in(const std::filesystem::path& file, std::chrono::nanoseconds lifetime);

  // True when `nonce` was not seen; it is then remembered with `stamped`, on
  // disk first when there is a record. Entries stamped before
  // `now - lifetime` are forgotten first.
  bool check_and_insert(const std::string& nonce, zorvik::SystemTime stamped, zorvik::SystemTime now,
                        std::chrono::nanoseconds lifetime);
  std::size_t size() const;

 private:
  void remember(const NonceDigest& nonce, zorvik::SystemTime stamped);

  mutable std::mutex mu_;
  std::map<NonceDigest, zorvik::SystemTime> seen_;
  // The same entries by time, so expiry does not scan every nonce.
  std::multimap<zorvik::SystemTime, NonceDigest> by_time_;
  std::chrono::nanoseconds lifetime_{0};
  std::optional<NonceStore> store_;
  // Messages stamped earlier may have been accepted by a process whose record is lost.
  zorvik::SystemTime complete_since_ = zorvik::SystemTime::min();
  bool refuse_all_ = false;
};

struct SignedControlValidator {
  std::string key;
  std::chrono::nanoseconds max_age;
  std::chrono::nanoseconds nonce_lifetime;
  std::shared_ptr<NonceCache> nonces;
};

struct SecurityPolicy {
  static constexpr std::uint64_t kDefaultMaxPayloadBytes = 131072;
  static constexpr std::uint64_t kDefaultMaxStorageBytes = 131072;
  static constexpr std::uint64_t kDefaultMaxStorageItemBytes = 16384;
  static constexpr std::uint64_t kDefaultMaxStorageBucketItems = 256;

  std::uint64_t max_payload_bytes = 0;
  std::uint64_t max_storage_bytes = 0;
  std::uint64_t max_storage_item_bytes = 0;
  std::uint64_t max_storage_bucket_items = 0;
  bool expose_sensitive_telemetry = false;
  ShellSecurityPolicy rpc;
  SignedControlPolicy signed_control;
  // Where used nonces are kept across restarts: set by the runtime before
  // normalize(), never read from the profile. Empty keeps them in memory only.
  std::filesystem::path nonce_dir;
  // Built by normalize(); never read from the profile.
  std::optional<SignedControlValidator> validator;

  // Fills defaults, resolves the key (from key_env when needed), switches
  // signed control on when a key is given and builds the validator.
  void normalize();
  // Refuses signed control that is on without a key.
  zorvik::Status validate() const;
  // A copy of every setting with a validator built from the copied settings.
  SecurityPolicy clone() const;
};

// Decodes the `security` section. Unknown members are ignored, a repeated
// known member is refused; errors read "field <path>: <reason>".
zorvik::Result<SecurityPolicy> decode_security_policy(const YAML::Node& section);

}  // namespace zorvik_core::security
