#include "inventory/collectors/lang_lockfiles.hpp"
