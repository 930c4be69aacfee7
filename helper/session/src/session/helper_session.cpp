#include "session/helper_session.hpp"

#include <signal.h>
#include <unistd.h>

#include "protocol/json_line.hpp"
#include "session/commands.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

// A reader that went away turns writes into EPIPE errors instead of ending
// the helper.
void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void writeFailure(LineOutput& output, const LumbraFailure& failure) {
  try {
    output.writeLine(jsonLine(failure.event()));
  } catch (...) {
    // Nothing is left to tell the caller with; the exit status still says it.
  }
}

}  // namespace

std::int32_t HelperSession::run(const std::vector<std::string>& arguments, const LumbraEnvironment& env) {
  ignoreSigpipe();
  try {
    const std::string command = parseCommand(arguments);
    for (const auto& entry : commandTable()) {
      if (entry.name != command) continue;
      CommandContext context{entry, std::nullopt};
      if (entry.request && entry.request->timing == RequestTiming::BeforeInstall)
        context.request = readRequest(env, *entry.request);
      if (!entry.handler) throw LumbraFailure("INTERNAL", "The helper failed.");
      entry.handler(env, context);
      return 0;
    }
    throw LumbraFailure("USAGE", "The command was not recognized. Nothing was changed.");
  } catch (const LumbraFailure& failure) {
    writeFailure(*env.output, failure);
  } catch (...) {
    writeFailure(*env.output, LumbraFailure("INTERNAL", "The helper failed."));
  }
  return 1;
}

void LumbraHelper::start(int argc, char** argv) {
  ignoreSigpipe();
  std::vector<std::string> arguments(argv, argv + argc);
  std::int32_t status = 1;
  try {
    const LumbraEnvironment env = LumbraEnvironment::production();
    status = HelperSession::run(arguments, env);
  } catch (...) {
    StandardLineOutput output;
    writeFailure(output, LumbraFailure("INTERNAL", "The helper failed."));
    status = 1;
  }
  // Nothing is buffered: every line went out with write(2).
  ::_exit(status);
}

}  // namespace zorvik::lumbra
