#pragma once
// One reading of a window: the element an outline starts from, the area
// and the display picture it is placed on, and every element the outlines
// built into it listed, under the references later tools name them by.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "screen_elements/element.hpp"
#include "screen_live/live_screen.hpp"

namespace zorvik::screen {

class ScreenSnapshot {
 public:
  // One listed element.
  struct Held {
    ScreenElementRef element;
    std::string role;                  // the raw role
    std::string name;                  // the short role shown
    std::string label;                 // cleaned, as shown
    std::string value;                 // cleaned, as shown; empty for none
    std::optional<CaptureRect> frame;  // only when built with placement
  };

  // Takes the root's signature now.
  ScreenSnapshot(std::string id, std::string generation, ScreenDisplay display, std::int64_t width, std::int64_t height,
                 CaptureRect window, ScreenElementRef root);

  // The label, "|", the frame's x, y, width and height truncated to whole
  // numbers and joined by "," (nothing without a frame), "|", and the
  // number of children.
  static std::string signatureOf(ScreenElement& root);

  const std::string id;
  const std::string generation;
  const ScreenDisplay display;
  // The client's picture of that display, in pixels.
  const std::int64_t width;
  const std::int64_t height;
  // The area covered, in points.
  const CaptureRect window;
  const ScreenElementRef root;
  // signatureOf(root) when the snapshot was made.
  const std::string signature;

  std::map<std::string, Held> held;
  // References handed out so far.
  std::int64_t count = 0;
};

}  // namespace zorvik::screen
