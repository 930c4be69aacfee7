#include "node/unregister_capability.hpp"
