#include "cli.hpp"

namespace zorvik_agent {
int main_entry(int, char**) { return 0; }
}
