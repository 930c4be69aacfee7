#include "inventory/collectors/collect_editors.hpp"
