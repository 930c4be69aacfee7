#pragma once
// The page's sixteen commands: the router the shells call, each command's
// arguments read the shell's way before its body runs, and where each body
// runs. Three commands answer on the loop's thread at once (get_view,
// start_pairing, stub_connect_assistant); the others run as tasks on the
// command runtime and answer when done, and their waits on a helper, the
// folder chooser or the mock pause go to its blocking pool. A blocking job
// that gives no result answers "NO_RESULT" (pick_folders: []). No body
// holds the state lock while a helper runs, the chooser is open or a page
// is being opened.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "lumbra_app/command_runtime.hpp"
#include "lumbra_app/lumbra.hpp"
#include "lumbra_app/shell.hpp"
#include "lumbra_bridge/system_grants.hpp"
#include "lumbra_ops/pairing.hpp"

namespace zorvik::desktop {

// Mock mode's pause before the body of ten of the commands.
inline constexpr std::chrono::milliseconds kMockPause{700};
// Mock mode's delays of the permission grant and the assistant's connect.
inline constexpr std::chrono::milliseconds kStubGrantDelay{1500};
inline constexpr std::chrono::milliseconds kStubConnectDelay{1200};

// The update run: its outcome as JSON text, or its failure code. It blocks
// for the helper's runs.
using UpdateRun = std::function<std::expected<std::string, std::string>()>;

class Updates;
// The app's update runs as the router takes them; `updates` must outlive
// the router.
UpdateRun update_run(const Updates& updates);

class Commands {
 public:
  struct Parts {
    const Lumbra& app;
    Pairings& pairings;
    const SystemHooks& hooks;
    CommandRuntime& runtime;
    UpdateRun update_run;
  };
  explicit Commands(Parts parts) : parts_(std::move(parts)) {}

  // The shell the commands' chooser and a disconnect use; until it is
  // attached those answer "NO_RESULT".
  void attach(Shell& shell) { shell_ = &shell; }

  // The router the shells call.
  bool route(std::string_view name, const JsonNode& args, const CommandReply& reply);
  CommandRouter router() {
    return [this](std::string_view name, const JsonNode& args, const CommandReply& reply) {
      return route(name, args, reply);
    };
  }

 private:
  Parts parts_;
  std::atomic<Shell*> shell_{nullptr};
};

}  // namespace zorvik::desktop
