// The five C exports of liblumbra_gui, made by the export glue.
#include "lumbra_gui/gui.hpp"
#include "node_glue/glue.hpp"

NODE_GLUE_EXPORTS(lumbra_gui::LumbraGUI, node_glue::kGui);
