// The five C exports of liblumbra_files.

#include "lumbra_files/node.hpp"
