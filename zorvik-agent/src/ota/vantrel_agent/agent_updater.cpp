#include "ota/vantrel_agent/agent_updater.hpp"
