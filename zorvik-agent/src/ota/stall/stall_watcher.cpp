#include "ota/stall/stall_watcher.hpp"
