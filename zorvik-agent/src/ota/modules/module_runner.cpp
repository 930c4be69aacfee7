#include "ota/modules/module_runner.hpp"
