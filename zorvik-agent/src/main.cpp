#include "agent/cli.hpp"

int main(int argc, char** argv) { return zorvik_agent::main_entry(argc, argv); }
