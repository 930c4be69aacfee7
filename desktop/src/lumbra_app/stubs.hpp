#pragma once
// The access, permission and assistant records the app and its web front
// end exchange, the access a status describes and the permissions an access
// needs, and the stub state that stands in for the helper and the cloud in
// mock mode. The two records the front end sends are read strictly: every
// member present with its JSON type, words matched exactly; other members
// are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "lumbra_protocol/status.hpp"

namespace zorvik::desktop::stubs {

enum class AccessMode : std::uint8_t { full, chosen };
enum class FileScope : std::uint8_t { home, disk, folders };
enum class PermissionId : std::uint8_t { screen_recording, accessibility, full_disk_access, browser_extension };

std::string_view word(PermissionId id);
// "home", "disk" or "folders".
std::string_view word(FileScope scope);
Result<PermissionId> read_permission_id(const JsonNode& node);

struct FileAccess {
  bool enabled = false;
  FileScope scope = FileScope::folders;
  std::vector<std::string> folders;
  bool read = false;
  bool edit = false;
  bool download = false;

  static Result<FileAccess> read_json(const JsonNode& node);
  void write(JsonWriter& out) const;
  bool operator==(const FileAccess&) const = default;
};

struct AgentAccess {
  bool enabled = false;
  std::vector<std::string> allowed;

  static Result<AgentAccess> read_json(const JsonNode& node);
  void write(JsonWriter& out) const;
  bool operator==(const AgentAccess&) const = default;
};

struct Access {
  AccessMode mode = AccessMode::chosen;
  FileAccess files;
  bool terminal = false;
  bool browser = false;
  bool screen = false;
  AgentAccess agents;

  static Result<Access> read_json(const JsonNode& node);
  void write(JsonWriter& out) const;
  bool operator==(const Access&) const = default;

  // The access a helper status describes.
  static Access from_status(const Status& status);
  // Everything off: mode chosen, files of no folders.
  static Access nothing();
  // Everything on: mode full, files of the whole disk.
  static Access everything();
};

struct Agent {
  std::string id;
  std::string name;
  void write(JsonWriter& out) const;
  bool operator==(const Agent&) const = default;
};

struct Permission {
  PermissionId id = PermissionId::screen_recording;
  bool allowed = false;
  void write(JsonWriter& out) const;
  bool operator==(const Permission&) const = default;
};

struct Assistant {
  std::string id;
  std::string name;
  std::string initial;
  bool connected = false;
  bool working = false;
  std::optional<std::string> last_active;
  void write(JsonWriter& out) const;
  bool operator==(const Assistant&) const = default;
};

// The permissions an access needs, in the order the window lists them.
std::vector<PermissionId> required_permissions(const Access& access);

// A known coding agent, or nothing.
std::optional<Agent> agent(std::string_view id);

struct StubState {
  std::vector<PermissionId> granted;
  std::vector<Assistant> assistants;
  std::vector<std::string> download_sites;
  std::optional<Access> access;
  std::optional<std::string> viewer;
  bool automatic_updates = true;
  bool start_at_login = true;
  std::uint8_t install_step = 0;  // 0 to 5; 5 is done

  static StubState fresh();     // nothing granted, nothing saved
  static StubState enrolled();  // set up, with full access
  // The state a mock scenario starts from (0 none, 1 enrolled, 2 sharing,
  // 3 denied, 4 expired).
  static StubState for_scenario(int scenario);
  // The mock screen setting's preset, while no access is saved: "choose"
  // asks for everything, any other value starts with full access.
  void apply_mock_screen(std::string_view setting);
  bool operator==(const StubState&) const = default;
};

}  // namespace zorvik::desktop::stubs
