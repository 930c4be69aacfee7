#pragma once
// The agent side of a self-update trial after start-up: reconciling the
// slot row when the OTA module starts, closing orphaned self-update
// sessions, and confirming the trial once the agent has been connected long
// enough, with the final step and session reports through the outbox.

namespace zorvik_agent::ota::bootstrap {}  // namespace zorvik_agent::ota::bootstrap
