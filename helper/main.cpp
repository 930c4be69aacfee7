// zorvik-lumbra-helper: the per-user helper, one command per process.
#include "install/consent_commands.hpp"
#include "install/harness_discovery.hpp"
#include "session/helper_session.hpp"

int main(int argc, char** argv) {
  zorvik::lumbra::registerConsentCommands();
  zorvik::lumbra::registerHarnessesCommand();
  zorvik::lumbra::LumbraHelper::start(argc, argv);
}
