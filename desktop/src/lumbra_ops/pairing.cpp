#include "lumbra_ops/pairing.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/json_string.hpp"
#include "common/text.hpp"
#include "lumbra_app/publish.hpp"
#include "lumbra_bridge/helper/requests.hpp"
#include "lumbra_ops/pages.hpp"
#include "platform/linux/host_tools.hpp"

namespace zorvik::desktop {

namespace {

namespace platform = zorvik_core::platform;

constexpr std::string_view kFallbackName = "Mac";
constexpr std::size_t kMaxNameCharacters = 80;
// Far more than a name of 80 characters in any encoding.
constexpr std::size_t kMaxNameOutput = 4096;

// The name's characters when every one is printable, none otherwise.
std::optional<std::size_t> printable_characters(std::string_view name) {
  std::size_t count = 0;
  for (std::size_t p = 0; p < name.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_seq(name, p, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7f) return std::nullopt;
    p += n;
    ++count;
  }
  return count;
}

// A non-owning handle on what the app keeps for its whole life.
template <class T>
std::shared_ptr<T> borrowed(T& object) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

RunOutcome run_onboard(const Lumbra& app, const PairingHelper& helper, const std::string& request,
                       const helper::Sink& sink) {
  if (const auto* real = std::get_if<RealHelper>(&app.helper())) {
    const helper::World world{
        .permissions = borrowed(app.permissions()), .grants = &app.grants(), .clock = borrowed(app.clock())};
    return helper::run(real->path, "onboard", request, app.pairing_abandon, app.pairing_stop, sink, world);
  }
  if (std::holds_alternative<MockHelper>(app.helper()) && helper.mock)
    return helper.mock->run("onboard", app.pairing_abandon, app.pairing_stop, sink);
  return RunOutcome::not_started();
}

}  // namespace

std::string computer_name(const platform::ToolCommand& scutil) {
  platform::ToolCommand tool = scutil;
  tool.max_output = kMaxNameOutput;
  const auto ran = platform::run_tool_captured(tool, {"--get", "ComputerName"});
  if (!ran || !ran->succeeded()) return std::string(kFallbackName);
  const std::string text = lossy_utf8(ran->out);
  const std::string_view name = trim(text);
  const auto characters = printable_characters(name);
  if (!characters || *characters == 0 || *characters > kMaxNameCharacters) return std::string(kFallbackName);
  return std::string(name);
}

std::string computer_name() {
  return computer_name(platform::host_tools::tool("scutil"));
}

void pair_once(const Lumbra& app, const protocol::HelperEvent& event, bool& open_allowed) {
  const std::optional<std::string> page = app.with_state([&](Lumbra::Inner& s) {
    s.pairing_session.apply(event);
    return s.pairing_session.activation_url;
  });
  if (open_allowed && page) {
    open_allowed = false;
    // The user can still open it from the window.
    (void)open_lumbra_page(app, *page);
  }
  app.publish();
}

void run_pairing(const Lumbra& app, const PairingHelper& helper) {
  const std::string request = helper::pair_request(computer_name());
  int expired_restarts = 0;
  bool open_allowed = true;
  for (;;) {
    const RunOutcome outcome =
        run_onboard(app, helper, request, [&](protocol::HelperEvent e) { pair_once(app, e, open_allowed); });
    const NextRound next = app.with_state([&](Lumbra::Inner& s) {
      s.pairing_session.finish(outcome);
      app.pairing_stop = false;
      return s.pairing_session.next_round(expired_restarts);
    });
    if (next == NextRound::stop) break;
    if (next == NextRound::fresh) {
      expired_restarts = 0;
      open_allowed = true;
    } else {
      ++expired_restarts;
      open_allowed = false;
    }
    app.publish();
  }
  const bool installed = app.with_state([](Lumbra::Inner& s) {
    s.pairing_running = false;
    return std::holds_alternative<pairing::Installed>(s.pairing_session.pairing);
  });
  app.publish();
  app.request_refresh();
  if (installed && std::holds_alternative<MockHelper>(app.helper())) progress_run(app);
}

std::expected<void, std::string> new_code(const Lumbra& app) {
  if (std::holds_alternative<NoHelper>(app.helper())) return std::unexpected("UNSUPPORTED");
  const std::optional<std::string> refused = app.with_state([&](Lumbra::Inner& s) -> std::optional<std::string> {
    PairingSession& p = s.pairing_session;
    if (s.status && s.status->installed) return "ENROLLED";
    if (!s.pairing_running) return "NOT_PAIRING";
    if (p.unknown_outcome()) return "UNKNOWN_OUTCOME";
    if (!std::holds_alternative<pairing::Waiting>(p.pairing) || p.setup_started || p.new_code_requested)
      return "TOO_LATE";
    p.new_code_requested = true;
    p.activation_url.reset();
    p.pairing = pairing::Contacting{};
    // Raised under the lock, so that it belongs to this run: the attempt
    // lowers it under the same lock once the run is over, and a request
    // that comes later finds the phase moved on and is refused.
    app.pairing_stop = true;
    return std::nullopt;
  });
  if (refused) return std::unexpected(*refused);
  app.publish();
  return {};
}

std::expected<void, std::string> Pairings::start_pairing() {
  if (std::holds_alternative<NoHelper>(app_.helper())) return std::unexpected("UNSUPPORTED");
  const bool start = app_.with_state([](Lumbra::Inner& s) {
    if (s.pairing_running || s.pairing_session.unknown_outcome() || (s.status && s.status->installed)) return false;
    s.pairing_running = true;
    s.pairing_session.begin();
    return true;
  });
  if (!start) return {};
  app_.pairing_abandon = false;
  app_.publish();
  std::lock_guard lock(thread_mutex_);
  // The last attempt let go of `pairing_running`; its thread is at its end.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] { run_pairing(app_, helper_); });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return {};
}

Pairings::~Pairings() {
  std::lock_guard lock(thread_mutex_);
  if (!thread_.joinable()) return;
  app_.pairing_abandon = true;
  thread_.join();
}

}  // namespace zorvik::desktop
