// The five C exports of liblumbra_browser, from the export glue.
#include "lumbra_browser/node.hpp"
#include "node_glue/glue.hpp"

NODE_GLUE_EXPORTS(lumbra_browser::LumbraBrowser, node_glue::kBrowser);
