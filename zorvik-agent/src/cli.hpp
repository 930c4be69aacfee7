#pragma once
// The process entry of zorvik-agent: restart token, logging, command dispatch.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace zorvik_agent {

int main_entry(int argc, char** argv);

}  // namespace zorvik_agent
