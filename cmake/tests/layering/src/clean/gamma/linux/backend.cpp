// A backend uses the interface around it: no loop with its parent.
#include "clean/gamma/gamma.hpp"
