// The five C exports of liblumbra_share, over the shared export glue.

#include "lumbra_share/invoke.hpp"
#include "node_glue/glue.hpp"

NODE_GLUE_EXPORTS(lumbra_share::LumbraShare, node_glue::kShare);
