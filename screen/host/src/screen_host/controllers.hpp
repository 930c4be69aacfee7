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

struct GUIApplication {
  std::int32_t pid = 0;
  std::string name;
};

class GUIAccessController {
 public:
  // `kept`: the share controller's, which outlives this controller.
  GUIAccessController(std::filesystem::path root, KeptCaptures& kept) : kept_(kept), root_(std::move(root)) {}
  bool enabled = false;
  bool controlAllowed = false;
  std::vector<std::int32_t> selectedPIDs;
  std::vector<GUIApplication> applications;

  void stopNow() { kept_.removeAll(); }
  void refreshApplications() {}
  void refreshStatusService() {}
  // False: not a listed application.
  bool select(std::int32_t /*pid*/, bool /*allowed*/) { return false; }
  void enable(bool /*control*/, bool /*everything*/) {}

 private:
  KeptCaptures& kept_;
  std::filesystem::path root_;
};

}  // namespace zorvik::screen
