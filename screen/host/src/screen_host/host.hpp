#pragma once
// The screen host: applies the desktop app's commands to the two
// controllers, keeps the standing share armed, and writes the state line
// "screen" whenever what it shows changed. Everything here runs on the one
// thread that runs the io_context.

// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "screen_gui/access_controller.hpp"
#include "screen_host/command.hpp"
#include "screen_platform/platform.hpp"
#include "screen_share/rtc_share_controller.hpp"

namespace zorvik::screen {

class ScreenHost {
 public:
  using Write = std::function<void(std::string_view bytes)>;

  // Builds the host for the install root (neither created nor checked) and
  // writes the first state line. The tick runs every `tick` from the first
  // turn of `io` on.
  ScreenHost(boost::asio::io_context& io, std::filesystem::path root, ScreenPlatform platform, Write write,
             std::chrono::steady_clock::duration tick = std::chrono::seconds(5));
  // The share controller may outlive the host in a task still queued: it
  // stops reporting here.
  ~ScreenHost();
  ScreenHost(const ScreenHost&) = delete;
  ScreenHost& operator=(const ScreenHost&) = delete;

  boost::asio::awaitable<void> apply(ScreenCommand command);
  // Brings the standing share and observation into line with the permissions.
  boost::asio::awaitable<void> arm();
  // Writes state() when its bytes differ from the last line written.
  void report();
  // The fourteen members, the permissions and displays read anew.
  Json state();
  // One timer tick: the status service, pruning, report(), then arm().
  void tick();
  // Stops the timer, the share and observation before the process exits.
  void shutdown();

  bool standing() const { return standing_; }
  RTCShareController& share() { return *share_; }
  GUIAccessController& observation() { return observation_; }

 private:
  boost::asio::awaitable<void> run_timer(std::chrono::steady_clock::duration every);
  // report() on the next turn, once however many changes were announced,
  // and not when a report already ran after the last of them.
  void reportSoon();

  boost::asio::io_context& io_;
  ScreenPlatform platform_;
  std::shared_ptr<RTCShareController> share_;
  GUIAccessController observation_;
  Write write_;
  boost::asio::steady_timer timer_;
  bool timerStopped_ = false;
  std::string last_;
  bool standing_ = false;
  bool arming_ = false;
  bool listsSources_ = false;
  bool listsApplications_ = false;
  bool reportPending_ = false;
  // Reports so far, and their count at the last announcement.
  std::uint64_t reports_ = 0;
  std::uint64_t announcedAt_ = 0;
  // Held weakly by the reports that changes schedule.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// The process around the host, on the calling thread: SIGPIPE ignored, the
// install root under the user's home folder, standard input read on a
// thread of its own, SIGTERM or the end of input ending through shutdown()
// with status 0 (the process exits from here). `applied`, when set, hears
// each command as it is handed to the host.
[[noreturn]] void runScreenMain(ScreenPlatform platform, std::function<void(const ScreenCommand&)> applied = {});

}  // namespace zorvik::screen
