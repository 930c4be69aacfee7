#pragma once

namespace node_glue {}  // namespace node_glue
