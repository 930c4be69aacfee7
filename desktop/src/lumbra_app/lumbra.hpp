#pragma once
// The app's one state object and the view the window and tray draw from.
// The view is rebuilt from the state on every request, under the state
// mutex, so it never mixes two states; nothing of it is stored.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "lumbra_app/clock.hpp"
#include "lumbra_app/pairing.hpp"
#include "lumbra_app/refresh.hpp"
#include "lumbra_app/screen/screen.hpp"
#include "lumbra_app/stubs.hpp"
#include "lumbra_protocol/status.hpp"
#include "platform/privacy_permissions.hpp"

namespace zorvik::desktop {

// Which helper the app drives, chosen once at start.
struct MockHelper {
  int scenario = 0;
};
struct RealHelper {
  std::filesystem::path path;
};
struct NoHelper {};
using HelperChoice = std::variant<MockHelper, RealHelper, NoHelper>;

// One event of a helper run, as far as the state reads it.
namespace event {
struct StatusEvent {
  Status status;
};
struct ErrorEvent {
  std::string code;
};
struct Harnesses {
  std::vector<std::string> found;
};
struct Connector {
  std::string state;
  std::string request_id;  // empty when the helper gave none
};
// "current", "available" or "unavailable", with the version the reader kept.
struct Update {
  std::string state;
  std::optional<std::string> version;
};
struct Other {};  // an event the state does not read, or an unreadable line
}  // namespace event
using HelperEvent = std::variant<event::StatusEvent, event::ErrorEvent, event::Harnesses, event::Connector,
                                 event::Update, event::Other>;

// Runs one helper command with the choice given and returns its events in
// order; without a runner nothing runs.
using HelperRunner = std::function<std::vector<HelperEvent>(const HelperChoice&, std::string_view command,
                                                            const std::optional<std::string>& request)>;

using screen::Screen;

// What the app knows of the system permissions beyond its own checks: the
// probe's answers (bit 0 Screen Recording, bit 1 Accessibility) and Full
// Disk Access (0 not known, 1 denied, 2 granted). The grant watcher
// adds whether a disk grant waits for the agent's restart, whether it was
// signalled (so it is signalled once), and its count of probing turns.
struct SystemGrants {
  std::atomic<std::uint8_t> probed{0};
  std::atomic<std::uint8_t> disk{0};
  std::atomic<bool> disk_newly_granted{false};
  std::atomic<bool> disk_grant_signalled{false};
  std::atomic<std::uint32_t> probe_turns{0};
};

// One entry of the tray menu; an empty id is a separator.
struct MenuEntry {
  std::string id;
  std::string text;
  bool check = false;
  bool enabled = false;
  bool checked = false;  // a check entry's mark
};

// The tray item's image: RGBA pixels, row by row.
struct TrayIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
// A plain 64 x 64 disc, until the marks of each state are drawn.
TrayIcon plain_icon();

// The tray item as the set-up creates it: a plain icon, a tooltip and its
// menu.
struct TrayItem {
  std::string id = "main";
  std::string tooltip = "Zorvik Lumbra";
  TrayIcon icon = plain_icon();
  std::vector<MenuEntry> menu;
};

// The menu as it is built, for the sharing case or not.
std::vector<MenuEntry> tray_menu(bool sharing);

struct Settings {
  bool start_at_login = false;
  bool automatic_updates = false;
  std::optional<std::string> version;
  std::optional<std::string> runtime;
  bool update_failed = false;
};

struct ConnectedAssistant {
  std::string name;
  std::optional<std::string> brand;
  std::string access;
  std::optional<std::string> last_active;
  bool working = false;
};

// The view model, written as one object with its members in this order.
struct View {
  bool mock = false;
  std::string platform = "macos";
  bool helper_found = false;
  bool can_pair = false;
  std::optional<std::string> start_screen;
  std::optional<std::string> device_name;
  std::optional<std::string> link;
  std::string mark = "idle";
  std::string status_line;
  Pairing pairing = pairing::Idle{};
  bool busy = false;
  bool can_pause = false;
  std::optional<std::string> notice;
  std::optional<stubs::Access> access;
  std::vector<stubs::Agent> agents;
  std::vector<stubs::Permission> permissions;
  InstallProgress install;
  Capabilities capabilities;
  std::vector<stubs::Assistant> assistants;
  std::optional<std::string> viewer;
  bool sharing = false;
  std::optional<std::string> account_name;
  std::optional<StatusAccount> account;
  std::optional<Settings> settings;
  std::vector<std::string> download_sites;
  std::optional<std::string> connector;
  std::vector<ConnectedAssistant> connected_assistants;
  bool assistants_known = false;
  bool disk_checked = false;

