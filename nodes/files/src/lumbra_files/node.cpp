#include "lumbra_files/node.hpp"
