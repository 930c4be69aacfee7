// lumbra-share-worker <root> <share id>: carries out one file share of the
// share plug-in with croc. Nothing is printed; the status file and the exit
// status tell what happened.
#include "lumbra_share/worker.hpp"

namespace lumbra_share_worker {

int main(int argc, char** argv) {
  return lumbra_share::run_share_worker(argc, argv);
}

}  // namespace lumbra_share_worker

int main(int argc, char** argv) {
  return lumbra_share_worker::main(argc, argv);
}
