#pragma once
// One window of an observed application, the live listing of the windows
// of a set of processes (ordered front to back, the front one and the
// minimized ones flagged), and the rule that pairs an accessibility window
// with a listed one.

// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "screen_capture/backend.hpp"
#include "screen_platform/platform.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

// A minimized window as accessibility reports it: its title (none when it
// is not a string) and its frame (windows without one are never reported).
struct GUIAccessibilityWindow {
  std::optional<std::string> title;
  CaptureRect frame;
  bool operator==(const GUIAccessibilityWindow&) const = default;
};

struct GUIWindow;

// What the live listing reads besides the platform; each member left empty
// takes the platform's own.
struct GUILiveSources {
  // The capture sources of exactly these processes, off-screen windows
  // included. Runs on a worker thread; its failure is passed on unchanged.
  std::function<RTCResult<std::vector<RTCSource>>(const std::set<std::int32_t>&)> sources;
  // The minimized windows of one process, each call bounded by the
  // accessibility timeout (1 s); by default the workspace's and the
  // accessibility facility's together.
  std::function<std::vector<GUIAccessibilityWindow>(std::int32_t pid)> minimized;
  // The clock of the minimized pass's deadline.
  std::function<std::chrono::steady_clock::time_point()> now;
};

struct GUIWindow {
  static constexpr std::size_t kAppUnits = 160;
  static constexpr std::size_t kTitleUnits = 300;
  static constexpr const char* kUntitled = "Window";
  // An on-screen window the on-screen list does not know, and an
  // off-screen window.
  static constexpr std::uint64_t kRankUnlisted = (std::uint64_t{1} << 63) - 2;
  static constexpr std::uint64_t kRankOffScreen = (std::uint64_t{1} << 63) - 1;
  static constexpr std::chrono::milliseconds kMinimizedBudget{1000};
  // How far (points) a frame may differ on each side and still match.
  static constexpr double kFrameSlack = 2;

  std::uint32_t id = 0;
  std::int32_t pid = 0;
  // The owning application's name, at most 160 UTF-16 units.
  std::string app;
  // At most 300 UTF-16 units; "Window" without a title.
  std::string title;
  // Global points: the bounds of the capture source.
  CaptureRect frame;
  bool onScreen = false;
  // The frontmost on-screen window of the frontmost application.
  bool front = false;
  bool minimized = false;
  std::optional<RTCSource> source;

  // Every window of the given processes: on-screen ones front to back,
  // then on-screen ones the on-screen list did not know, then off-screen
  // ones in source order, with the front and minimized flags. The source
  // listing and the minimized pass (accessibility calls) are awaited off
  // the calling thread; ranking and the front window run on the caller's
  // executor (the host's main thread). Fails only when the source listing
  // fails, with its error unchanged.
  static boost::asio::awaitable<RTCResult<std::vector<GUIWindow>>> live(ScreenPlatform platform,
                                                                        std::set<std::int32_t> pids,
                                                                        GUILiveSources with = {});

  // The windows of `pids` among `sources`, ranked, the front one flagged.
  static std::vector<GUIWindow> ordered(const ScreenPlatform& platform, const std::vector<RTCSource>& sources,
                                        const std::set<std::int32_t>& pids);
  // The minimized pass over ranked windows, within its 1 s deadline
  // (checked before each process); blocks on accessibility calls.
  static void markMinimized(const ScreenPlatform& platform, std::vector<GUIWindow>& windows,
                            const GUILiveSources& with = {});
};

// One candidate of a match: a title and a frame, either may be absent.
struct GUIMatchCandidate {
  std::optional<std::string> title;
  std::optional<CaptureRect> frame;
};

struct GUIMatchChoice {
  std::optional<std::size_t> index;
  // Several candidates matched equally well.
  bool several = false;
  bool operator==(const GUIMatchChoice&) const = default;
};

struct GUIWindowMatch {
  // The one candidate whose frame lies within 2 points of `bounds` on
  // each of x, y, width and height and whose title equals `title`; failing
  // both, the one matching by frame, else the one by title; a single
  // candidate that matches neither is still chosen (callers check it).
  static GUIMatchChoice choose(const std::vector<GUIMatchCandidate>& candidates,
                               const std::optional<std::string>& title, const CaptureRect& bounds);
  // Within 2 points on each of x, y, width and height.
  static bool near(const CaptureRect& a, const CaptureRect& b);
};

}  // namespace zorvik::screen
