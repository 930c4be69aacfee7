#include "inventory/collectors/lang_pip.hpp"
