#include "ota/conditions/conditions.hpp"
