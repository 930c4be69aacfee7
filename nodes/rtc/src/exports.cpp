// The five C exports of liblumbra_rtc, from the export glue.
#include "lumbra_rtc/node.hpp"
#include "node_glue/glue.hpp"

NODE_GLUE_EXPORTS(lumbra_rtc::LumbraRTC, node_glue::kRtc);
