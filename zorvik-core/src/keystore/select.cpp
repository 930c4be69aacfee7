#include "keystore/select.hpp"

#include <atomic>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace zorvik_core::keystore {
namespace {

std::atomic<bool> SOFTWARE_FALLBACK_WARNED{false};

// The hardware stores in the order they are tried; none is part of this build.
std::vector<Rejection> hardware_rejections() {
  std::vector<Rejection> out;
  for (const char* name : {"secure-enclave", "pkcs11"}) {
    std::string feature = fmt::format("keystore-{}", name);
    out.push_back(Rejection{name,
                            fmt::format("not compiled in: build with --features {}", feature),
                            RejectionKind::not_compiled_in,
                            feature,
                            {}});
  }
  return out;
}

std::string not_compiled_in_message(const Diagnosis& d) {
  return fmt::format(
      "this device's key is a file because THIS BUILD CANNOT ASK FOR HARDWARE: the {} backend was compiled out. "
      "That is a build fault, not a missing chip — rebuild with the {} feature switched on and ship that executable; "
      "until then every device running this one reports `software` whatever silicon it has",
      d.backend, d.detail);
}

}  // namespace

Preference Preference::from_env() {
  auto raw = zorvik::env_text("ZORVIK_KEY_PREFERENCE");
  if (!raw) return prefer_hardware;
  std::string value(zorvik::trim(*raw));
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (value == "software_only") return software_only;
  if (value == "require_hardware") return require_hardware;
  if (value == "prefer_hardware" || value.empty()) return prefer_hardware;
  zorvik::log::warn("zorvik_core::keystore",
                    "ZORVIK_KEY_PREFERENCE is not one of prefer_hardware / require_hardware / software_only; using "
                    "prefer_hardware",
                    {{"value", value}});
  return prefer_hardware;
}

std::optional<Diagnosis> Selection::diagnose() const {
  if (backend != "software" || rejections.empty()) return std::nullopt;
  for (const auto& r : rejections)
    if (r.kind == RejectionKind::refused) return Diagnosis{"refused", r.backend, r.reason};
  for (const auto& r : rejections) {
    if (r.kind == RejectionKind::not_compiled_in) return Diagnosis{"not_compiled_in", r.backend, r.feature};
    if (r.kind == RejectionKind::not_configured) return Diagnosis{"not_configured", r.backend, r.fix};
  }
  return Diagnosis{"hardware_unreachable", {}, {}};
}

void Selection::warn_once_if_software() const {
  auto d = diagnose();
  if (!d) return;
  if (SOFTWARE_FALLBACK_WARNED.exchange(true)) return;
  std::string tried;
  for (const auto& r : rejections) {
    if (!tried.empty()) tried += "; ";
    tried += r.backend + ": " + r.reason;
  }
  constexpr const char* target = "zorvik_core::keystore::select";
  if (d->value == "hardware_unreachable") {
    zorvik::log::warn(target,
                      "this device's key is a file even though the machine reports a secure element: every backend "
                      "that could have used it failed to reach it. Check the token and the module configuration — "
                      "this one is worth chasing",
                      {{"backend", "software"}, {"diagnosis", d->value}, {"tried", tried}});
  } else if (d->value == "not_compiled_in") {
    zorvik::log::warn(target, not_compiled_in_message(*d),
                      {{"backend", "software"},
                       {"diagnosis", d->value},
                       {"missing_backend", d->backend},
                       {"feature", d->detail},
                       {"tried", tried}});
  } else if (d->value == "not_configured") {
    zorvik::log::warn(target,
                      "this device's key is a file because the " + d->backend +
                          " backend is in this build but was never pointed at anything: " + d->detail +
                          ". The hardware may well be here; nothing has asked it",
                      {{"backend", "software"},
                       {"diagnosis", d->value},
                       {"missing_backend", d->backend},
                       {"fix", d->detail},
                       {"tried", tried}});
  } else {
    zorvik::log::warn(
        target,
        "this device's key is a file because the " + d->backend +
            " backend IS in this build, the hardware answered, and it REFUSED: " + d->detail +
            ". That is a signature, entitlement or permission fault on this device rather than missing "
            "hardware — rebuilding for hardware support will not change it",
        {{"backend", "software"}, {"diagnosis", d->value}, {"refused_backend", d->backend}, {"tried", tried}});
  }
}

zorvik::Result<Selection> select::select(const std::filesystem::path& dir, Preference preference) {
  if (preference == Preference::software_only)
    return Selection{std::make_shared<SoftwareKeyStore>(dir), "preference is software_only", {}, "software"};
  std::vector<Rejection> rejections = hardware_rejections();
  if (preference == Preference::require_hardware) {
    std::string msg = "preference is require_hardware and no hardware key store is available. Tried:\n";
    for (size_t i = 0; i < rejections.size(); ++i) {
      if (i) msg += "\n";
      msg += fmt::format("  - {}: {}", rejections[i].backend, rejections[i].reason);
    }
    return zorvik::fail(msg);
  }
  Selection s{std::make_shared<SoftwareKeyStore>(dir),
              "no hardware key store was available; falling back to a file, which reports `software` honestly",
              std::move(rejections), "software"};
  s.warn_once_if_software();
  return s;
}

}  // namespace zorvik_core::keystore
