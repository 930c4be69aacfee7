// One side of screen_outline.sh: the outline of a window through the X11
// platform's accessibility, as the screen host builds it. Takes the
// application's process id and the window's title; prints the outline and
// its line count. Exits 1 when the window is not found.
#include <chrono>
#include <cstdio>
#include <string>

#include "screen_elements/outline.hpp"
#include "screen_platform/x11/x11_accessibility.hpp"

using namespace zorvik::screen;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int pid = std::stoi(argv[1]);
  const std::string title = argv[2];
  auto access = x11ScreenAccessibility(nullptr);
  const AccessibilityHandle app = access->application(pid);
  if (!app) return 1;
  ScreenElementRef root;
  for (const AccessibilityHandle& w : app->windows())
    if (w->attributes().title == title) root = std::make_shared<LiveElement>(w);
  if (!root) return 1;
  ScreenSnapshot snapshot("s1", "g", {"display:1", "Display", 1280, 800, true, {0, 0, 1280, 800}}, 1280, 800,
                          {0, 0, 1280, 800}, root);
  const auto outline =
      ScreenOutline::build(root, snapshot, std::chrono::steady_clock::now() + std::chrono::seconds(30), false);
  std::fwrite(outline.text.data(), 1, outline.text.size(), stdout);
  std::printf("\n%zu lines\n", outline.count);
  // The library's thread holds the process's one connection: leave at once.
  std::fflush(stdout);
  std::_Exit(0);
}
