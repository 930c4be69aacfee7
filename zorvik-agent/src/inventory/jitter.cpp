#include "inventory/jitter.hpp"
