// A stand-in for a slot's agent in the agent job tests, copied where the
// agent would be. "tools <name>..." prints where the platform's tool lookup
// finds each named tool from here, one "<name> <path>" line each. Anything else runs
// the shell script beside this program (its own path with ".sh" added) with
// the same arguments, so that a test can give the job any behaviour while
// the slot still holds an executable of this machine's architecture.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/host_tools.hpp"
#include "platform/self_process.hpp"

int main(int argc, char** argv) {
  const auto self = zorvik_core::platform::current_executable();
  if (!self) return 70;
  if (argc >= 2 && std::string_view(argv[1]) == "tools") {
    for (int i = 2; i < argc; ++i)
      std::printf("%s %s\n", argv[i], zorvik_core::platform::host_tools::tool(argv[i]).path.c_str());
    return 0;
  }
  const std::string script = self->string() + ".sh";
  std::vector<char*> args{const_cast<char*>("/bin/sh"), const_cast<char*>(script.c_str())};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  return 127;
}
