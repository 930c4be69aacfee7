#include "install/profile_upkeep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "install/device_status.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "install/profile_document.hpp"
#include "install/read_policy.hpp"
#include "protocol/json_text.hpp"
#include "session/cloud_addresses.hpp"
#include "session/consent_requests.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The profile and the read policy are small; anything larger is not ours.
constexpr std::size_t kProfileLimit = 1 << 20;
constexpr std::int64_t kPayloadLimit = 524288;

constexpr const char* kTampered =
    "The agent profile is not the consented read-only profile. The agent was not started.";
constexpr const char* kMigrationMismatch = "Slot migration does not match the legacy agent. Nothing was copied.";

fs::path profilePath(const InstallLayout& layout) {
  return layout.root() / "config" / "profile.yaml";
}
fs::path legacyAgentPath(const InstallLayout& layout) {
  return layout.root() / "bin" / "zorvik-agent";
}

// Whether any journalled operation is open: the agent update, app update,
// enrolment and reset journals, read in that order. Read errors pass on.
bool operationOpen(const InstallLayout& layout) {
  return layout.readUpdateJournal() || layout.readAppJournal() || layout.readEnrollmentJournal() ||
         layout.readResetJournal();
}

// The same for the upgrades, where a journal that cannot be read counts as
// absent; each journal is tried on its own.
bool operationOpenLenient(const InstallLayout& layout) noexcept {
  auto present = [](auto read) {
    try {
      return read();
    } catch (...) {
      return false;
    }
  };
  return present([&] { return layout.readUpdateJournal().has_value(); }) ||
         present([&] { return layout.readAppJournal().has_value(); }) ||
         present([&] { return layout.readEnrollmentJournal().has_value(); }) ||
         present([&] { return layout.readResetJournal().has_value(); });
}

// True for a JSON number whose integer part is at least the payload limit.
bool payloadLimitReached(const json* value) {
  if (!value || !value->is_number()) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() >= static_cast<std::uint64_t>(kPayloadLimit);
  if (value->is_number_integer()) return value->get<std::int64_t>() >= kPayloadLimit;
  return std::trunc(value->get<double>()) >= static_cast<double>(kPayloadLimit);
}

// Writes `profile` when it is still the consented profile. Never throws.
void writeUpgraded(const InstallLayout& layout, const json& profile, bool collectApps) noexcept {
  try {
    const std::string bytes = profileText(profile);
    assertProfileSafe(bytes, collectApps);
    InstallLayout::writeSecret(profilePath(layout), bytes);
  } catch (...) {
  }
}

