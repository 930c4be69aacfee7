#include "lumbra_ops/changes.hpp"

#include <array>
#include <chrono>
#include <system_error>

#include "common/work_threads.hpp"
#include "lumbra_app/publish.hpp"
#include "lumbra_bridge/helper/requests.hpp"
#include "lumbra_bridge/system_grants.hpp"

namespace zorvik::desktop {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGrantScreen = "GRANT_SCREEN_RECORDING";
constexpr std::string_view kGrantAccessibility = "GRANT_ACCESSIBILITY";
constexpr std::string_view kGrantDisk = "GRANT_FULL_DISK_ACCESS";

Error refused(std::string_view why) {
  return Error("change refused: " + std::string(why));
}

Result<Change> read_kind(std::string_view kind, const JsonNode& node) {
  if (kind == "preferences") {
    auto r = JsonRecord::open(node, {"kind", "startAtLogin", "automaticUpdates"}, "Change");
    if (!r) return std::unexpected(std::move(r).error());
    auto login = r->required(1, json_bool);
    if (!login) return std::unexpected(std::move(login).error());
    auto updates = r->required(2, json_bool);
    if (!updates) return std::unexpected(std::move(updates).error());
    return Change{change::Preferences{*login, *updates}};
  }
  if (kind == "downloads") {
    auto r = JsonRecord::open(node, {"kind", "enabled", "sites"}, "Change");
    if (!r) return std::unexpected(std::move(r).error());
    auto enabled = r->required(1, json_bool);
    if (!enabled) return std::unexpected(std::move(enabled).error());
    auto sites = r->required(2, [](const JsonNode& n) { return json_list(n, json_string); });
    if (!sites) return std::unexpected(std::move(sites).error());
    return Change{change::Downloads{*enabled, std::move(*sites)}};
  }
  if (kind == "fix") {
    auto r = JsonRecord::open(node, {"kind", "next"}, "Change");
    if (!r) return std::unexpected(std::move(r).error());
    auto next = r->required(1, json_string);
    if (!next) return std::unexpected(std::move(next).error());
    return Change{change::Fix{std::move(*next)}};
  }
  // The kinds without members still refuse a member given twice.
  auto r = JsonRecord::open(node, {"kind"}, "Change");
  if (!r) return std::unexpected(std::move(r).error());
  if (kind == "disconnect") return Change{change::Disconnect{}};
  if (kind == "connector") return Change{change::Connector{}};
  return std::unexpected(refused("unknown kind `" + std::string(kind) + "`"));
}

Outcome run_kept(const Lumbra& app, std::string_view command, const std::string& request) {
  auto answered = app.changed_status(command, request);
  if (!answered) return std::unexpected(std::move(answered).error());
  keep(app, std::move(*answered));
  return {};
}

bool real(const Lumbra& app) {
  return std::holds_alternative<RealHelper>(app.helper());
}

Outcome unsupported() {
  return std::unexpected(std::string("UNSUPPORTED"));
}

Outcome apply_mock(const Lumbra& app, const Change& c) {
  if (const auto* fix = std::get_if<change::Fix>(&c.what)) {
    if (fix->next == kGrantScreen) stub_later(app, 500ms, stubs::PermissionId::screen_recording);
    if (fix->next == kGrantAccessibility) stub_later(app, 500ms, stubs::PermissionId::accessibility);
    if (fix->next == kGrantDisk) stub_later(app, 500ms, stubs::PermissionId::full_disk_access);
  }
  app.with_state([&](Lumbra::Inner& in) {
    if (const auto* p = std::get_if<change::Preferences>(&c.what)) {
      in.stub.start_at_login = p->start_at_login;
      in.stub.automatic_updates = p->automatic_updates;
    } else if (const auto* d = std::get_if<change::Downloads>(&c.what)) {
      in.stub.download_sites = d->sites;
      if (in.stub.access) in.stub.access->files.download = d->enabled;
    }
  });
  app.publish();
  return {};
}

Outcome connect(const Lumbra& app) {
  auto preview = connector_state(app, "claude-connector-preview", std::nullopt);
  if (!preview) return std::unexpected(std::move(preview).error());
  std::string state = preview->state;
  if (state == "prepared") {
    auto installed =
        connector_state(app, "claude-connector-install", helper::connector_install_request(preview->request_id));
    if (!installed) return std::unexpected(std::move(installed).error());
    state = installed->state;
  }
  app.with_state([&](Lumbra::Inner& in) { in.connector = state; });
  app.publish();
  return {};
}

}  // namespace

