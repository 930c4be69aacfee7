#include "lumbra_app/lumbra.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "lumbra_protocol/protocol/checks.hpp"

namespace zorvik::desktop {

using stubs::PermissionId;

namespace {

template <class T, class W>
void optional_value(JsonWriter& out, std::string_view name, const std::optional<T>& v, W&& write) {
  out.key(name);
  if (v) {
    write(*v);
  } else {
    out.null();
  }
}

void optional_text(JsonWriter& out, std::string_view name, const std::optional<std::string>& v) {
  optional_value(out, name, v, [&](const std::string& s) { out.string(s); });
}

template <class T>
void records(JsonWriter& out, std::string_view name, const std::vector<T>& list) {
  out.key(name).begin_array();
  for (const auto& x : list) x.write(out);
  out.end_array();
}

bool has(const std::vector<stubs::Permission>& list, PermissionId id, bool allowed) {
  return std::ranges::any_of(list, [&](const stubs::Permission& p) { return p.id == id && p.allowed == allowed; });
}

const Capability* entry(const Capabilities& c, std::string_view name) {
  const auto it = c.find(std::string(name));
  return it == c.end() ? nullptr : &it->second;
}

bool detail_has(const Capability& c, std::string_view member) {
  return c.detail.is_object() && c.detail.contains(member);
}

// Ready, with no install step left and nothing for the user to do.
bool settled(const Capability* c) {
  return c && !detail_has(*c, "install") && c->state == CapabilityState::ready && !c->next;
}

std::string access_summary(const StatusAssistant& a) {
  if (a.level == "full") return "Full access";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLabels{{{"files", "Files"},
                                                                                         {"terminal", "Terminal"},
                                                                                         {"browser", "Browser"},
                                                                                         {"screen", "Screen & control"},
                                                                                         {"agents", "Agents"}}};
  std::string out;
  for (const auto& [name, label] : kLabels) {
    if (std::ranges::find(a.capabilities, name) == a.capabilities.end()) continue;
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

std::optional<std::string> link_of(const std::optional<Status>& status, const Lumbra::Inner& inner) {
  if (!status) return std::nullopt;
  const Status& s = *status;
  if (!s.installed) return "notEnrolled";
  if (s.auth_reason) return *s.auth_reason == AuthReason::platform_reauthentication_required ? "signIn" : "reconnect";
  if (s.agent_state == AgentState::stopped) return "stopped";
  if (s.access_paused == true) return "paused";
  std::string link = "connecting";
  if (s.agent_state != AgentState::unknown && s.cloud_status == CloudStatus::connected &&
      s.capabilities_ready == true && s.access_paused.has_value())
    link = "ready";
  if (link == "connecting" && s.cloud_status != CloudStatus::connected) {
    const auto& phase = inner.pairing_session.pairing;
    const bool quiet = !inner.pairing_running && !std::holds_alternative<pairing::SettingUp>(phase) &&
                       !std::holds_alternative<pairing::Installed>(phase);
    if (quiet) link = "offline";
  }
  return link;
}

}  // namespace

std::string ago(std::int64_t now, std::int64_t then) {
  const std::int64_t d = now - then;
  if (d < 90) return "Just now";
  if (d < 3'600) return std::to_string(d / 60) + " min ago";
  if (d < 86'400) return std::to_string(d / 3'600) + " h ago";
  return std::to_string(d / 86'400) + " d ago";
}

std::vector<stubs::Permission> real_permissions(const std::optional<Status>& status,
                                                zorvik_core::platform::PrivacyPermissions& system,
                                                const SystemGrants& grants) {
  if (!status || !status->installed) return {};
  const Status& s = *status;
  const Capabilities& caps = s.capabilities;
  stubs::Access access = stubs::Access::from_status(s);
  const Capability* screen = entry(caps, "screen");
  access.screen = access.screen && (!screen || screen->state != CapabilityState::unavailable);
  if (s.full_access) {
    const Capability* browser = entry(caps, "browser");
    access.browser = !browser || browser->state != CapabilityState::unavailable ||
                     (browser->detail.is_object() && browser->detail.value("chrome", Json()) == "missing");
  }
  auto needed = stubs::required_permissions(access);
  const Capability* files = entry(caps, "files");
  if (std::ranges::find(needed, PermissionId::full_disk_access) == needed.end() && files &&
      files->next == "GRANT_FULL_DISK_ACCESS") {
    const auto at = std::ranges::find(needed, PermissionId::browser_extension);
    needed.insert(at, PermissionId::full_disk_access);
  }
  std::vector<stubs::Permission> out;
  for (const PermissionId id : needed) {
    bool allowed = false;
    switch (id) {
      case PermissionId::screen_recording:
        allowed = system.screen_capture_preflight() || (grants.probed.load() & 1) != 0;
        break;
      case PermissionId::accessibility:
        allowed = system.accessibility_trusted() || (grants.probed.load() & 2) != 0;
        break;
      case PermissionId::full_disk_access:
        allowed = grants.disk.load() == 2 || (settled(files) && files->detail.value("system", Json()) == "allowed");
        break;
      case PermissionId::browser_extension:
        allowed = settled(entry(caps, "browser"));
        break;
    }
    out.push_back({id, allowed});
  }
  return out;
}

Capabilities with_system_steps(Capabilities capabilities, const std::vector<stubs::Permission>& permissions,
                               bool disk_denied, bool mock) {
  std::optional<std::string> screen_step;
  if (has(permissions, PermissionId::screen_recording, false)) {
    screen_step = "GRANT_SCREEN_RECORDING";
  } else if (has(permissions, PermissionId::accessibility, false)) {
    screen_step = "GRANT_ACCESSIBILITY";
  }
  std::optional<std::string> files_step;
  if (disk_denied && has(permissions, PermissionId::full_disk_access, false)) files_step = "GRANT_FULL_DISK_ACCESS";
  for (const auto& [name, step] : {std::pair{"screen", screen_step}, std::pair{"files", files_step}}) {
    if (!step) continue;
    if (mock && !capabilities.contains(name))
      capabilities.emplace(name, Capability{CapabilityState::needs_you, {}, Json::object()});
    const auto it = capabilities.find(name);
    if (it == capabilities.end()) continue;
    if (!it->second.next && it->second.state != CapabilityState::unavailable) it->second.next = step;
  }
  return capabilities;
}

TrayIcon plain_icon() {
  constexpr int kSize = 64;
  TrayIcon icon{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  const int r2 = (kSize / 2 - 4) * (kSize / 2 - 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const int dx = 2 * x + 1 - kSize;
      const int dy = 2 * y + 1 - kSize;
      if (dx * dx + dy * dy > 4 * r2) continue;
      auto* p = &icon.rgba[static_cast<std::size_t>((y * kSize + x) * 4)];
      p[0] = p[1] = p[2] = 0x20;  // dark grey, opaque
      p[3] = 0xff;
    }
  }
  return icon;
}

std::vector<MenuEntry> tray_menu(bool sharing) {
  std::vector<MenuEntry> menu{{"status", "Zorvik Lumbra", false, false},
                              {},
                              {"full_access", "Full access", true, false},
                              {"pause", "Pause everything", false, false}};
  if (sharing) menu.push_back({"stop_sharing", "Stop sharing", false, true});
  menu.push_back({});
  menu.push_back({"open", "Open Zorvik Lumbra", false, true});
  menu.push_back({"quit", "Quit", false, true});
  return menu;
}

void View::write(JsonWriter& out) const {
  out.begin_object();
  out.member("mock", mock).member("platform", platform).member("helperFound", helper_found).member("canPair", can_pair);
  optional_text(out, "startScreen", start_screen);
  optional_text(out, "deviceName", device_name);
  optional_text(out, "link", link);
  out.member("mark", mark).member("statusLine", status_line);
  out.key("pairing");
  write_pairing(out, pairing);
  out.member("busy", busy).member("canPause", can_pause);
  optional_text(out, "notice", notice);
  optional_value(out, "access", access, [&](const stubs::Access& a) { a.write(out); });
  records(out, "agents", agents);
  records(out, "permissions", permissions);
  out.key("install").begin_object();
  out.member("ready", std::int64_t{install.ready}).member("total", std::int64_t{install.total});
  out.end_object();
  out.key("capabilities").begin_object();
  for (const auto& [name, c] : capabilities) {
    out.key(name);
    c.write(out);
  }
  out.end_object();
  records(out, "assistants", assistants);
  optional_text(out, "viewer", viewer);
  out.member("sharing", sharing);
  optional_text(out, "accountName", account_name);
  optional_value(out, "account", account, [&](const StatusAccount& a) { a.write(out); });
  optional_value(out, "settings", settings, [&](const Settings& s) {
    out.begin_object();
    out.member("startAtLogin", s.start_at_login).member("automaticUpdates", s.automatic_updates);
    optional_text(out, "version", s.version);
    optional_text(out, "runtime", s.runtime);
    out.member("updateFailed", s.update_failed);
    out.end_object();
  });
  out.member("downloadSites", download_sites);
  optional_text(out, "connector", connector);
  out.key("connectedAssistants").begin_array();
  for (const auto& a : connected_assistants) {
    out.begin_object().member("name", a.name);
    optional_text(out, "brand", a.brand);
    out.member("access", a.access);
    optional_text(out, "lastActive", a.last_active);
    out.member("working", a.working).end_object();
  }
  out.end_array();
  out.member("assistantsKnown", assistants_known).member("diskChecked", disk_checked);
  out.end_object();
}

std::string View::json() const {
  JsonWriter w;
  write(w);
  return w.take();
}

Lumbra::Lumbra(Options options)
    : helper_(std::move(options.helper)),
      mock_screen_(std::move(options.mock_screen)),
      screen_(options.screen ? std::move(options.screen) : std::make_shared<Screen>()),
      permissions_(options.permissions ? std::move(options.permissions)
                                       : zorvik_core::platform::system_privacy_permissions()),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      runner_(std::move(options.runner)),
      mock_(options.mock) {
  inner_.stub = std::move(options.stub);
}

void Lumbra::set_publisher(std::function<void()> publish) {
  std::lock_guard lock(publisher_mutex_);
  publisher_ = std::move(publish);
}

void Lumbra::publish() const {
  std::function<void()> publish;
  {
    std::lock_guard lock(publisher_mutex_);
    publish = publisher_;
  }
  if (publish) publish();
}

std::vector<HelperEvent> Lumbra::run_once(std::string_view command, const std::optional<std::string>& request) const {
  std::lock_guard lock(helper_run_);
  if (std::holds_alternative<NoHelper>(helper_) || !runner_) return {};
  return runner_(helper_, command, request);
}

std::expected<Status, std::string> Lumbra::changed_status(std::string_view command,
                                                          const std::optional<std::string>& request) const {
  const auto events = run_once(command, request);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* s = std::get_if<event::StatusEvent>(&*it)) return s->status;
  }
  for (const auto& e : events) {
    if (const auto* err = std::get_if<event::ErrorEvent>(&e)) return std::unexpected(err->code);
  }
  return std::unexpected(std::string("NO_RESULT"));
}

std::expected<void, std::string> Lumbra::stub() const {
  if (mock()) return {};
  return std::unexpected(std::string("UNSUPPORTED"));
}

bool Lumbra::wants_screen() const {
  return with_state([](const Inner& inner) {
    if (!inner.status) return false;
    const Status& s = *inner.status;
    const Capability* screen = entry(s.capabilities, "screen");
    return screen && screen->state != CapabilityState::unavailable && s.installed && s.screen_enabled &&
           s.agent_state == AgentState::running;
  });
}

View Lumbra::view() const {
  std::lock_guard lock(state_mutex_);
  const Inner& in = inner_;
  const bool mock = this->mock();
  const auto& status = in.status;
  View v;
  v.mock = mock;
  v.helper_found = !std::holds_alternative<NoHelper>(helper_);
  const bool real_found = std::holds_alternative<RealHelper>(helper_);
  v.can_pair = real_found || mock;
  v.start_screen = mock_screen_;
  if (status) v.device_name = status->device_name;
  v.link = link_of(status, in);
  const std::string link = v.link.value_or("");
  const bool ready = link == "ready";

  v.sharing = (mock && ready && in.stub.viewer) || screen_->capturing() || (status && status->screen_in_use);
  const stubs::Assistant* working = nullptr;
  if (mock && ready) {
    const auto it = std::ranges::find_if(in.stub.assistants, [](const stubs::Assistant& a) { return a.working; });
    if (it != in.stub.assistants.end()) working = &*it;
  }

  if (in.pairing_running) {
    v.status_line = "Setting up…";
  } else if (!v.link) {
    v.status_line = "Starting…";
  } else if (link == "notEnrolled") {
    v.status_line = "Not set up";
  } else if (ready && v.sharing) {
    v.status_line = "Your screen is being shared";
  } else if (ready && working) {
    v.status_line = working->name + " is working";
  } else if (ready) {
    v.status_line = "Connected";
  } else if (link == "connecting") {
    v.status_line = "Connecting…";
  } else if (link == "offline") {
    v.status_line = "Offline · reconnecting";
  } else if (link == "paused" || link == "stopped") {
    v.status_line = "Paused";
  } else if (link == "signIn") {
    v.status_line = "Sign in needed";
  } else {
    v.status_line = "Reconnect needed";
  }

  if (in.pairing_running) {
    v.mark = "working";
  } else if (!v.link || link == "notEnrolled") {
    v.mark = "idle";
  } else if (ready) {
    v.mark = (v.sharing || working) ? "inUse" : "idle";
  } else if (link == "connecting") {
    v.mark = "working";
  } else if (link == "offline" || link == "paused" || link == "stopped") {
    v.mark = "paused";
  } else {
    v.mark = "needsYou";
  }

  v.pairing = in.pairing_session.pairing;
  v.busy = in.busy;
  v.can_pause = (mock || real_found) &&
                (ready || link == "connecting" || link == "stopped" || link == "signIn" || link == "reconnect");
  v.notice = in.notice;

  const bool enrolled_link = v.link && link != "notEnrolled";
  if (mock) {
    if (in.stub.access) {
      v.access = in.stub.access;
    } else if (enrolled_link) {
      v.access = stubs::Access::nothing();
    }
  } else if (status && status->installed) {
    v.access = stubs::Access::from_status(*status);
  }

  std::vector<std::string> ids = in.found_agents;
  if (status) {
    const Capability* agents = entry(status->capabilities, "agents");
    if (agents && agents->detail.is_object()) {
      const auto found = agents->detail.find("found");
      if (found != agents->detail.end() && found->is_array()) {
        ids.clear();
        for (const auto& id : *found) {
          if (id.is_string()) ids.push_back(id.get<std::string>());
        }
      }
    }
  }
  if (mock) {
    ids.emplace_back("cursor");
    ids.emplace_back("pi");
  }
  for (const auto& id : ids) {
    if (auto a = stubs::agent(id)) v.agents.push_back(std::move(*a));
  }

  if (mock) {
    if (in.stub.access) {
      for (const PermissionId id : stubs::required_permissions(*in.stub.access))
        v.permissions.push_back({id, std::ranges::find(in.stub.granted, id) != in.stub.granted.end()});
    }
    v.capabilities = with_system_steps({}, v.permissions, true, true);
    v.install = {in.stub.install_step, 5};
  } else {
    v.permissions = real_permissions(status, *permissions_, grants_);
    Capabilities caps = status ? status->capabilities : Capabilities{};
    const std::uint8_t probed = grants_.probed.load();
    const std::uint8_t disk = grants_.disk.load();
    for (auto& [name, c] : caps) {
      if (!c.next) continue;
      bool granted = false;
      if (*c.next == "GRANT_ACCESSIBILITY") {
        granted = permissions_->accessibility_trusted() || (probed & 2) != 0;
      } else if (*c.next == "GRANT_SCREEN_RECORDING") {
        granted = permissions_->screen_capture_preflight() || (probed & 1) != 0;
      } else if (*c.next == "GRANT_FULL_DISK_ACCESS") {
        granted = disk == 2;
      }
      if (!granted) continue;
      c.next.reset();
      c.state = CapabilityState::setting_up;
      if (!c.detail.is_object()) c.detail = Json::object();
      c.detail["checking"] = true;
    }
    v.capabilities = with_system_steps(std::move(caps), v.permissions, disk == 1, false);
    if (status) v.install = protocol::install_progress(status->capabilities);
  }

  if (mock) v.assistants = in.stub.assistants;
  if (mock && ready && in.stub.viewer) v.viewer = in.stub.viewer;
  if (mock) v.account_name = "Robin Example";
  if (status && status->installed) v.account = status->account;

  if (mock) {
    if (enrolled_link)
      v.settings = Settings{in.stub.start_at_login, in.stub.automatic_updates, "0.2.0", std::nullopt, false};
  } else if (status && status->installed) {
    v.settings = Settings{status->start_at_login, status->auto_update, status->app_version, status->agent_version,
                          status->update_state && *status->update_state != "idle"};
  }
  if (mock) {
    v.download_sites = in.stub.download_sites;
  } else if (status) {
    v.download_sites = status->download_origins;
  }
  if (std::ranges::find(ids, "claude") != ids.end()) v.connector = in.connector;

  if (mock) {
    for (const auto& a : in.stub.assistants) {
      if (a.connected) v.connected_assistants.push_back({a.name, a.id, "Full access", a.last_active, a.working});
    }
  } else if (status && status->assistants) {
    const std::int64_t now = clock_->unix_seconds();
    for (const auto& a : *status->assistants) {
      std::optional<std::string> last;
      if (a.last_used) last = ago(now, *a.last_used);
      v.connected_assistants.push_back({a.name, a.brand, access_summary(a), std::move(last), false});
    }
  }
  v.assistants_known = mock || (status && status->assistants.has_value());
  const std::uint8_t disk = grants_.disk.load();
  v.disk_checked = mock || disk == 1 || disk == 2;
  return v;
}

void find_agents(const Lumbra& app) {
  if (std::holds_alternative<NoHelper>(app.helper())) return;
  const auto events = app.run_once("harnesses", std::nullopt);
  const auto first =
      std::ranges::find_if(events, [](const HelperEvent& e) { return std::holds_alternative<event::Harnesses>(e); });
  if (first == events.end()) return;
  const auto found = std::get<event::Harnesses>(*first).found;
  std::optional<std::string> connector;
  if (std::ranges::find(found, "claude") != found.end()) {
    for (const auto& e : app.run_once("claude-connector-status", std::nullopt)) {
      if (const auto* c = std::get_if<event::Connector>(&e)) {
        connector = c->state;
        break;
      }
    }
  }
  app.with_state([&](Lumbra::Inner& inner) {
    inner.found_agents = found;
    if (connector) inner.connector = connector;
  });
  app.publish();
}

}  // namespace zorvik::desktop
