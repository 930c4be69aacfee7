#pragma once
// The accessibility facility: the elements other applications expose (their
// windows, controls and menu bars) as shared handles that read the live
// element at every call, and the three actions the screen tools take on
// them. Role, subrole and action names are the facility's own vocabulary
// ("AXButton", "AXTextField" with the subrole "AXSecureTextField", "AXPress"
// …), whatever the backend's toolkit calls them, so nothing above the
// platform layer knows the backend.
//
// Every call is bounded: it returns within kAccessibilityCallTimeout (plus
// the time to hand it over) even when the application does not answer,
// with the defaults below for whatever could not be read. Calls may come
// from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "screen_platform/capture.hpp"

namespace zorvik::screen {

// How long one accessibility call may wait for the application.
inline constexpr std::chrono::milliseconds kAccessibilityCallTimeout{1000};
// The most children one element hands out.
inline constexpr std::size_t kAccessibilityChildLimit = 500;

// The facility's role names for what backends report (one table per
// backend maps its own roles to these).
namespace ax {
inline constexpr const char* application = "AXApplication";
inline constexpr const char* window = "AXWindow";
inline constexpr const char* sheet = "AXSheet";
inline constexpr const char* button = "AXButton";
inline constexpr const char* textField = "AXTextField";
inline constexpr const char* textArea = "AXTextArea";
inline constexpr const char* staticText = "AXStaticText";
inline constexpr const char* group = "AXGroup";
inline constexpr const char* unknown = "AXUnknown";
inline constexpr const char* menuBar = "AXMenuBar";
// A file chooser is a sheet with this identifier (the open panel).
inline constexpr const char* openPanelIdentifier = "open-panel";
// Subroles.
inline constexpr const char* secureTextField = "AXSecureTextField";
inline constexpr const char* dialog = "AXDialog";
inline constexpr const char* standardWindow = "AXStandardWindow";
// Actions.
inline constexpr const char* press = "AXPress";
}  // namespace ax

// An element's value: text, or a number.
using AccessibilityValue = std::variant<std::string, double>;

// One reading of an element's attributes. Absent members could not be read
// (or do not apply); strings are UTF-8 as the application gave them,
// possibly invalid or huge: readers clean and cut them.
struct AccessibilityAttributes {
  // False when the application did not answer in time: what follows is
  // partly or wholly the defaults.
  bool answered = true;
  std::string role;  // empty when unreadable
  std::string subrole;
  std::string identifier;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> placeholder;
  // Never read for a secure text field (subrole AXSecureTextField): absent.
  std::optional<AccessibilityValue> value;
  std::optional<bool> enabled;
  std::optional<bool> focused;
  std::optional<bool> selected;
  // Windows only.
  std::optional<bool> minimized;
  // Never true for a secure text field.
  bool valueSettable = false;
  std::vector<std::string> actions;
  // Global points, origin at the top-left of the main display.
  std::optional<CaptureRect> frame;
};

// The reading of an element that did not answer in time.
inline AccessibilityAttributes accessibilityUnanswered() {
  AccessibilityAttributes a;
  a.answered = false;
  return a;
}

class AccessibilityElement;
// Elements are shared, never copied: two holders of one handle read and act
// on the same element.
using AccessibilityHandle = std::shared_ptr<AccessibilityElement>;

class AccessibilityElement {
 public:
  virtual ~AccessibilityElement() = default;

  // Reads every attribute anew (one bounded call).
  virtual AccessibilityAttributes attributes() = 0;
  // The first `limit` children (at most kAccessibilityChildLimit); empty
  // when unreadable, none when the application did not answer in time.
  virtual std::optional<std::vector<AccessibilityHandle>> children(std::size_t limit = kAccessibilityChildLimit) = 0;

  // Of an application element: its windows (empty when unreadable), the
  // window with keyboard focus, its main window and its menu bar (null when
  // none or unreadable). Other elements give none.
  virtual std::vector<AccessibilityHandle> windows() = 0;
  virtual AccessibilityHandle focusedWindow() = 0;
  virtual AccessibilityHandle mainWindow() = 0;
  virtual AccessibilityHandle menuBar() = 0;

  // Whether the action was accepted by the application.
  virtual bool press() = 0;
  virtual bool setValue(const std::string& text) = 0;
  virtual bool focus() = 0;
};

class ScreenAccessibility {
 public:
  virtual ~ScreenAccessibility() = default;
  // The permission layer grants this process Accessibility and the
  // applications' accessibility registry answers.
  virtual bool trusted() = 0;
  // The application element of a process; null when the process exposes
  // none (or trust is missing).
  virtual AccessibilityHandle application(std::int32_t pid) = 0;
  // The element with keyboard focus anywhere; null when none.
  virtual AccessibilityHandle focusedElement() = 0;
};

}  // namespace zorvik::screen