Result<Change> Change::read_json(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Object) return std::unexpected(json_type_error(node, "Change as an object"));
  const JsonMember* kind = nullptr;
  for (const auto& m : node.members) {
    if (m.name == "kind") {
      if (kind) return std::unexpected(refused("duplicate field `kind`"));
      kind = &m;
    }
  }
  if (!kind) return std::unexpected(refused("missing field `kind`"));
  auto word = json_string(kind->value);
  if (!word) return std::unexpected(std::move(word).error());
  return read_kind(*word, node);
}

std::expected<ConnectorState, std::string> connector_state(const Lumbra& app, std::string_view command,
                                                           const std::optional<std::string>& request) {
  const auto events = app.run_once(command, request);
  std::string error = "NO_RESULT";
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* c = std::get_if<event::Connector>(&*it)) return ConnectorState{c->state, c->request_id};
    if (const auto* e = std::get_if<event::ErrorEvent>(&*it)) error = e->code;
  }
  return std::unexpected(std::move(error));
}

Outcome apply_change(const Lumbra& app, Shell& shell, const Change& c) {
  if (app.mock()) return apply_mock(app, c);
  const auto* fix = std::get_if<change::Fix>(&c.what);
  const bool own_grant = fix && (fix->next == kGrantScreen || fix->next == kGrantAccessibility);
  if (!real(app)) return unsupported();

  if (const auto* p = std::get_if<change::Preferences>(&c.what))
    return run_kept(app, "set-preferences", helper::preferences_request(p->automatic_updates, p->start_at_login));
  if (const auto* d = std::get_if<change::Downloads>(&c.what))
    return run_kept(app, "set-downloads", helper::downloads_request(d->enabled, d->sites));
  if (std::holds_alternative<change::Disconnect>(c.what)) {
    auto answered = app.changed_status("disconnect", helper::disconnect_request());
    if (!answered) return std::unexpected(std::move(answered).error());
    // The computer is gone: its status is not shown again.
    shell.quit(0);
    return {};
  }
  if (std::holds_alternative<change::Connector>(c.what)) return connect(app);
  if (!own_grant) return run_kept(app, "fix", helper::fix_request(fix->next));

  // The two grants that belong to the app's own process: the system's
  // prompt, then its settings page, whatever the opener answers.
  if (fix->next == kGrantAccessibility) {
    (void)app.permissions().accessibility_trusted_with_prompt(true);
    (void)open_url(std::string(kAccessibilitySettings));
  } else {
    (void)app.permissions().screen_capture_request();
    note_screen_asked(true);
    (void)open_url(std::string(kScreenRecordingSettings));
  }
  return {};
}

Outcome toggle_pause(const Lumbra& app, bool paused) {
  if (!app.mock() && !real(app)) return unsupported();
  const bool starts = app.with_state([](Lumbra::Inner& in) {
    if (in.busy || in.pairing_running) return false;
    in.busy = true;
    in.notice.reset();
    return true;
  });
  if (!starts) return {};
  app.publish();
  const auto finish = [&app, paused](std::expected<Status, std::string> answered) {
    app.with_state([&](Lumbra::Inner& in) {
      in.busy = false;
      if (answered) {
        in.status = std::move(*answered);
      } else {
        in.notice = paused ? "Couldn't pause." : "Couldn't resume.";
      }
    });
    app.publish();
    app.request_refresh();
  };
  try {
    spawn_work_thread([&app, paused, finish] { finish(app.changed_status(paused ? "stop" : "start", std::nullopt)); });
  } catch (const std::system_error&) {
    finish(std::unexpected(std::string("NO_RESULT")));
  }
  return {};
}

Outcome stop_sharing(const Lumbra& app) {
  if (app.mock()) {
    app.with_state([](Lumbra::Inner& in) { in.stub.viewer.reset(); });
    app.publish();
    return {};
  }
  if (!app.screen().send("stop")) return std::unexpected(std::string("NO_RESULT"));
  app.publish();
  return {};
}

}  // namespace zorvik::desktop
