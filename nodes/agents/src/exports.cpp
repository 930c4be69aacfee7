// The five C exports of liblumbra_agents, over the shared export glue.

#include "lumbra_agents/invoke.hpp"
#include "node_glue/glue.hpp"

NODE_GLUE_EXPORTS(lumbra_agents::LumbraAgents, node_glue::kAgents);
