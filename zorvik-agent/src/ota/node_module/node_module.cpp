#include "ota/node_module/node_module.hpp"
