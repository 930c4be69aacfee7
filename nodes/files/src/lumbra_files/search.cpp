#include "lumbra_files/search.hpp"
