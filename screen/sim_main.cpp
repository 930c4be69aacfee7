// zorvik-lumbra-screen-sim (test builds only): the screen host on the
// simulated platform. Its one argument is the scenario file; what it is
// asked to do goes to "<scenario>.record" beside it, one JSON line each.
#include <cstdio>

#include "screen_host/host.hpp"
#include "screen_platform/sim/sim_platform.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: zorvik-lumbra-screen-sim <scenario.json>\n", stderr);
    return 2;
  }
  auto sim = zorvik::screen::simScreenPlatform(argv[1]);
  zorvik::screen::runScreenMain(sim.platform, [record = sim.record](const zorvik::screen::ScreenCommand& command) {
    record->add(zorvik::Json{{"applied", command.toJson()}});
  });
}
