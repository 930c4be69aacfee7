#include "lumbra_files/ops.hpp"
