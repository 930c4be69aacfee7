#include "ota/process/process_runner.hpp"
