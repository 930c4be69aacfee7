#pragma once
// Where the device key lives: the preference from the environment and the
// choice of a key store.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "keystore/key_store.hpp"

namespace zorvik_core::keystore {

class Preference {
 public:
  enum Kind { prefer_hardware, require_hardware, software_only };
  constexpr Preference(Kind k = prefer_hardware) : kind_(k) {}
  constexpr Kind kind() const { return kind_; }
  constexpr operator Kind() const { return kind_; }

  // ZORVIK_KEY_PREFERENCE, trimmed, any case; unset, blank or unknown give
  // prefer_hardware (unknown with a warning). Read afresh on every call.
  static Preference from_env();

 private:
  Kind kind_;
};

enum class RejectionKind { not_compiled_in, not_configured, unreachable, refused };

// A store that was considered and not used.
struct Rejection {
  std::string backend;
  std::string reason;
  RejectionKind kind = RejectionKind::not_compiled_in;
  std::string feature;  // not_compiled_in: the build feature that enables the backend
  std::string fix;      // not_configured: what to set
};

struct Diagnosis {
  std::string value;    // "not_compiled_in", "not_configured", "refused", "hardware_unreachable"
  std::string backend;  // the rejected backend the diagnosis names, if any
  std::string detail;   // feature, fix or refusal text
};

struct Selection {
  std::shared_ptr<KeyStore> store;
  std::string reason;
  std::vector<Rejection> rejections;
  std::string backend;

  // Why the key is a file when a hardware store was wanted; none otherwise.
  std::optional<Diagnosis> diagnose() const;
  // Logs the diagnosis as a warning at most once per process.
  void warn_once_if_software() const;
};

namespace select {
// Chooses the key store for the key files in `dir`.
zorvik::Result<Selection> select(const std::filesystem::path& dir, Preference preference);
}  // namespace select

}  // namespace zorvik_core::keystore
