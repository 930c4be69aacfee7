#include "screen_gui/window.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <map>

#include "screen_gui/names.hpp"

namespace zorvik::screen {

namespace asio = boost::asio;

namespace {

// The source listings and minimized passes of every live() in the process
// run here, never on the caller's thread.
asio::thread_pool& listing_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// `work()` on the pool, awaited; the caller resumes on its own executor.
template <class T>
asio::awaitable<T> off_thread(std::function<T()> work) {
  co_return co_await asio::co_spawn(
      listing_pool(), [&]() -> asio::awaitable<T> { co_return work(); }, asio::use_awaitable);
}

std::uint64_t rank(const GUIWindow& w, const std::map<std::uint32_t, std::size_t>& position) {
  if (!w.onScreen) return GUIWindow::kRankOffScreen;
  const auto it = position.find(w.id);
  return it == position.end() ? GUIWindow::kRankUnlisted : it->second;
}

// The process's minimized windows: those the workspace shows minimized
// (under X11 the window manager's hidden state, which toolkits' accessibility
// does not carry over for an iconified window), then those its
// accessibility reports minimized with a frame (each call bounded by the
// facility).
std::vector<GUIAccessibilityWindow> minimized_windows(const ScreenPlatform& platform, std::int32_t pid) {
  std::vector<GUIAccessibilityWindow> out;
  if (platform.workspace)
    for (WorkspaceWindow& w : platform.workspace->minimizedWindows(pid)) out.push_back({std::move(w.title), w.bounds});
  const AccessibilityHandle app = platform.accessibility ? platform.accessibility->application(pid) : nullptr;
  if (!app) return out;
  for (const AccessibilityHandle& window : app->windows()) {
    if (!window) continue;
    AccessibilityAttributes a = window->attributes();
    if (a.minimized == true && a.frame) out.push_back({std::move(a.title), *a.frame});
  }
  return out;
}

void mark_minimized(std::vector<GUIWindow>& windows, const GUILiveSources& with) {
  const auto deadline = with.now() + GUIWindow::kMinimizedBudget;
  std::set<std::int32_t> owners;
  for (const GUIWindow& w : windows)
    if (!w.onScreen) owners.insert(w.pid);
  for (const std::int32_t pid : owners) {
    if (with.now() > deadline) continue;
    std::vector<std::size_t> at;
    std::vector<GUIMatchCandidate> candidates;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const GUIWindow& w = windows[i];
      if (w.pid != pid || w.onScreen) continue;
      at.push_back(i);
      candidates.push_back({w.source && w.source->window ? w.source->window->title : std::nullopt, w.frame});
    }
    for (const GUIAccessibilityWindow& ax : with.minimized(pid)) {
      const GUIMatchChoice choice = GUIWindowMatch::choose(candidates, ax.title, ax.frame);
      if (!choice.index) continue;
      const GUIMatchCandidate& c = candidates[*choice.index];
      if (GUIWindowMatch::near(*c.frame, ax.frame) || c.title == ax.title) windows[at[*choice.index]].minimized = true;
    }
  }
}

}  // namespace

std::vector<GUIWindow> GUIWindow::ordered(const ScreenPlatform& platform, const std::vector<RTCSource>& sources,
                                          const std::set<std::int32_t>& pids) {
  std::map<std::uint32_t, std::size_t> position;
  if (platform.workspace)
    if (auto listed = platform.workspace->onScreenWindows())
      for (std::size_t i = 0; i < listed->size(); ++i) position.emplace((*listed)[i], i);

  std::vector<GUIWindow> windows;
  for (const RTCSource& source : sources) {
    if (!source.window || !source.window->owner) continue;
    const CaptureWindow& w = *source.window;
    if (!pids.contains(w.owner->pid)) continue;
    GUIWindow out;
    out.id = w.id;
    out.pid = w.owner->pid;
    out.app = guiSystemText(w.owner->name, kAppUnits);
    out.title = guiSystemText(w.title.value_or(kUntitled), kTitleUnits);
    out.frame = source.bounds;
    out.onScreen = w.onScreen;
    out.source = source;
    windows.push_back(std::move(out));
  }
  std::stable_sort(windows.begin(), windows.end(),
                   [&](const GUIWindow& a, const GUIWindow& b) { return rank(a, position) < rank(b, position); });

  if (platform.workspace)
    if (const auto front = platform.workspace->frontmostPID()) {
      const auto it = std::find_if(windows.begin(), windows.end(),
                                   [&](const GUIWindow& w) { return w.onScreen && w.pid == *front; });
      if (it != windows.end()) it->front = true;
    }
  return windows;
}

void GUIWindow::markMinimized(const ScreenPlatform& platform, std::vector<GUIWindow>& windows,
                              const GUILiveSources& given) {
  GUILiveSources with = given;
  if (!with.now) with.now = [] { return std::chrono::steady_clock::now(); };
  if (!with.minimized) with.minimized = [&platform](std::int32_t pid) { return minimized_windows(platform, pid); };
  mark_minimized(windows, with);
}

asio::awaitable<RTCResult<std::vector<GUIWindow>>> GUIWindow::live(ScreenPlatform platform, std::set<std::int32_t> pids,
                                                                   GUILiveSources with) {
  auto list = with.sources;
  if (!list)
    list = [&platform](const std::set<std::int32_t>& wanted) {
      return ScreenCaptureBackend::sources(platform, wanted, true);
    };
  auto sources = co_await off_thread<RTCResult<std::vector<RTCSource>>>([&] { return list(pids); });
  if (!sources) co_return std::unexpected(sources.error());
  std::vector<GUIWindow> windows = ordered(platform, *sources, pids);
  // Accessibility calls may each wait for an application that does not
  // answer: the host's thread awaits them instead of making them.
  co_return co_await off_thread<std::vector<GUIWindow>>([&] {
    markMinimized(platform, windows, with);
    return std::move(windows);
  });
}

bool GUIWindowMatch::near(const CaptureRect& a, const CaptureRect& b) {
  return std::abs(a.x - b.x) <= GUIWindow::kFrameSlack && std::abs(a.y - b.y) <= GUIWindow::kFrameSlack &&
         std::abs(a.width - b.width) <= GUIWindow::kFrameSlack &&
         std::abs(a.height - b.height) <= GUIWindow::kFrameSlack;
}

GUIMatchChoice GUIWindowMatch::choose(const std::vector<GUIMatchCandidate>& candidates,
                                      const std::optional<std::string>& title, const CaptureRect& bounds) {
  std::vector<std::size_t> by_frame, by_title, both;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const GUIMatchCandidate& c = candidates[i];
    if (c.frame && near(*c.frame, bounds)) by_frame.push_back(i);
    if (title && c.title == *title) by_title.push_back(i);
  }
  for (const std::size_t i : by_frame)
    if (std::find(by_title.begin(), by_title.end(), i) != by_title.end()) both.push_back(i);
  const std::vector<std::size_t>& chosen = !both.empty() ? both : !by_frame.empty() ? by_frame : by_title;
  if (chosen.empty()) return candidates.size() == 1 ? GUIMatchChoice{0, false} : GUIMatchChoice{std::nullopt, false};
  if (chosen.size() == 1) return {chosen.front(), false};
  return {std::nullopt, true};
}

}  // namespace zorvik::screen
