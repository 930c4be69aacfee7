#pragma once
// Rolling back a single-image install: the other slot of an A/B pair, or the
// previous image re-installed in place, through the platform's firmware tools.

namespace zorvik_agent::ota::install {}  // namespace zorvik_agent::ota::install
