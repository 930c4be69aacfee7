#pragma once
// The device's managed configuration across restarts: one row in
// managed-config.db holding the candidate waiting to be applied, the last
// healthy envelope, the last one received, how far the candidate got, the last
// failure text and the configuration mode. Every change is written first and
// mirrored in memory only once the write succeeded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "managed_config/envelope.hpp"

namespace zorvik_core::managed_config {

inline constexpr const char* kCacheFileName = "managed-config.db";

enum class ConfigurationMode { legacy, waiting, managed };

std::string_view mode_text(ConfigurationMode mode);
std::optional<ConfigurationMode> parse_mode(std::string_view text);

enum class ReceiveOutcome { accepted, duplicate, stale };

// The text a candidate discarded at open is failed with.
inline constexpr const char* kCandidateRepairError = "candidate failed before healthy promotion";

// A candidate that an open discarded (a process died while trying it, or its
// slot was unreadable), kept in the row until the cloud has been told. The
// generation is 0 and the hash empty when neither slot could be read.
struct DiscardedCandidate {
  std::uint64_t generation = 0;
  std::string content_hash;
  bool operator==(const DiscardedCandidate&) const = default;
};

// Turns a stored column into an envelope: none stays none, anything else must
// parse and validate.
zorvik::Result<std::optional<DesiredConfig>> decode_cached(const std::optional<std::string>& text);

class ConfigCache {
 public:
  // `initial_mode` is used only when the file has no row yet. Corrupt stored
  // envelopes are repaired, never returned as errors.
  static zorvik::Result<ConfigCache> open(const std::filesystem::path& dir, ConfigurationMode initial_mode);

  ConfigCache(ConfigCache&&) noexcept = default;
  ConfigCache& operator=(ConfigCache&&) noexcept = default;

  zorvik::Result<ReceiveOutcome> receive(const DesiredConfig& envelope);
  zorvik::Status mark_prepared();
  // Changes only the stored row: the flag is read back at the next open.
  zorvik::Status mark_attempting() const;
  zorvik::Status mark_failed(std::string_view error);
  zorvik::Status promote_healthy();
  // Forgets the discarded candidate once its failure has been delivered.
  zorvik::Status clear_discarded();

  const std::string& error() const { return error_; }
  const std::optional<DesiredConfig>& candidate() const { return candidate_; }
  const std::optional<DesiredConfig>& healthy() const { return healthy_; }
  const std::optional<DesiredConfig>& latest() const { return latest_; }
  // A discarded candidate whose failure the cloud has not acknowledged yet.
  const std::optional<DiscardedCandidate>& discarded() const { return discarded_; }
  bool prepared() const { return prepared_; }
  ConfigurationMode mode() const { return mode_; }

 private:
  explicit ConfigCache(zorvik::sqlite::Database db) : db_(std::move(db)) {}

  std::string error_;
  std::optional<DesiredConfig> candidate_;
  std::optional<DesiredConfig> healthy_;
  std::optional<DesiredConfig> latest_;
  std::optional<DiscardedCandidate> discarded_;
  mutable zorvik::sqlite::Database db_;
  bool prepared_ = false;
  ConfigurationMode mode_ = ConfigurationMode::legacy;
};

}  // namespace zorvik_core::managed_config
