#pragma once
// The records of the older single-update mechanism kept in module storage:
// the progress of the update under way and the state of the two slots.

namespace zorvik_agent::ota::install {}  // namespace zorvik_agent::ota::install
