// Synthetic input as the screen host posts it, as a whole process on the X
// display named by DISPLAY: `type <text>` types the text, `click <x> <y>
// <count>` clicks the left button there `count` times (one move, then a
// down and an up per click number). The side of screen_input_bench.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen_input/screen_input.hpp"
#include "screen_platform/x11/x11_input.hpp"

int main(int argc, char** argv) {
  using namespace zorvik::screen;
  const std::string_view verb = argc > 1 ? argv[1] : "";
  std::vector<ScreenInput> inputs;
  if (verb == "type" && argc == 3) {
    inputs = ScreenInput::typing(argv[2]);
  } else if (verb == "click" && argc == 5) {
    inputs = ScreenInput::click({std::atof(argv[2]), std::atof(argv[3])}, "left", std::atoll(argv[4]));
  } else {
    std::fputs("usage: screen_input_run type <text> | click <x> <y> <count>\n", stderr);
    return 2;
  }
  auto sink = x11ScreenInput();
  auto events = inputEvents(inputs, *sink);
  if (!events) {
    std::fputs("Input event unavailable.\n", stderr);
    return 1;
  }
  if (auto posted = sink->post(*events); !posted) {
    std::fprintf(stderr, "%s\n", posted.error().c_str());
    return 1;
  }
  return 0;
}