  void write(JsonWriter& out) const;
  std::string json() const;
};

// The relative time of a past moment, both in Unix seconds.
std::string ago(std::int64_t now, std::int64_t then);

// The permissions the status's access needs, each with whether it is
// granted, and the readiness report with the app's own system steps.
std::vector<stubs::Permission> real_permissions(const std::optional<Status>& status,
                                                zorvik_core::platform::PrivacyPermissions& system,
                                                const SystemGrants& grants);
Capabilities with_system_steps(Capabilities capabilities, const std::vector<stubs::Permission>& permissions,
                               bool disk_denied, bool mock);

class Lumbra {
 public:
  struct Options {
    HelperChoice helper = NoHelper{};
    std::optional<std::string> mock_screen{};
    stubs::StubState stub = stubs::StubState::fresh();
    bool mock = false;
    std::shared_ptr<Screen> screen = std::make_shared<Screen>();
    std::shared_ptr<zorvik_core::platform::PrivacyPermissions> permissions{};
    std::shared_ptr<const Clock> clock{};
    HelperRunner runner{};
  };
  explicit Lumbra(Options options);

  // Everything that changes, behind the state mutex.
  struct Inner {
    std::vector<std::string> found_agents;
    stubs::StubState stub;
    std::optional<Status> status;
    PairingSession pairing_session;
    std::optional<std::string> connector;
    std::optional<std::string> notice;
    bool pairing_running = false;
    bool busy = false;
  };

  View view() const;
  std::vector<HelperEvent> run_once(std::string_view command, const std::optional<std::string>& request) const;
  // The last status of a run, else the first error's code, else "NO_RESULT".
  std::expected<Status, std::string> changed_status(std::string_view command,
                                                    const std::optional<std::string>& request) const;
  // The gate of the commands that exist only in mock mode.
  std::expected<void, std::string> stub() const;
  bool wants_screen() const;

  // A short read or write of the state.
  template <class F>
  decltype(auto) with_state(F&& f) const {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(inner_);
  }

  const HelperChoice& helper() const { return helper_; }
  bool mock() const { return mock_.load(); }
  const Clock& clock() const { return *clock_; }
  SystemGrants& grants() const { return grants_; }
  Screen& screen() const { return *screen_; }
  zorvik_core::platform::PrivacyPermissions& permissions() const { return *permissions_; }
  // Called whenever the view should be sent again; set by the shell.
  void set_publisher(std::function<void()> publish);
  void publish() const;
  // The watcher's refresh channel, set at set-up; until then a request does
  // nothing.
  void set_refresh_channel(std::shared_ptr<RefreshChannel> channel) const;
  void request_refresh() const;

  mutable std::atomic<bool> pairing_abandon{false};
  mutable std::atomic<bool> pairing_stop{false};
  // Set while one update run goes on; only the run that set it clears it.
  mutable std::atomic<bool> update_busy{false};

 private:
  const HelperChoice helper_;
  const std::optional<std::string> mock_screen_;
  const std::shared_ptr<Screen> screen_;
  const std::shared_ptr<zorvik_core::platform::PrivacyPermissions> permissions_;
  const std::shared_ptr<const Clock> clock_;
  const HelperRunner runner_;
  mutable std::mutex helper_run_;
  mutable std::mutex state_mutex_;
  mutable Inner inner_;
  mutable SystemGrants grants_;
  mutable std::mutex publisher_mutex_;
  std::function<void()> publisher_;
  mutable std::mutex refresh_mutex_;
  mutable std::shared_ptr<RefreshChannel> refresh_;
  std::atomic<bool> mock_;
};

// Refreshes the found coding tools and the connector, then publishes.
void find_agents(const Lumbra& app);

}  // namespace zorvik::desktop
