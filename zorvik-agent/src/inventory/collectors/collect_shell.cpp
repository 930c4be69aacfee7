#include "inventory/collectors/collect_shell.hpp"
