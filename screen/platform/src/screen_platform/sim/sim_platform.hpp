#pragma once
// The simulated backend of the test program: a scenario file that the test
// may rewrite while the host runs (read again whenever its identity
// changes), and a record of what the host was asked to do, as JSON lines in
// "<scenario>.record" beside it.
//
// Scenario: {"screenRecording": bool, "accessibility": bool,
//            "displays": [{"id": n, "x": n, "y": n, "width": n, "height": n}...],
//            "clock": whole Unix seconds}
// every member optional (absent: not granted, no display, the system clock);
// the first display is the main one. A scenario that does not read keeps
// the last one that did.

#include <filesystem>
#include <memory>

#include "common/json.hpp"
#include "screen_platform/platform.hpp"

namespace zorvik::screen {

class SimScenario;

// Appends one JSON line to the record.
class SimRecord {
 public:
  explicit SimRecord(std::filesystem::path path) : path_(std::move(path)) {}
  void add(const Json& entry);

 private:
  std::filesystem::path path_;
};

struct SimScreenPlatform {
  ScreenPlatform platform;
  std::shared_ptr<SimRecord> record;
};

SimScreenPlatform simScreenPlatform(const std::filesystem::path& scenario);

}  // namespace zorvik::screen
