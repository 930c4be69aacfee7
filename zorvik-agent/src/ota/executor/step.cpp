// One step to a verdict: budget, start window, attempts, the failure policy,
// remediation, the final failure and a component's success.

#include "ota/executor/plan_executor.hpp"

namespace zorvik_agent::ota::executor {}  // namespace zorvik_agent::ota::executor
