#include "ota/config/config_updater.hpp"
