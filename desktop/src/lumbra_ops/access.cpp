#include "lumbra_ops/access.hpp"

#include <optional>
#include <string_view>
#include <variant>

#include "lumbra_bridge/helper/requests.hpp"

namespace zorvik::desktop {

namespace {

bool broad(std::string_view scope) {
  return scope == "home" || scope == "disk";
}

// Whether the record asks for less than full access grants, by the switches
// full access holds (scope and folders are not among them).
bool leaves_full_access(const stubs::Access& wanted, const Status& before) {
  const stubs::Access had = stubs::Access::from_status(before);
  return !wanted.files.enabled || wanted.terminal != had.terminal || wanted.browser != had.browser ||
         wanted.screen != had.screen || wanted.agents.enabled != had.agents.enabled ||
         wanted.files.edit != had.files.edit || wanted.files.download != had.files.download;
}

// The commands of one save, run in order; the first error ends it.
class Save {
 public:
  Save(const Lumbra& app, const Status& before) : app_(app), latest_(before) {}

  bool run(std::string_view command, const std::string& request) {
    auto answered = app_.changed_status(command, request);
    if (!answered) {
      error_ = std::move(answered).error();
      return false;
    }
    latest_ = std::move(*answered);
    ran_ = true;
    return true;
  }
  const Status& latest() const { return latest_; }
  bool ran() const { return ran_; }
  const std::string& error() const { return error_; }

 private:
  const Lumbra& app_;
  Status latest_;
  bool ran_ = false;
  std::string error_;
};

Outcome failed(const Lumbra& app, std::string code) {
  app.publish();
  app.request_refresh();
  return std::unexpected(std::move(code));
}

// The chosen record's commands; false at the first error.
bool run_chosen(Save& save, const stubs::Access& a, const Status& before) {
  const stubs::FileAccess& files = a.files;
  const std::string wanted{files.enabled ? stubs::word(files.scope) : "none"};
  const std::string current =
      before.file_scope ? *before.file_scope : (before.approved_roots.empty() ? "none" : "folders");
  if (broad(wanted)) {
    if (wanted != current && !save.run("set-roots", helper::broad_roots_request(wanted))) return false;
  } else {
    const std::vector<std::string> roots = wanted == "folders" ? files.folders : std::vector<std::string>{};
    const bool differs = wanted != current || (wanted == "folders" && roots != before.approved_roots);
    if (differs && !save.run("set-roots", helper::roots_request(roots))) return false;
  }
  if (before.full_access && leaves_full_access(a, before) &&
      !save.run("set-full-access", helper::execution_request(false)))
    return false;
  if (a.terminal != before.shell_enabled && !save.run("set-execution", helper::execution_request(a.terminal)))
    return false;
  {
    const Status& latest = save.latest();
    const bool broad_read = latest.file_scope && broad(*latest.file_scope);
    const std::vector<std::string>& folders = broad_read ? latest.approved_roots : files.folders;
    const bool on = files.enabled && files.edit && !folders.empty();
    if ((on != latest.writes_enabled || (on && folders != latest.write_roots)) &&
        !save.run("set-writes", helper::writes_request(on, on ? folders : std::vector<std::string>{})))
      return false;
  }
  const bool downloads = files.enabled && files.download;
  if (downloads != before.downloads_enabled &&
      !save.run("set-downloads", helper::downloads_request(downloads, before.download_origins)))
    return false;
  if (a.browser != before.browser_enabled && !save.run("set-browser", helper::execution_request(a.browser)))
    return false;
  if (a.screen != save.latest().screen_enabled && !save.run("set-screen", helper::execution_request(a.screen)))
    return false;
  if (a.agents.enabled != save.latest().agents_enabled &&
      !save.run("set-agents", helper::execution_request(a.agents.enabled)))
    return false;
  return true;
}

}  // namespace

void keep(const Lumbra& app, Status status) {
  app.with_state([&](Lumbra::Inner& in) {
    if (in.status && status.installed && status.capabilities.empty()) status.capabilities = in.status->capabilities;
    in.status = std::move(status);
  });
  app.publish();
  app.request_refresh();
}

Outcome apply_access(const Lumbra& app, const SystemHooks& hooks, const stubs::Access& access) {
  if (app.mock()) {
    app.with_state([&](Lumbra::Inner& in) { in.stub.access = access; });
    app.publish();
    return {};
  }
  const std::optional<Status> before = app.with_state([](const Lumbra::Inner& in) { return in.status; });
  if (!before || !before->installed) return failed(app, "NOT_INSTALLED");
  if (!std::holds_alternative<RealHelper>(app.helper())) return failed(app, "UNSUPPORTED");

  Save save(app, *before);
  if (access.mode == stubs::AccessMode::full) {
    if (!save.run("set-full-access", helper::execution_request(true))) return failed(app, save.error());
  } else {
    if (access.files.download && !before->downloads_enabled && before->download_origins.empty())
      return failed(app, "CHOOSE_SITES");
    if (access.files.enabled && access.files.scope == stubs::FileScope::folders && access.files.folders.empty())
      return failed(app, "CHOOSE_FOLDER");
    if (!run_chosen(save, access, *before)) return failed(app, save.error());
    if (!save.ran()) return {};
  }
  keep(app, save.latest());
  check_newly_on(app, hooks, *before, save.latest());
  return {};
}

Outcome set_full_access(const Lumbra& app, const SystemHooks& hooks, bool enabled) {
  if (app.mock()) {
    app.with_state([&](Lumbra::Inner& in) {
      if (enabled) {
        in.stub.access = stubs::Access::everything();
      } else {
        if (!in.stub.access) in.stub.access = stubs::Access::everything();
        in.stub.access->mode = stubs::AccessMode::chosen;
      }
    });
    app.publish();
    return {};
  }
  if (!std::holds_alternative<RealHelper>(app.helper())) return std::unexpected(std::string("UNSUPPORTED"));
  const std::optional<Status> before = app.with_state([](const Lumbra::Inner& in) { return in.status; });
  auto answered = app.changed_status("set-full-access", helper::execution_request(enabled));
  if (!answered) return std::unexpected(std::move(answered).error());
  keep(app, *answered);
  if (before) check_newly_on(app, hooks, *before, *answered);
  return {};
}

}  // namespace zorvik::desktop
