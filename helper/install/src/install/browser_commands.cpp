#include "install/browser_commands.hpp"

#include "install/browser_broker.hpp"
#include "install/browser_extension.hpp"
#include "install/browser_link.hpp"
#include "install/consent_commands.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/status_event.hpp"
#include "platform/linux/host_tools.hpp"
#include "protocol/json_text.hpp"
#include "session/commands.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

namespace {

constexpr const char* kChromeDownloadPage = "https://www.google.com/chrome/";
constexpr const char* kFullDiskAccessSettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// Runs the platform's `open` with `arguments`: the status event when it
// exited 0 in time, else "NOT_OPENED". A runner that cannot start it throws.
void openWith(const LumbraEnvironment& env, const InstallLayout& layout, const std::vector<std::string>& arguments) {
  const auto open = zorvik_core::platform::host_tools::tool("open");
  // Nothing of the helper's environment is passed on, except on this system
  // where the stand-in's state folder lives.
  std::map<std::string, std::string> environment;
  if (auto it = env.inheritedEnvironment.find("ZORVIK_STANDIN_STATE_DIR"); it != env.inheritedEnvironment.end())
    environment.emplace(it->first, it->second);
  const auto out = env.run(open.path.string(), arguments, environment, 10.0, std::nullopt);
  if (out.status != 0 || out.timedOut)
    throw LumbraFailure("NOT_OPENED", "That could not be opened. Nothing was changed.");
  printStatus(env, layout);
}

// Offers the pairing address in Chrome once the host manifest is in place
// and the broker runs; otherwise the status tells the app what is missing.
void connectBrowser(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state) {
  if (!fullyEnrolled(layout, state))
    throw LumbraFailure("NOT_INSTALLED", "This Mac is not fully enrolled. Nothing was opened.");
  const std::string& binding = *state.bindingId;
  if (layout.browserPolicy(binding).enabled) {
    (void)refreshBrowserBroker(env, layout, state);
  } else if (state.fullAccess == true) {
    enableBrowser(env, layout, state, binding);
  } else {
    throw LumbraFailure("BROWSER_OFF", "Turn Browser on first. Nothing was opened.");
  }
  bool placed = false;
  try {
    placed = BrowserExtension::registerHost(env, layout);
  } catch (...) {
    placed = false;
  }
  if (placed && probeService(env, AgentLabel::browser()).state == "running") {
    if (const auto address = BrowserLink::address(env, layout, binding); address && !env.openInChrome(*address)) {
      BrowserLink::unmake(layout);
      throw LumbraFailure("NOT_OPENED", "Chrome could not be opened.");
    }
    printStatus(env, layout);
    return;
  }
  // No link can be offered yet: the readiness report tells the app what is missing.
  writeStatusLine(env, localStatus(env, &layout).first);
}

}  // namespace

void enableBrowser(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state,
                   const std::string& bindingId, const BrowserExtension::PlaceFunction& placer) {
  const auto app = BrowserExtension::resources(env.helperPath);
  if (!env.fileExists(app.node.string()) || !env.fileExists(app.broker.string()))
    throw LumbraFailure("APP_UPDATE_REQUIRED", "Update Zorvik Lumbra before enabling Chrome access.");
  (void)BrowserExtension::registerHost(env, layout, placer);
  startBrowserBroker(env, layout, state.startAtLogin, false);
  layout.writeBrowserPolicy(bindingId, true);
}

void browserPermission(const LumbraEnvironment& env, CommandContext& context) {
  const json& request = *context.request;
  const json* profile = member(request, "profile");
  if (!request.at("enabled").is_boolean() || (profile && !profile->is_string()))
    throw LumbraFailure("CONSENT_REJECTED", "Choose whether to allow Chrome access.");
  const bool enabled = request.at("enabled").get<bool>();
  Enrolled install;
  LayoutCloser closer{install.layout};
  openEnrolled(env, "This Mac is not fully enrolled. Chrome access was not changed.", install);
  if (enabled) {
    enableBrowser(env, *install.layout, install.state, install.bindingId);
  } else {
    stopBrowserBroker(env);
    install.layout->writeBrowserPolicy(install.bindingId, false);
  }
  printStatus(env, *install.layout);
}

void openNextStep(const LumbraEnvironment& env, CommandContext& context) {
  const json& next = context.request->at("next");
  std::shared_ptr<InstallLayout> layout = InstallLayout::open(env.home / std::string(kInstallRootPath), env, false);
  LayoutCloser closer{layout};
  const InstallState state = layout->readState();
  const std::string step = next.is_string() ? next.get<std::string>() : std::string();
  if (step == "CONNECT_BROWSER" || step == "RECONNECT_EXTENSION") return connectBrowser(env, *layout, state);
  if (step == "OPEN_CHROME") return openWith(env, *layout, {"-a", "Google Chrome"});
  if (step == "INSTALL_CHROME") return openWith(env, *layout, {kChromeDownloadPage});
  if (step == "GRANT_FULL_DISK_ACCESS") return openWith(env, *layout, {kFullDiskAccessSettings});
  throw LumbraFailure("USAGE", "The command was not recognized. Nothing was changed.");
}

void registerBrowserCommands() {
  setCommandHandler("set-browser", browserPermission);
  setCommandHandler("fix", openNextStep);
}

}  // namespace zorvik::lumbra
