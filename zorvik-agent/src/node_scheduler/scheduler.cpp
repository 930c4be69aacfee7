#include "node_scheduler/scheduler.hpp"
