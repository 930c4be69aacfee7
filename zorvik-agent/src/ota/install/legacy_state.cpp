#include "ota/install/legacy_state.hpp"

namespace zorvik_agent::ota::install {}  // namespace zorvik_agent::ota::install
