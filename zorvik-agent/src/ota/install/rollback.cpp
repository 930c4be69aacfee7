#include "ota/install/rollback.hpp"

namespace zorvik_agent::ota::install {}  // namespace zorvik_agent::ota::install
