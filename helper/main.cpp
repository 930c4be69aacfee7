// zorvik-lumbra-helper: the per-user helper, one command per process.
#include "session/helper_session.hpp"

int main(int argc, char** argv) {
  zorvik::lumbra::LumbraHelper::start(argc, argv);
}
