#include "ota/bootstrap/agent_bootstrap.hpp"

namespace zorvik_agent::ota::bootstrap {}  // namespace zorvik_agent::ota::bootstrap
