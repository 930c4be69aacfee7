#pragma once
// The capture facility on the X display named by DISPLAY: the RandR
// monitors as displays (the primary one first) and the top-level windows as
// the window list sees them, streams on a capture thread each, and the
// direct grab of a display area. One point per pixel: every scale is 1.

#include <memory>

#include "screen_platform/capture.hpp"

namespace zorvik::screen {

std::shared_ptr<ScreenCapture> x11ScreenCapture();

}  // namespace zorvik::screen
