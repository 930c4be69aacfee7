// Test program: prints what the production environment makes of where this
// program lives, and with an argument, whether openInChrome opened it. The
// tests copy it into a bundle in the helper's place.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/linux/host_tools.hpp"
#include "session/app_location.hpp"
#include "session/environment.hpp"

int main(int argc, char** argv) {
  using namespace zorvik::lumbra;
  auto env = LumbraEnvironment::production();
  nlohmann::json out = {
      {"helperPath", env.helperPath},
      {"appExecutable", env.appExecutable.value_or("")},
      {"ownAppBundle", ownAppBundle(env.helperPath).value_or("")},
      {"open", zorvik_core::platform::host_tools::tool("open").path.string()},
  };
  if (argc > 1) out["opened"] = env.openInChrome(argv[1]);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
