#pragma once
// The screen tools' element model: ScreenElement, an element of another
// application's window as the tools read and act on it; LiveElement, the
// one over the platform's accessibility facility; and ScreenWindow, a
// window chosen for reading. Elements are shared references, never copied;
// every property reads the live element anew.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_platform/platform.hpp"

namespace zorvik::screen {

class ScreenElement;
using ScreenElementRef = std::shared_ptr<ScreenElement>;

// Every property of an element from one reading.
struct ScreenElementReading {
  // False when the element did not answer in time (the rest: defaults).
  bool answered = true;
  std::string role;
  std::string subrole;
  std::string identifier;
  std::string label;
  // Absent for secure text fields.
  std::optional<std::string> value;
  bool enabled = true;
  bool focused = false;
  bool selected = false;
  std::vector<std::string> actions;
  bool valueSettable = false;
  std::optional<CaptureRect> frame;
};

class ScreenElement {
 public:
  virtual ~ScreenElement() = default;
  // All properties at once: what a walk over many elements reads.
  virtual ScreenElementReading read() = 0;
  // At most 500; none when the element did not answer in time.
  virtual std::optional<std::vector<ScreenElementRef>> childList() = 0;
  virtual bool press() = 0;
  virtual bool setValue(const std::string& text) = 0;
  virtual bool focus() = 0;

  std::string role() { return read().role; }
  std::string subrole() { return read().subrole; }
  std::string identifier() { return read().identifier; }
  std::string label() { return read().label; }
  std::optional<std::string> value() { return read().value; }
  bool enabled() { return read().enabled; }
  bool focused() { return read().focused; }
  bool selected() { return read().selected; }
  std::vector<std::string> actions() { return read().actions; }
  bool valueSettable() { return read().valueSettable; }
  std::optional<CaptureRect> frame() { return read().frame; }
  std::vector<ScreenElementRef> children() { return childList().value_or(std::vector<ScreenElementRef>{}); }
};

// Application names are cut to this many UTF-16 units.
inline constexpr std::size_t kScreenAppNameUnits = 160;

// A window chosen for reading.
struct ScreenWindow {
  ScreenElementRef element;
  // The application's name, at most 160 UTF-16 units; "App" when none.
  std::string app;
  std::int32_t pid = 0;
  CaptureRect frame;
  ScreenElementRef menuBar;  // null when unreadable
};

// What LiveElement::window needs of the rest of the system besides the
// accessibility facility: the frontmost application's process id, and the
// window list (owner, bounds and application name of a window number).
struct ScreenWindowSources {
  std::function<std::optional<std::int32_t>()> frontmost;
  std::shared_ptr<ScreenCapture> capture;
};

class LiveElement final : public ScreenElement {
 public:
  explicit LiveElement(AccessibilityHandle handle) : element(std::move(handle)) {}

  ScreenElementReading read() override;
  std::optional<std::vector<ScreenElementRef>> childList() override;
  bool press() override { return element->press(); }
  bool setValue(const std::string& text) override { return element->setValue(text); }
  bool focus() override { return element->focus(); }

  // The window to read: of the frontmost application without `pid`; its
  // focused (else main) window without `windowID`, else the one window of
  // the application's whose frame is within 1 point of that window
  // number's bounds. None when anything is missing or ambiguous.
  static std::optional<ScreenWindow> window(ScreenAccessibility& accessibility, const ScreenWindowSources& sources,
                                            std::optional<std::int32_t> pid, std::optional<std::int64_t> windowID);

  const AccessibilityHandle element;
};

// A number as an element's value shows it: whole numbers without a
// fraction, others in their shortest exact form.
std::string screenNumberText(double number);

}  // namespace zorvik::screen
