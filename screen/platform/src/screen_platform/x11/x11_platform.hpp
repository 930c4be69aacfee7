#pragma once
// The product's backend: the X display named by DISPLAY, its RandR 1.5
// monitors as the displays (the primary one is the main display), and the
// privacy-permission layer's grants of this program.

#include "screen_platform/platform.hpp"

namespace zorvik::screen {

ScreenPlatform x11ScreenPlatform();

}  // namespace zorvik::screen
