// zorvik-lumbra-screen: the screen host, driven by the desktop app through
// its standard input and output. It reads no argument and no variable of
// its own; the platform reads the display's.
#include "screen_host/host.hpp"
#include "screen_platform/x11/x11_platform.hpp"

int main() {
  zorvik::screen::runScreenMain(zorvik::screen::x11ScreenPlatform());
}
