// Settling a component after a failure or parking it: unwind, dependents,
// the start window and holds.

#include "ota/executor/plan_executor.hpp"

namespace zorvik_agent::ota::executor {}  // namespace zorvik_agent::ota::executor
