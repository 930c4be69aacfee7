#include "node_glue/glue.hpp"
