#pragma once
// One helper process runs one command: parse the command line, read and
// check the request, run the handler, and end with 0, or with 1 after one
// "error" event as the last line.

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik::lumbra {

struct LumbraEnvironment;

struct HelperSession {
  // `arguments` is the whole argument vector, argument zero included.
  static std::int32_t run(const std::vector<std::string>& arguments, const LumbraEnvironment& env);
};

struct LumbraHelper {
  // The process entry: builds the production environment, runs the session
  // and exits with its status. Never returns.
  [[noreturn]] static void start(int argc, char** argv);
};

}  // namespace zorvik::lumbra
