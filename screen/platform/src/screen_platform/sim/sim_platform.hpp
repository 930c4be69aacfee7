#pragma once
// The simulated backend of the test program: a scenario file that the test
// may rewrite while the host runs (read again whenever its identity
// changes), and a record of what the host was asked to do, as JSON lines in
// "<scenario>.record" beside it.
//
// Scenario: {"screenRecording": bool, "accessibility": bool,
//            "displays": [{"id": n, "x": n, "y": n, "width": n, "height": n,
//                          "name": s, "pixelWidth": n, "pixelHeight": n}...],
//            "clock": whole Unix seconds, "steadyMs": steady milliseconds,
//            "windows": [{"id": n, "title": s, "app": s, "pid": n, "x": n, "y": n,
//                         "width": n, "height": n, "layer": n, "onScreen": bool,
//                         "minimized": bool}...],
//            "screens": [{"x": n, "y": n, "width": n, "height": n, "scale": n}...],
//            "contentError": s, "grabs": bool, "grabColor": n, "grabTrim": n,
//            "frames": [{"width": n, "height": n, "color": n, "padding": n,
//                        "bytesPerRow": n, "format": n, "status": n|null,
//                        "base": bool, "image": bool}...],
//            "repeat": bool, "startError": s, "stopError": s,
//            "keyboard": "us"|"qwertz"|"none", "refuseInput": n, "inputError": s,
//            "pasteboard": {"changeCount": n,
//                           "items": [{"types": [{"type": s, "data": s|null}...]}...]},
//            "applications": [{"pid": n, "name": s, "launch": n, "regular": bool,
//                              "terminated": bool}...],
//            "ownPID": n, "front": n, "windowOrder": [n...]|null,
//            "accessibilityRegistry": bool,
//            "accessibilityApps": [{"pid": n, "delayMs": n, "windows": [element...],
//                                   "menuBar": element}...]}
// element: {"role": s, "subrole": s, "identifier": s, "title": s,
//           "description": s, "placeholder": s, "value": s|n, "enabled": bool,
//           "focused": bool, "selected": bool, "minimized": bool,
//           "settable": bool, "actions": [s...], "frame": [x, y, w, h],
//           "delayMs": n, "children": [element...]}
// every member optional (absent: not granted, no display, the system clock,
// no window, no screen, grabs that work). A window without "app" has no
// owning application ("pid" is then ignored); "grabTrim" bytes are left off
// the end of every grab's pixels; numbers in "windows" and
// "screens" may be fractions. Colours are 0xAARRGGBB. A stream delivers
// "frames" in order on its own thread (again and again at its frame
// interval with "repeat"), then stops with "stopError" when one is given;
// a status of null is a sample without any. The first display is the main
// one; a display has a mode only with "pixelWidth" ("pixelHeight" absent:
// the height at that scale). The keyboard is "us" when absent ("none": its
// layout cannot be read); the "refuseInput"-th event made (from 1, counted
// anew whenever the scenario is read) cannot be created; with "inputError"
// every post fails with that text and posts nothing. A "pasteboard" that
// differs from the one seen last is what another program just wrote: it
// replaces the contents, with its change count or the last one plus 1. A
// scenario that does not read keeps the last one that did. An application
// without "name" or "launch" has none; "regular" defaults to true and
// "terminated" to false; an application launches or quits when a new
// scenario adds or drops it. "ownPID" stands for the host's own pid (absent:
// the real one); "front" is the front application's pid (absent: none);
// "windowOrder" lists the on-screen window numbers front to back (absent:
// the on-screen "windows" in their order; null: the list cannot be read).
//
// Record lines: {"stream": "start"|"stop", "kind": "display"|"window",
// "id": n, ...the configuration at a start}, {"grab": display id, "crop":
// [x, y, width, height]|null}, {"input": {"type": n, ...}} for each posted
// event: "x", "y" with "button" and "click" (mouse) or "wheel1", "wheel2"
// (scroll), "key" and "flags" (keys) or "text" (text on key 0);
// {"pasteboard": "write"|"files", "items": [...as in the scenario],
// "changeCount": n} for each write of the host; {"activate": pid, "window":
// n|null} for each activation; {"accessibility":
// "press"|"setValue"|"focus", "pid": n, "path": [...], "text": s} for each
// action on an element (the path: "w<i>", "menu" or "<i>" steps from the
// application).
//
// Accessibility: trusted with "accessibility" and a registry that answers
// (the default). An element's "delayMs" is how long each call on it takes
// (an application's, each call on the application); from the call timeout
// on, it does not answer. Elements are found again by their path at every
// call, so a rewritten scenario changes what a held element reads.

#include <filesystem>
#include <memory>

#include "common/json.hpp"
#include "screen_platform/platform.hpp"

namespace zorvik::screen {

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
