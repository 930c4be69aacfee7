#pragma once
// The state of one pairing attempt as the view shows it. Only the records
// here; the attempt itself is run elsewhere.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json_record.hpp"

namespace zorvik::desktop {

enum class SetupStage : std::uint8_t { waiting_approval, provisioning, installing, starting };

namespace pairing {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Contacting {
  bool operator==(const Contacting&) const = default;
};
struct Waiting {
  std::string code;
  std::optional<std::int64_t> expires_at;
  bool operator==(const Waiting&) const = default;
};
struct SettingUp {
  std::optional<SetupStage> stage;
  bool operator==(const SettingUp&) const = default;
};
struct Installed {
  std::optional<std::string> device_name;
  bool operator==(const Installed&) const = default;
};
enum class FailureKind : std::uint8_t { denied, expired, unknown, other };
struct Failed {
  FailureKind kind = FailureKind::other;
  std::string message;
  std::optional<std::string> code;
  bool operator==(const Failed&) const = default;
};
}  // namespace pairing

// The phase shown to the user; written as one object whose first key is
// `phase`.
using Pairing = std::variant<pairing::Idle, pairing::Contacting, pairing::Waiting, pairing::SettingUp,
                             pairing::Installed, pairing::Failed>;
void write_pairing(JsonWriter& out, const Pairing& p);

struct PairingSession {
  std::optional<std::string> activation_url;
  Pairing pairing = pairing::Idle{};
  bool setup_started = false;
  bool unreadable_output = false;
  bool new_code_requested = false;
  bool helper_cancelled = false;
};

}  // namespace zorvik::desktop