const std::string* nonEmptyText(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// The whole profile rendered anew from its identity members.
void renderAnew(const InstallLayout& layout, const json& profile, bool collectApps) {
  const LumbraFailure tampered("PROFILE_TAMPERED", kTampered);
  const json* name = member(profile, "name");
  if (!name || !name->is_string() || !validDeviceName(name->get_ref<const std::string&>())) throw tampered;
  const json* connection = member(profile, "connection");
  if (!connection || !connection->is_object()) throw tampered;
  const auto* server = nonEmptyText(*connection, "server_url");
  const auto* device = nonEmptyText(*connection, "device_id");
  const auto* topic = nonEmptyText(*connection, "root_topic");
  const json* certDir = member(*connection, "cert_dir");
  if (!server || !device || !topic || !certDir || !certDir->is_string() ||
      certDir->get_ref<const std::string&>() != (layout.root() / "certs").string())
    throw tampered;
  const std::string bytes = profileDocument(name->get_ref<const std::string&>(), *server, *device, *topic,
                                            certDir->get_ref<const std::string&>(), collectApps);
  InstallLayout::writeSecret(profilePath(layout), bytes);
  assertProfileSafe(bytes, collectApps);
}

LumbraFailure migrationUnknown(const char* message) {
  return LumbraFailure("MIGRATION_UNKNOWN", message, false, true);
}

bool ownedRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::string readProfile(const InstallLayout& layout) {
  auto text = readSecretFile(profilePath(layout), kProfileLimit);
  if (!text) throw LumbraFailure("PROFILE_TAMPERED", kTampered);
  return std::move(*text);
}

void ensureRuntimeProfile(const LumbraEnvironment& env, const InstallLayout& layout) {
  const std::string profile = readProfile(layout);
  const InstallState state = layout.readState();
  const bool collectApps = layout.appInventoryEnabled(state.bindingId);

  bool consented = true;
  try {
    assertProfileSafe(profile, collectApps);
  } catch (...) {
    consented = false;
  }
  if (consented) {
    raisePayloadLimit(layout, profile, collectApps);
    preferQUIC(layout, collectApps);
    return;
  }

  if (!state.intentionallyStopped || probeService(env, AgentLabel::agent()).state != "stopped")
    throw LumbraFailure("INVENTORY_STOP_REQUIRED",
                        "The configured profile does not match the local inventory choice. Stop the agent before "
                        "reconciling it; nothing was restarted.");
  if (operationOpen(layout))
    throw LumbraFailure("INVENTORY_UPDATE_PENDING",
                        "Resolve the original enrollment or update before reconciling inventory. Nothing was changed.");

  const json document = withInventory(profile, collectApps);
  const std::string reconciled = profileText(document);
  try {
    assertProfileSafe(reconciled, collectApps);
  } catch (...) {
    renderAnew(layout, document, collectApps);
    return;
  }
  InstallLayout::writeSecret(profilePath(layout), reconciled);
}

void raisePayloadLimit(const InstallLayout& layout, std::string_view profile, bool collectApps) noexcept {
  try {
    json document = readJson(profile);
    if (!document.is_object()) return;
    auto security = document.find("security");
    if (security == document.end() || !security->is_object()) return;
    if (payloadLimitReached(member(*security, "max_payload_bytes"))) return;
    if (operationOpenLenient(layout)) return;
    (*security)["max_payload_bytes"] = kPayloadLimit;
    writeUpgraded(layout, document, collectApps);
  } catch (...) {
  }
}

void preferQUIC(const InstallLayout& layout, bool collectApps) noexcept {
  try {
    json document = readJson(readProfile(layout));
    if (!document.is_object()) return;
    auto connection = document.find("connection");
    if (connection == document.end() || !connection->is_object()) return;
    auto mqtt = connection->find("mqtt");
    if (mqtt == connection->end() || !mqtt->is_object() || mqtt->contains("prefer_quic")) return;
    if (operationOpenLenient(layout)) return;
    (*mqtt)["prefer_quic"] = true;
    writeUpgraded(layout, document, collectApps);
  } catch (...) {
  }
}

bool legacyBlocksExecution(const InstallLayout& layout, const std::string& agentPath) noexcept {
  const fs::path legacy = legacyAgentPath(layout);
  if (!fileExists(legacy)) return false;
  try {
    if (!ownedRegularFile(fileStat(legacy))) return true;
    return sha256File(legacy) == sha256File(agentPath);
  } catch (...) {
    return true;
  }
}

bool legacyCanContinue(const InstallLayout& layout, const InstallState& state,
                       std::chrono::system_clock::time_point now) {
  if (!state.bindingId || !validBinding(*state.bindingId)) return false;
  if (state.approvedRoots.empty()) return false;
  const auto token = readLumbraToken(layout);
  if (!token || token->bindingId != *state.bindingId || !DeviceStatus::boundedExpiry(token->expiresAt, now))
    return false;
  const fs::path policy = layout.root() / "config" / "lumbra-read-policy.json";
  if (!fileExists(policy)) return false;
  try {
    const auto bytes = readSecretFile(policy, kProfileLimit);
    if (!bytes) return false;
    assertReadPolicy(*bytes, *state.bindingId, state.approvedRoots, state.fileScope);
  } catch (...) {
    return false;
  }
  return true;
}

void boundaryLegacyAgent(const LumbraEnvironment& env, const InstallLayout& layout, const InstallState& state) {
  const fs::path legacy = legacyAgentPath(layout);
  const bool present = fileExists(legacy);
  const std::optional<MigrationJournal> journal = layout.readMigrationJournal();
  if (!present && !journal) return;

  if (probeService(env, AgentLabel::agent()).state != "stopped")
    throw migrationUnknown("The agent was not proven stopped. The legacy agent was not selected.");
  if (!legacyCanContinue(layout, state, env.now()))
    throw LumbraFailure("RECONNECT_REQUIRED", "Reconnect is required. The legacy agent was not installed.");
  if (!present) throw migrationUnknown(kMigrationMismatch);
  if (!ownedRegularFile(fileStat(legacy)))
    throw migrationUnknown("The legacy agent is not an owned file. It was not selected.");
  if (journal && sha256File(legacy) != journal->sourceDigest) throw migrationUnknown(kMigrationMismatch);
  for (const char* slot : {"a", "b"}) {
    const fs::path agent = layout.root() / "slots" / slot / "zorvik-agent";
    if (fileExists(agent) && legacyBlocksExecution(layout, agent.string()))
      throw migrationUnknown("The slot matches the legacy agent. It was not started.");
  }
  if (journal) layout.clearMigrationJournal();
}

}  // namespace zorvik::lumbra
