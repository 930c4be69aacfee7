// lumbra-agents-worker <root> <task id>: runs one coding-assistant task of
// the agents plug-in to its end. Nothing is printed; the task's status file
// and the exit status tell what happened: 2 for a wrong argument count, 1
// when the run failed in a way it could not record, else 0.
#include <string>

#include "common/text.hpp"
#include "lumbra_agents/worker.hpp"

namespace lumbra_agents_worker {

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // An id that is not UTF-8 cannot be a task's: it is refused as empty.
  const std::string id = zorvik::is_valid_utf8(argv[2]) ? std::string(argv[2]) : std::string();
  return lumbra_agents::run_task_worker(argv[1], id) ? 0 : 1;
}

}  // namespace lumbra_agents_worker

int main(int argc, char** argv) {
  return lumbra_agents_worker::main(argc, argv);
}
