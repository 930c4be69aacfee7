#include "install/profile_document.hpp"

#include "common/text.hpp"
#include "install/launchd_jobs.hpp"
#include "protocol/json_text.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

namespace {

bool isFalse(const json* value) {
  return isBool(value) && !value->get<bool>();
}

bool isTrue(const json* value) {
  return isBool(value) && value->get<bool>();
}

bool inventoryMatchesConsent(const json* inventory, bool collectApps) {
  if (!inventory || !inventory->is_object() || inventory->size() != 4) return false;
  for (const char* key : {"disabled_sources", "hbom", "pbom", "sbom"})
    if (!member(*inventory, key)) return false;
  if (!isTrue(member(*inventory, "sbom")) || !isFalse(member(*inventory, "hbom")) ||
      !isFalse(member(*inventory, "pbom")))
    return false;
  // Element by element: strings equal, in the same order.
  return *member(*inventory, "disabled_sources") == InventoryProfile::document(collectApps)["disabled_sources"];
}

}  // namespace

namespace InventoryProfile {

const std::array<std::string_view, 32>& disabledSources() {
  static constexpr std::array<std::string_view, 32> kSources{"dpkg",          "rpm",        "apk",
                                                             "docker",        "registry",   "appx",
                                                             "patches",       "pkgutil",    "app_bundle",
                                                             "brew",          "pip",        "go",
                                                             "npm",           "gem",        "cargo",
                                                             "maven",         "nuget",      "composer",
                                                             "pub",           "cocoapods",  "swift",
                                                             "hex",           "cran",       "julia",
                                                             "hackage",       "conan",      "vscode_extension",
                                                             "claude_plugin", "mcp_server", "shell_plugin",
                                                             "drivers",       "os"};
  return kSources;
}

json document(bool collectApps) {
  json sources = json::array();
  for (const auto source : disabledSources())
    if (!(collectApps && source == "app_bundle")) sources.push_back(source);
  return json{{"disabled_sources", std::move(sources)}, {"hbom", false}, {"pbom", false}, {"sbom", true}};
}

}  // namespace InventoryProfile

std::string profileDocument(const std::string& deviceName, const std::string& serverURL, const std::string& clientID,
                            const std::string& rootTopic, const std::string& certDir, bool collectApps) {
  for (const auto* text : {&deviceName, &serverURL, &clientID, &rootTopic, &certDir})
    if (!zorvik::is_valid_utf8(*text)) throw LumbraFailure("INTERNAL", "Could not encode the agent profile.");
  const json profile{
      {"name", deviceName},
      {"platform", "darwin"},
      {"connection",
       {{"transport", "mqtt"},
        {"server_url", serverURL},
        {"device_id", clientID},
        {"root_topic", rootTopic},
        {"cert_dir", certDir},
        {"mqtt",
         {{"keep_alive", "30s"},
          {"clean_session", true},
          {"prefer_quic", true},
          {"tls",
           {{"ca_cert_path", certDir + "/ca.pem"},
            {"client_cert_path", certDir + "/device.crt"},
            {"client_key_path", certDir + "/device.key"}}}}},
        {"cert_renewal", {{"enabled", false}}}}},
      {"service-runtime", {{"service_name", AgentLabel::agent()}}},
      {"inventory", InventoryProfile::document(collectApps)},
      {"security",
       {{"max_payload_bytes", 524288},
        {"expose_sensitive_telemetry", false},
        {"rpc", {{"allowed_commands", json::array()}}}}},
  };
  return profileText(profile);
}

std::string profileText(const nlohmann::json& profile, bool finalLineFeed) {
  std::string text = fileJson(profile, true);
  if (finalLineFeed && !text.ends_with('\n')) text += '\n';
  return text;
}

json withInventory(std::string_view data, bool collectApps) {
  json profile = readJsonObject(data);
  profile["inventory"] = InventoryProfile::document(collectApps);
  return profile;
}

void assertProfileSafe(const std::string& data, bool collectApps) {
  const json profile = readJsonObject(data);
  auto tampered = [] {
    return LumbraFailure("PROFILE_TAMPERED",
                         "The agent profile is not the consented read-only profile. The agent was not started.");
  };
  if (profile.empty() || member(profile, "ai-access")) throw tampered();
  const json* runtime = member(profile, "service-runtime");
  const json* service = runtime ? member(*runtime, "service_name") : nullptr;
  if (!service || *service != json(AgentLabel::agent())) throw tampered();
  const json* connection = member(profile, "connection");
  const json* renewal = connection ? member(*connection, "cert_renewal") : nullptr;
  if (!renewal || !renewal->is_object() || !isFalse(member(*renewal, "enabled"))) throw tampered();
  const json* security = member(profile, "security");
  if (!security || !isFalse(member(*security, "expose_sensitive_telemetry"))) throw tampered();
  const json* rpc = member(*security, "rpc");
  const json* commands = rpc ? member(*rpc, "allowed_commands") : nullptr;
  if (!commands || !commands->is_array() || !commands->empty()) throw tampered();
  if (!inventoryMatchesConsent(member(profile, "inventory"), collectApps)) throw tampered();
}

}  // namespace zorvik::lumbra
