#include "inventory/collectors/lang_npm.hpp"
