#pragma once
// The two controllers the host owns, as the smallest stand-ins its state
// line needs: no sources, no applications, nothing shared or observed. The
// RTC share and GUI access work replaces them.

// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "screen_requests/kept_captures.hpp"

namespace zorvik::screen {

struct ShareSource {
  std::string id;
  std::string name;
  bool control = false;  // a display source (true) or a window (false)
};

class RTCShareController {
 public:
  // The kept captures are made with the controller, which empties their
  // folder of whatever an earlier run left.
  explicit RTCShareController(std::filesystem::path root)
      : kept(root / "nodes" / "lumbra-gui" / "kept"), root_(std::move(root)) {}
  bool standing = false;
  bool sharingEnabled = false;
  bool controlAllowed = false;
  bool captureActive = false;
  bool startingShare = false;
  bool hasSession = false;
  std::string sourceID;
  std::vector<ShareSource> sources;
  KeptCaptures kept;

  // Nothing kept outlives the standing share.
  void stopNow() { kept.removeAll(); }
  boost::asio::awaitable<void> stopShare() { co_return; }
  boost::asio::awaitable<void> refreshSources() { co_return; }
  boost::asio::awaitable<void> prepare() { co_return; }
  boost::asio::awaitable<void> startShare(const ShareSource&, bool) { co_return; }
  // Whether a screen-tools client used the share less than 300 s before `now`.
  bool recentlyUsed(std::int64_t /*now*/) const { return false; }

 private:
  std::filesystem::path root_;
};

}  // namespace zorvik::screen
