#include "session/commands.hpp"

#include <array>

#include "session/environment.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

using Keys = std::set<std::string>;

RequestRule before(std::size_t limit, std::vector<Keys> keySets) {
  return RequestRule{limit, std::move(keySets), RequestTiming::BeforeInstall};
}
RequestRule after(std::size_t limit, std::vector<Keys> keySets) {
  return RequestRule{limit, std::move(keySets), RequestTiming::AfterInstall};
}

std::vector<CommandEntry>& table() {
  using M = InstallMode;
  static std::vector<CommandEntry> t{
      {"status", std::nullopt, M::IfPresent},
      {"chrome-profiles", std::nullopt, M::IfPresent},
      {"claude-connector-preview", std::nullopt, M::IfPresent},
      {"claude-connector-status", std::nullopt, M::IfPresent},
      {"claude-connector-install", after(1024, {{"confirm", "requestId"}}), M::IfPresent},
      {"harnesses", std::nullopt, M::None},
      // The nested "consent" object's members are checked by the onboard request's own parser.
      {"onboard", before(65536, {{"deviceName", "approvedRoots", "consent"}}), M::CreateIfApplying},
      {"start", std::nullopt, M::Open},
      {"stop", std::nullopt, M::Open},
      {"check-updates", std::nullopt, M::IfPresent},
      {"apply-update", std::nullopt, M::Open},
      {"set-preferences", before(65536, {{"automaticUpdates", "startAtLogin"}}), M::Open},
      {"set-app-inventory", before(4096, {{"enabled"}}), M::Open},
      {"set-roots", before(65536, {{"scope", "approvedRoots"}}), M::Open},
      {"set-execution", before(4096, {{"enabled"}}), M::Open},
      {"set-full-access", before(4096, {{"enabled"}}), M::Open},
      {"set-screen", before(4096, {{"enabled"}}), M::Open},
      {"set-agents", before(4096, {{"enabled"}}), M::Open},
      {"cloud-sync", std::nullopt, M::IfPresent},
      {"set-browser", before(4096, {{"enabled"}, {"enabled", "profile"}}), M::Open},
      {"fix", before(4096, {{"next"}}), M::Open},
      {"set-writes", before(65536, {{"enabled", "approvedRoots"}}), M::Open},
      {"set-downloads", before(4096, {{"enabled", "allowedOrigins"}}), M::Open},
      {"automation-setup-prepare", after(1024, {{"path"}}), M::Open},
      {"automation-setup-status", after(1024, {{"path"}}), M::Open},
      {"periodic-update", std::nullopt, M::IfPresent},
      {"disconnect", before(65536, {{"confirmed"}}), M::IfPresent},
  };
  return t;
}

}  // namespace

std::span<const CommandEntry> commandTable() {
  return table();
}

void setCommandHandler(std::string_view name, CommandHandler handler) {
  for (auto& entry : table())
    if (entry.name == name) entry.handler = handler;
}

std::string parseCommand(const std::vector<std::string>& arguments) {
  if (arguments.size() == 3 && arguments[2] == "--json") {
    for (const auto& entry : commandTable())
      if (entry.name == arguments[1]) return arguments[1];
  }
  throw LumbraFailure("USAGE", "The command was not recognized. Nothing was changed.");
}

nlohmann::json readRequest(const LumbraEnvironment& env, const RequestRule& rule) {
  const std::string data = env.stdin->read(rule.limit);
  for (std::size_t i = 0; i + 1 < rule.keySets.size(); ++i) {
    try {
      return parseBoundedObject(data, rule.keySets[i]);
    } catch (const LumbraFailure&) {
      // The next key set is tried; the last one's failure stands.
    }
  }
  return parseBoundedObject(data, rule.keySets.back());
}

}  // namespace zorvik::lumbra
