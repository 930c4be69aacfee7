// The readiness report: each capability's state, the facts behind it and
// the next step to offer, decided from the readiness facts alone.
#include "install/harness_discovery.hpp"
#include "install/readiness.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

namespace {

// Where one node plug-in stands.
struct Install {
  enum Kind { installed, rejected, installing, unknown } kind = unknown;
  const NodeListing::Node* node = nullptr;
  std::string reason;
};

Install install(const ReadinessFacts& facts, const std::string& domain) {
  if (!facts.nodes) return {};
  const auto node = facts.nodes->nodes.find(domain);
  if (node != facts.nodes->nodes.end() && node->second.enabled) return {Install::installed, &node->second, {}};
  const auto carried = facts.nodes->bundled.find(domain);
  if (carried != facts.nodes->bundled.end() && carried->second == "rejected") {
    const auto reason = facts.nodes->rejected.find(domain);
    return {Install::rejected, nullptr, reason == facts.nodes->rejected.end() ? std::string() : reason->second};
  }
  return {Install::installing, nullptr, {}};
}

class Builder {
 public:
  explicit Builder(const ReadinessFacts& facts) : facts_(facts), versions_(Readiness::versions(facts)) {}

  // {"version": v} of the listed node of `domain` when v passes the text test.
  json version(const std::string& domain) const {
    json out = json::object();
    if (!facts_.nodes) return out;
    const auto node = facts_.nodes->nodes.find(domain);
    if (node != facts_.nodes->nodes.end() && Readiness::versionText(node->second.version))
      out["version"] = node->second.version;
    return out;
  }

  // The detail over the versions (the detail wins a clash), and `next` only when given.
  json entry(const char* state, const json& detail, const char* next = nullptr) const {
    json merged = versions_;
    for (const auto& [key, value] : detail.items()) merged[key] = value;
    json out{{"state", state}, {"detail", std::move(merged)}};
    if (next) out["next"] = next;
    return out;
  }

  // The entry of a plug-in still installing or rejected; nothing otherwise.
  std::optional<json> pending(const std::string& domain) const {
    switch (install(facts_, domain).kind) {
      case Install::installing:
        return entry("setting_up", {{"install", "installing"}});
      case Install::rejected:
        return entry("unavailable", {{"install", "failed"}}, "UPDATE_APP");
      default:
        return std::nullopt;
    }
  }

  json files() const {
    json d = version("lumbra-files");
    d["scope"] = facts_.fileScope;
    d["folders"] = facts_.folders;
    d["scopes"] =
        Readiness::filesHasScopes(facts_.nodes) ? json::array({"folders", "home", "disk"}) : json::array({"folders"});
    const bool none = facts_.fileScope == "none";
    const bool recent = facts_.fileChoiceRecent;
    const Install files = install(facts_, "lumbra-files");
    switch (files.kind) {
      case Install::installed: {
        const std::string& health = files.node->health;
        if (none) return facts_.fullAccess ? entry("needs_you", d, "CHOOSE_FOLDER") : entry("off", d);
        if (facts_.folderMissing) return entry("needs_you", d, "CHOOSE_FOLDER");
        if (health == "degraded" && !recent) {
          d["system"] = "denied";
          return entry(facts_.fileScope == "folders" ? "needs_you" : "ready", d, "GRANT_FULL_DISK_ACCESS");
        }
        if (health == "healthy") {
          if (!recent) d["system"] = "allowed";
          return entry("ready", d);
        }
        return recent ? entry("ready", d) : entry("needs_you", d, "CHOOSE_FOLDER");
      }
      case Install::rejected:
        d["install"] = "failed";
        if (none && files.reason.find("unavailable at load") != std::string::npos)
          return entry("needs_you", d, "CHOOSE_FOLDER");
        return entry("unavailable", d, "UPDATE_APP");
      case Install::installing:
        d["install"] = "installing";
        return entry("setting_up", d);
      case Install::unknown:
        break;
    }
    if (none) return entry("off", d);
    return entry(facts_.serviceSaysFilesReady == true ? "ready" : "setting_up", d);
  }

