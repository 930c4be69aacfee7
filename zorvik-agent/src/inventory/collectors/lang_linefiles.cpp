#include "inventory/collectors/lang_linefiles.hpp"
