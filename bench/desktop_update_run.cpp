// One update run of the desktop app as a whole process, for
// desktop_update_run.sh: the app built on the given helper and the update
// run through it (`check-updates`, then `apply-update`, each a helper run
// read from its events). Exits 1 unless the run answers "moving".
// Usage: desktop_update_run <helper>

#include <cstdio>

#include "lumbra_bridge/app_runner.hpp"
#include "lumbra_ops/update.hpp"

int main(int argc, char** argv) {
  using namespace zorvik::desktop;
  if (argc != 2) {
    std::fputs("usage: desktop_update_run <helper>\n", stderr);
    return 2;
  }
  Lumbra::Options o;
  o.helper = RealHelper{argv[1]};
  o.runner = app_runner(nullptr, [] { return helper::World{}; });
  const Lumbra app(std::move(o));
  const auto ran = Updates(app).run();
  if (!ran || ran->state != UpdateOutcome::State::moving) {
    std::fprintf(stderr, "update run: %s\n", ran ? ran->json().c_str() : ran.error().c_str());
    return 1;
  }
  return 0;
}
