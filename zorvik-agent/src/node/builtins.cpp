#include "node/builtins.hpp"
