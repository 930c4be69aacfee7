#include "inventory/collectors/collect_drivers.hpp"
