#include "lumbra_files/read.hpp"
