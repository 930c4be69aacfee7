// Test program: a device sign-in with the production environment, as the
// onboarding command runs it, SIGTERM caught for the stop flag. Prints the
// sign-in's lines, then a "signed-in" line (exit 0) or the error event
// (exit 1).
#include <signal.h>

#include "protocol/json_line.hpp"
#include "session/device_sign_in.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"

int main() {
  using namespace zorvik::lumbra;
  ::signal(SIGPIPE, SIG_IGN);
  pairingStopFlag = 0;
  struct sigaction action {};
  action.sa_handler = catchPairingStop;
  ::sigaction(SIGTERM, &action, nullptr);
  auto env = LumbraEnvironment::production();
  try {
    authorizeAndWait(env, "Probe Mac", *env.output);
    env.output->writeLine(jsonLine(Event{{"event", "signed-in"}}));
    return 0;
  } catch (const LumbraFailure& failure) {
    env.output->writeLine(jsonLine(failure.event()));
    return 1;
  }
}
