// Runs the early slot bootstrap as the agent's start-up does, for the tests
// that need it to run from a slot's path and to replace its own process.
//
//   zorvik-bootstrap-probe <root> [args...]
//
// Prints "start <slot>" (the slot it detects, or "none") before the bootstrap,
// so an image that replaced itself shows as two start lines. Every image opens
// <root>/probe-marker without close-on-exec before the bootstrap; the image that
// carries on prints how many such descriptors it inherited, then the outcome
// and its arguments.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ota/self_update/early_bootstrap.hpp"
#include "platform/agent_slots.hpp"
#include "testing/env.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zorvik-bootstrap-probe <root> [args...]\n");
    return 2;
  }
  fs::path root = argv[1];
  fs::path marker = fs::weakly_canonical(root / "probe-marker");
  int inherited = zorvik::testing::descriptors_open_on(marker);

  auto slot = zorvik_core::platform::agent_slots::detect_running_slot(root);
  std::printf("start %s\n", slot ? slot->value_or("none").c_str() : "error");
  if (::open(marker.c_str(), O_RDONLY | O_CREAT, 0600) < 0) return 3;

  auto status = zorvik_agent::ota::self_update::bootstrap::early_main_bootstrap(root);
  std::printf("inherited %d\n", inherited);
  std::printf("bootstrap %s\n", status ? "ok" : ("error " + status.error().render()).c_str());
  for (int i = 0; i < argc; ++i) std::printf("argv %s\n", argv[i]);
  return 0;
}
