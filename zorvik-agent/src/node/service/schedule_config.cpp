#include "node/service/schedule_config.hpp"
