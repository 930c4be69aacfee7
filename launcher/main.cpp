// zorvik-launcher: picks the agent slot and becomes its agent.
#include "launcher/launcher.hpp"

int main(int argc, char** argv) {
  return zorvik_launcher::run(argc, argv);
}