  json terminal() const {
    if (auto pendingEntry = pending("lumbra-shell")) return *pendingEntry;
    json d = version("lumbra-shell");
    d["tmux"] = facts_.tmux;
    if (!facts_.terminalOn) return entry("off", d);
    // A carried tmux is placed by the same status request.
    if (facts_.tmux == "missing" && facts_.tmuxCarried) return entry("setting_up", d);
    return entry("ready", d);
  }

  json browser() const {
    if (auto pendingEntry = pending("lumbra-browser")) return *pendingEntry;
    if (!facts_.chromeInstalled) return entry("unavailable", {{"chrome", "missing"}});
    json d = version("lumbra-browser");
    if (facts_.connection) d["connection"] = *facts_.connection;
    if (!facts_.browserOn && !facts_.fullAccess) return entry("off", d);
    if (facts_.connection == "connected" && facts_.browserRunning) return entry("ready", d);
    if (!facts_.browserOn) return entry("needs_you", d, "CONNECT_BROWSER");
    if (facts_.browserHostTrouble) {
      d["host"] = *facts_.browserHostTrouble;
      // Full Disk Access reported neither way counts as not granted.
      if (*facts_.browserHostTrouble == "refused" && facts_.diskAccess != true)
        return entry("needs_you", d, "GRANT_FULL_DISK_ACCESS");
      return entry("unavailable", d);
    }
    if (facts_.browserRunning) {
      if (!facts_.browserPaired) return entry("needs_you", d, "CONNECT_BROWSER");
      if (!facts_.chromeRunning) return entry("needs_you", d, "OPEN_CHROME");
      return facts_.browserSettling ? entry("setting_up", d) : entry("needs_you", d, "RECONNECT_EXTENSION");
    }
    if (facts_.browserSettling) return entry("setting_up", d);
    d["adapter"] = "stopped";
    return entry("unavailable", d);
  }

  json screen() const {
    if (facts_.nodes && !facts_.nodes->nodes.contains("rtc"))
      return entry("unavailable", {{"transport", "missing"}}, "UPDATE_APP");
    if (auto pendingEntry = pending("lumbra-rtc")) return *pendingEntry;
    if (!facts_.fullAccess && !facts_.screenOn) return entry("off", json::object());
    json b = json::object();
    if (facts_.displays >= 2) b = {{"display", "main"}, {"displays", facts_.displays}};
    if (facts_.screenRecording != true) return entry("needs_you", b, "GRANT_SCREEN_RECORDING");
    if (facts_.accessibility == true) return entry("ready", b);
    b["control"] = false;
    return entry("ready", b, "GRANT_ACCESSIBILITY");
  }

  json agents() const {
    json names = json::array();
    for (const auto& tool : harnessTools())
      for (const auto& found : facts_.agents)
        if (found == tool.id) {
          names.push_back(tool.name);
          break;
        }
    json d = version("lumbra-agents");
    d["found"] = facts_.agents;
    d["agents"] = std::move(names);
    switch (install(facts_, "lumbra-agents").kind) {
      case Install::installed:
        if (!facts_.agentsOn) return entry("off", d);
        return facts_.agents.empty() ? entry("needs_you", d, "INSTALL_AGENT") : entry("ready", d);
      case Install::rejected:
        d["install"] = "failed";
        return entry("unavailable", d, "UPDATE_APP");
      case Install::installing:
        if (facts_.nodes->bundled.contains("lumbra-agents")) {
          d["install"] = "installing";
          return entry("setting_up", d);
        }
        break;
      case Install::unknown:
        break;
    }
    return entry("unavailable", d);
  }

 private:
  const ReadinessFacts& facts_;
  json versions_;
};

}  // namespace

bool Readiness::versionText(const std::string& text) {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    const bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

json Readiness::versions(const ReadinessFacts& facts) {
  json out = json::object();
  if (versionText(facts.app)) out["app"] = facts.app;
  if (facts.runtime && versionText(*facts.runtime)) out["runtime"] = *facts.runtime;
  return out;
}

json Readiness::report(const ReadinessFacts& facts) {
  const Builder builder(facts);
  return json{{"files", builder.files()},
              {"terminal", builder.terminal()},
              {"browser", builder.browser()},
              {"screen", builder.screen()},
              {"agents", builder.agents()}};
}

}  // namespace zorvik::lumbra
