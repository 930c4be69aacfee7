// The session run: confirmation pass, held re-report, cancel, session holds
// and the main loop over the frontier of components.

#include "ota/executor/plan_executor.hpp"

namespace zorvik_agent::ota::executor {}  // namespace zorvik_agent::ota::executor
