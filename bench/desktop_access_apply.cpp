// One access save of the desktop app as a whole process, for
// desktop_access_apply.sh: the app built on the given helper, the status
// of the given file stored as the current one, and a record that changes
// every setting saved with apply_access (eight helper commands, each a
// helper run). Exits 1 when the save fails.
// Usage: desktop_access_apply <helper> <status line file>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "lumbra_bridge/app_runner.hpp"
#include "lumbra_ops/access.hpp"

int main(int argc, char** argv) {
  using namespace zorvik::desktop;
  if (argc != 3) {
    std::fputs("usage: desktop_access_apply <helper> <status line file>\n", stderr);
    return 2;
  }
  std::ifstream in(argv[2]);
  const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto before = read_status(line);
  if (!before) {
    std::fprintf(stderr, "status: %s\n", before.error().message().c_str());
    return 1;
  }
  Lumbra::Options o;
  o.helper = RealHelper{argv[1]};
  o.runner = app_runner(nullptr, [] { return helper::World{}; });
  Lumbra app(std::move(o));
  app.with_state([&](Lumbra::Inner& s) { s.status = *before; });

  // Full access and every switch were on; the record turns them all off and
  // reads another folder.
  stubs::Access wanted = stubs::Access::from_status(*before);
  wanted.mode = stubs::AccessMode::chosen;
  wanted.files.folders = {"/Users/u/b"};
  wanted.files.edit = wanted.files.download = wanted.terminal = wanted.browser = wanted.screen =
      wanted.agents.enabled = false;
  const auto saved = apply_access(app, {}, wanted);
  if (!saved) {
    std::fprintf(stderr, "apply_access: %s\n", saved.error().c_str());
    return 1;
  }
  return 0;
}
