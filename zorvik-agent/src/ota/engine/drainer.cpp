// The outbox drainer: the one thread that delivers the report outbox and
// drives the diagnostics and step-log uploads.

#include "common/log.hpp"
#include "ota/engine/engine.hpp"

namespace zorvik_agent::ota::engine {

std::chrono::seconds OtaEngine::outbox_retry_delay(std::int32_t /*n*/) { return std::chrono::seconds(0); }
void OtaEngine::outbox_drainer_loop(StopChannel& stop) { (void)stop.receive_for(std::chrono::hours(24)); }

}  // namespace zorvik_agent::ota::engine
