#include "inventory/collectors/lang_tools.hpp"
