// The five C exports of liblumbra_shell, with the buffer rules of the export
// glue; no C++ exception leaves an export.

#include "lumbra_shell/dispatch.hpp"
#include "node_glue/glue.hpp"

NODE_GLUE_EXPORTS(lumbra_shell::LumbraShell, node_glue::kShell);
