#include "lumbra_app/stubs.hpp"

#include <algorithm>
#include <array>

#include "common/json_fields.hpp"
#include "lumbra_protocol/json_words.hpp"

namespace zorvik::desktop::stubs {

using namespace zorvik::json_table;

namespace {

constexpr std::array<std::string_view, 2> kModes{"full", "chosen"};
constexpr std::array<std::string_view, 3> kScopes{"home", "disk", "folders"};
constexpr std::array<std::string_view, 4> kPermissions{"screenRecording", "accessibility", "fullDiskAccess",
                                                       "browserExtension"};

using ModeCodec = JsonWords<AccessMode, 2, kModes, false>;
using ScopeCodec = JsonWords<FileScope, 3, kScopes, false>;
using PermissionCodec = JsonWords<PermissionId, 4, kPermissions, false>;

constexpr auto kFileFields = json_fields(
    "FileAccess", json_field("enabled", &FileAccess::enabled), json_field<ScopeCodec>("scope", &FileAccess::scope),
    json_field("folders", &FileAccess::folders), json_field("read", &FileAccess::read),
    json_field("edit", &FileAccess::edit), json_field("download", &FileAccess::download));

constexpr auto kAgentAccessFields = json_fields("AgentAccess", json_field("enabled", &AgentAccess::enabled),
                                                json_field("allowed", &AgentAccess::allowed));

// The nested records by their own readers and writers.
template <class T>
struct RecordCodec {
  static Result<T> read(const JsonNode& n) { return T::read_json(n); }
  static void write(JsonWriter& w, const T& v) { v.write(w); }
};

constexpr auto kAccessFields =
    json_fields("Access", json_field<ModeCodec>("mode", &Access::mode),
                json_field<RecordCodec<FileAccess>>("files", &Access::files), json_field("terminal", &Access::terminal),
                json_field("browser", &Access::browser), json_field("screen", &Access::screen),
                json_field<RecordCodec<AgentAccess>>("agents", &Access::agents));

constexpr auto kAgentFields = json_fields("Agent", json_field("id", &Agent::id), json_field("name", &Agent::name));

constexpr auto kPermissionFields = json_fields("Permission", json_field<PermissionCodec>("id", &Permission::id),
                                               json_field("allowed", &Permission::allowed));

constexpr auto kAssistantFields =
    json_fields("Assistant", json_field("id", &Assistant::id), json_field("name", &Assistant::name),
                json_field("initial", &Assistant::initial), json_field("connected", &Assistant::connected),
                json_field("working", &Assistant::working), json_field("lastActive", &Assistant::last_active));

std::vector<Assistant> three_assistants() {
  return {{"claude", "Claude", "C", false, false, std::nullopt},
          {"chatgpt", "ChatGPT", "G", false, false, std::nullopt},
          {"grok", "Grok", "X", false, false, std::nullopt}};
}

}  // namespace

std::string_view word(PermissionId id) {
  return kPermissions[static_cast<std::size_t>(id)];
}
std::string_view word(FileScope scope) {
  return kScopes[static_cast<std::size_t>(scope)];
}
Result<PermissionId> read_permission_id(const JsonNode& node) {
  return PermissionCodec::read(node);
}

Result<FileAccess> FileAccess::read_json(const JsonNode& node) {
  return json_read(node, kFileFields);
}
void FileAccess::write(JsonWriter& out) const {
  json_write(out, *this, kFileFields);
}
Result<AgentAccess> AgentAccess::read_json(const JsonNode& node) {
  return json_read(node, kAgentAccessFields);
}
void AgentAccess::write(JsonWriter& out) const {
  json_write(out, *this, kAgentAccessFields);
}
Result<Access> Access::read_json(const JsonNode& node) {
  return json_read(node, kAccessFields);
}
void Access::write(JsonWriter& out) const {
  json_write(out, *this, kAccessFields);
}
void Agent::write(JsonWriter& out) const {
  json_write(out, *this, kAgentFields);
}
void Permission::write(JsonWriter& out) const {
  json_write(out, *this, kPermissionFields);
}
void Assistant::write(JsonWriter& out) const {
  json_write(out, *this, kAssistantFields);
}

Access Access::from_status(const Status& status) {
  Access a;
  a.mode = status.full_access ? AccessMode::full : AccessMode::chosen;
  if (status.file_scope == "home") {
    a.files.scope = FileScope::home;
  } else if (status.file_scope == "disk") {
    a.files.scope = FileScope::disk;
  } else {
    a.files.scope = FileScope::folders;
    a.files.folders = status.approved_roots;
  }
  a.files.enabled = a.files.read = !status.approved_roots.empty();
  a.files.edit = status.writes_enabled;
  a.files.download = status.downloads_enabled;
  a.terminal = status.shell_enabled;
  a.browser = status.browser_enabled;
  a.screen = status.screen_enabled;
  a.agents.enabled = status.agents_enabled;
  return a;
}

Access Access::nothing() {
  return Access{};
}

Access Access::everything() {
  Access a;
  a.mode = AccessMode::full;
  a.files = FileAccess{true, FileScope::disk, {}, true, true, true};
  a.terminal = a.browser = a.screen = true;
  a.agents.enabled = true;
  return a;
}

std::vector<PermissionId> required_permissions(const Access& access) {
  std::vector<PermissionId> out;
  if (access.screen) {
    out.push_back(PermissionId::screen_recording);
    out.push_back(PermissionId::accessibility);
  }
  if (access.files.enabled && access.files.scope == FileScope::disk) out.push_back(PermissionId::full_disk_access);
  if (access.browser) out.push_back(PermissionId::browser_extension);
  return out;
}

std::optional<Agent> agent(std::string_view id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAgents{
      {{"claude", "Claude Code"}, {"codex", "Codex"}, {"cursor", "Cursor"}, {"pi", "Pi"}}};
  for (const auto& [known, name] : kAgents) {
    if (known == id) return Agent{std::string(known), std::string(name)};
  }
  return std::nullopt;
}

StubState StubState::fresh() {
  StubState s;
  s.assistants = three_assistants();
  return s;
}

StubState StubState::enrolled() {
  StubState s = fresh();
  s.granted = {PermissionId::screen_recording, PermissionId::full_disk_access, PermissionId::browser_extension};
  s.assistants[0].connected = s.assistants[0].working = true;
  s.assistants[1].connected = true;
  s.assistants[1].last_active = "2 hours ago";
  s.download_sites = {"https://github.com", "https://huggingface.co"};
  s.access = Access::everything();
  s.install_step = 5;
  return s;
}

StubState StubState::for_scenario(int scenario) {
  if (scenario == 1) return enrolled();
  if (scenario == 2) {
    StubState s = enrolled();
    s.granted.push_back(PermissionId::accessibility);
    s.viewer = "Claude";
    return s;
  }
  return fresh();
}

void StubState::apply_mock_screen(std::string_view setting) {
  if (access) return;
  if (setting == "choose") {
    access = Access::nothing();
    granted.clear();
  } else {
    access = Access::everything();
    granted = {PermissionId::screen_recording};
  }
  install_step = 3;
}

}  // namespace zorvik::desktop::stubs
