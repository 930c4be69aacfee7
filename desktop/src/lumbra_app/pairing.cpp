#include "lumbra_app/pairing.hpp"

#include <array>
#include <string_view>

namespace zorvik::desktop {

namespace {

constexpr std::array<std::string_view, 4> kStages{"waiting-approval", "provisioning", "installing", "starting"};
constexpr std::array<std::string_view, 4> kKinds{"denied", "expired", "unknown", "other"};

template <class T>
void optional_member(JsonWriter& out, std::string_view name, const std::optional<T>& v) {
  out.key(name);
  if (!v) {
    out.null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.string(*v);
  } else {
    out.integer(*v);
  }
}

struct Writer {
  JsonWriter& out;
  void operator()(const pairing::Idle&) const { out.member("phase", "idle"); }
  void operator()(const pairing::Contacting&) const { out.member("phase", "contacting"); }
  void operator()(const pairing::Waiting& w) const {
    out.member("phase", "waiting").member("code", w.code);
    optional_member(out, "expiresAt", w.expires_at);
  }
  void operator()(const pairing::SettingUp& s) const {
    out.member("phase", "settingUp").key("stage");
    if (s.stage) {
      out.string(kStages[static_cast<std::size_t>(*s.stage)]);
    } else {
      out.null();
    }
  }
  void operator()(const pairing::Installed& i) const {
    out.member("phase", "installed");
    optional_member(out, "deviceName", i.device_name);
  }
  void operator()(const pairing::Failed& f) const {
    out.member("phase", "failed").member("kind", kKinds[static_cast<std::size_t>(f.kind)]).member("message", f.message);
    optional_member(out, "code", f.code);
  }
};

using pairing::FailureKind;

// A stage the reader names is the view's stage of the same value.
static_assert(static_cast<int>(SetupStage::starting) == static_cast<int>(protocol::Stage::starting) &&
              static_cast<int>(SetupStage::provisioning) == static_cast<int>(protocol::Stage::provisioning) &&
              static_cast<int>(SetupStage::installing) == static_cast<int>(protocol::Stage::installing));

// The kind of failure an error code gives; other codes are unknown once
// set-up started, when something may have been installed.
FailureKind kind_of(std::string_view code, bool setup_started) {
  if (code == "ENROLLMENT_DENIED") return FailureKind::denied;
  if (code == "ENROLLMENT_EXPIRED") return FailureKind::expired;
  if (code == "ENROLLMENT_UNKNOWN") return FailureKind::unknown;
  if (code == "ENROLLMENT_FAILED") return FailureKind::other;
  return setup_started ? FailureKind::unknown : FailureKind::other;
}

// Ends the phase in `failed`, keeping the code the user had on screen.
void fail(Pairing& phase, FailureKind kind, std::string message) {
  std::optional<std::string> code;
  if (const auto* w = std::get_if<pairing::Waiting>(&phase)) code = w->code;
  phase = pairing::Failed{kind, std::move(message), std::move(code)};
}

}  // namespace

void PairingSession::apply(const protocol::HelperEvent& event) {
  if (const auto* d = std::get_if<protocol::DeviceCode>(&event)) {
    activation_url = d->link;
    pairing = pairing::Waiting{d->user_code, d->expires_at};
  } else if (const auto* p = std::get_if<protocol::Progress>(&event)) {
    if (!p->stage) {
      // A stage this app cannot name counts only once set-up is under way.
      if (setup_started) pairing = pairing::SettingUp{};
    } else if (*p->stage != protocol::Stage::waiting_approval) {
      setup_started = true;
      pairing = pairing::SettingUp{static_cast<SetupStage>(*p->stage)};
    }
  } else if (const auto* c = std::get_if<protocol::Complete>(&event)) {
    if (!c->installed) {
      fail(pairing, FailureKind::other, "");
    } else if (c->shell_enabled || c->privileged_enabled) {
      // Pairing never asks for either: what was set up is not what was asked.
      fail(pairing, FailureKind::unknown, "");
    } else {
      pairing = pairing::Installed{c->device_name};
    }
  } else if (const auto* e = std::get_if<protocol::Error>(&event)) {
    helper_cancelled = e->code == "ENROLLMENT_CANCELLED";
    if (!std::holds_alternative<pairing::Installed>(pairing))
      fail(pairing, kind_of(e->code, setup_started), e->message);
  } else if (std::holds_alternative<protocol::Unreadable>(event)) {
    unreadable_output = true;
  }
}

void PairingSession::finish(const RunOutcome& outcome) {
  if (std::holds_alternative<pairing::Installed>(pairing) || std::holds_alternative<pairing::Failed>(pairing)) return;
  using Kind = RunOutcome::Kind;
  if (outcome.kind == Kind::not_started) {
    fail(pairing, FailureKind::other, "");
    return;
  }
  const bool before_setup =
      (std::holds_alternative<pairing::Contacting>(pairing) || std::holds_alternative<pairing::Waiting>(pairing)) &&
      !setup_started;
  if (outcome.kind == Kind::abandoned && before_setup) {
    pairing = pairing::Idle{};
    return;
  }
  // Ended without a final event: unknown whenever something may have
  // happened that the app did not see.
  const bool unknown = setup_started || outcome.kind == Kind::failed || unreadable_output;
  fail(pairing, unknown ? FailureKind::unknown : FailureKind::other, "");
}

NextRound PairingSession::next_round(int expired_restarts) {
  const auto* failed = std::get_if<pairing::Failed>(&pairing);
  if (!failed || setup_started || unreadable_output) return NextRound::stop;
  NextRound next = NextRound::stop;
  if (failed->kind == FailureKind::expired) {
    if (new_code_requested) {
      next = NextRound::fresh;
    } else if (expired_restarts < kExpiredRestarts) {
      next = NextRound::counted;
    }
  } else if (failed->kind == FailureKind::other && new_code_requested && helper_cancelled) {
    next = NextRound::fresh;
  }
  if (next != NextRound::stop) begin();
  return next;
}

void PairingSession::begin() {
  activation_url.reset();
  pairing = pairing::Contacting{};
  setup_started = false;
  unreadable_output = false;
  new_code_requested = false;
  helper_cancelled = false;
}

bool PairingSession::unknown_outcome() const {
  const auto* failed = std::get_if<pairing::Failed>(&pairing);
  return failed && failed->kind == FailureKind::unknown;
}

void write_pairing(JsonWriter& out, const Pairing& p) {
  out.begin_object();
  std::visit(Writer{out}, p);
  out.end_object();
}

}  // namespace zorvik::desktop
