// One `queryAgentVersion` of the agent at the path given, as the helper's
// status does it: a scratch folder with its marker, the isolated
// environment, the run, the clean-up. Prints the version; status 1 when
// none was learned. For bench/lumbra_version_query.sh.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "install/agent_version.hpp"
#include "session/environment.hpp"
#include "support/process.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumbra_version_query <agent path>\n");
    return 2;
  }
  zorvik::lumbra::LumbraEnvironment env;
  const char* home = std::getenv("HOME");
  env.home = home ? home : "/";
  env.run = zorvik::lumbra::runProcess;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env.inheritedEnvironment[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  const auto version = zorvik::lumbra::queryAgentVersion(env, argv[1]);
  if (!version) return 1;
  std::printf("%s\n", version->c_str());
  return 0;
}
