// lumbra-shell-worker <root> <id>: runs one managed job of the shell plug-in
// to its end. Nothing is printed; the status record and the exit status tell
// what happened.
#include "lumbra_shell/jobs.hpp"

namespace lumbra_shell_worker {

int main(int argc, char** argv) {
  return lumbra_shell::run_job_worker(argc, argv);
}

}  // namespace lumbra_shell_worker

int main(int argc, char** argv) {
  return lumbra_shell_worker::main(argc, argv);
}
