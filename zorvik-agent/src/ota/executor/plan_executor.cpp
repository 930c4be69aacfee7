#include "ota/executor/plan_executor.hpp"
