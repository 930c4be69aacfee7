#include "lumbra_files/policy.hpp"
