#include "node/child_runner.hpp"
