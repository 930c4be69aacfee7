#pragma once
// The simulated backend's scenario as read from its file, shared by the
// facilities of the backend.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "screen_platform/platform.hpp"
#include "screen_platform/sim/sim_platform.hpp"

namespace zorvik::screen {

// The pasteboard as a scenario sets it: its items and, when given, its
// change count.
struct SimPasteboardState {
  std::vector<PasteboardOffer> items;
  std::optional<std::int64_t> changeCount;
  bool operator==(const SimPasteboardState&) const = default;
};

// One frame a simulated stream delivers. Absent sides take the stream's
// configured size; bytesPerRow absent: width × 4 + padding.
struct SimFrame {
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::uint32_t color = 0xff000000;  // blue in the low byte, alpha in the high one
  std::int64_t padding = 0;
  std::optional<std::int64_t> bytesPerRow;
  std::uint32_t format = kCapturePixelFormatBGRA;
  // Absent: a sample without any status.
  std::optional<std::int64_t> status = kCaptureFrameComplete;
  bool base = true;
  bool image = true;
};

struct SimScenario {
  bool screenRecording = false;
  bool accessibility = false;
  std::vector<ActiveDisplay> displays;
  std::optional<std::int64_t> clock;
  // Milliseconds of the steady clock, from its epoch.
  std::optional<std::int64_t> steadyMs;
  std::vector<CaptureWindow> windows;
  std::vector<CaptureScreen> screens;
  std::optional<std::string> contentError;
  bool grabs = true;
  std::uint32_t grabColor = 0xff000000;
  // Bytes left off the end of a grab's pixels, for a grab that does not
  // match its size.
  std::int64_t grabTrim = 0;
  std::vector<SimFrame> frames;
  bool repeat = false;
  std::optional<std::string> startError;
  std::optional<std::string> stopError;
  // Input (sim_input.cpp): the keyboard layout ("us", "qwertz", or "none",
  // which cannot be read), the make() that gives no event (counted from 1
  // since the scenario was read), and the text a post fails with.
  std::string keyboard = "us";
  std::optional<std::int64_t> refuseInput;
  std::optional<std::string> inputError;
  // Counts the reads of the scenario file: a new one starts a new count of makes.
  std::uint64_t generation = 0;
  // What another program put on the pasteboard, as the scenario says it.
  std::optional<SimPasteboardState> pasteboard;
  // Workspace (sim_workspace.cpp): the running applications, the host's
  // own pid when the scenario gives one, the front application, and the
  // on-screen window order front to back (absent: the on-screen "windows"
  // in their order; unreadable: none at all).
  std::vector<WorkspaceApplication> applications;
  std::optional<std::int32_t> ownPID;
  std::optional<std::int32_t> front;
  std::optional<std::vector<std::uint32_t>> windowOrder;
  bool windowOrderUnreadable = false;
  // The numbers of the windows marked "minimized".
  std::set<std::uint32_t> minimizedWindows;
  // Accessibility (sim_accessibility.cpp): the applications' trees as the
  // scenario gives them, read anew at every call, and whether the registry
  // answers.
  Json accessibilityApps = Json::array();
  bool accessibilityRegistry = true;
};

// The input members of a scenario.
void parseSimInput(const Json& scenario, SimScenario& into);
// The workspace members of a scenario.
void parseSimWorkspace(const Json& scenario, SimScenario& into);

// The scenario as last read, read again when the file's identity changed.
class SimScenarioFile {
 public:
  explicit SimScenarioFile(std::filesystem::path path) : path_(std::move(path)) {}
  SimScenario current();

 private:
  std::mutex mutex_;
  std::filesystem::path path_;
  std::string identity_;
  SimScenario scenario_;
  std::uint64_t reads_ = 0;
};

// One pasteboard item of the scenario or the record:
// {"types": [{"type": s, "data": s|null}...]}.
PasteboardOffer simPasteboardOffer(const Json& item);
Json simPasteboardJson(const PasteboardOffer& item);

// The pasteboard over the scenario: it takes the scenario's pasteboard
// whenever that changes (another program wrote), and notes the host's own
// writes in the record.
std::shared_ptr<ScreenPasteboard> simScreenPasteboard(std::shared_ptr<SimScenarioFile> scenario,
                                                      std::shared_ptr<SimRecord> record);

// The capture facility over the scenario, noting its streams and grabs in
// the record.
std::shared_ptr<ScreenCapture> simScreenCapture(std::shared_ptr<SimScenarioFile> scenario,
                                                std::shared_ptr<SimRecord> record);

// The accessibility facility over the scenario's trees, noting every
// action in the record.
std::shared_ptr<ScreenAccessibility> simScreenAccessibility(std::shared_ptr<SimScenarioFile> scenario,
                                                            std::shared_ptr<SimRecord> record);

// The input sink, noting every posted event in the record, and the keyboard
// layout of the scenario.
std::shared_ptr<ScreenInputSink> simScreenInput(std::shared_ptr<SimScenarioFile> scenario,
                                                std::shared_ptr<SimRecord> record);
std::shared_ptr<KeyboardLayout> simKeyboardLayout(std::shared_ptr<SimScenarioFile> scenario);

// The workspace of the scenario, noting every activation in the record.
std::shared_ptr<ScreenWorkspace> simScreenWorkspace(std::shared_ptr<SimScenarioFile> scenario,
                                                    std::shared_ptr<SimRecord> record);

}  // namespace zorvik::screen
