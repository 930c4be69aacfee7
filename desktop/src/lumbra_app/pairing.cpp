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

}  // namespace

void write_pairing(JsonWriter& out, const Pairing& p) {
  out.begin_object();
  std::visit(Writer{out}, p);
  out.end_object();
}

}  // namespace zorvik::desktop
