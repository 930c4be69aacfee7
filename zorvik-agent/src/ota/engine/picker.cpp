// The picker (one tick: choose the next runnable session and run it), the
// window timer and the held-poll timer.

#include "common/log.hpp"
#include "ota/engine/engine.hpp"

namespace zorvik_agent::ota::engine {

zorvik::Status OtaEngine::picker_tick() { return {}; }
void OtaEngine::window_timer_loop(StopChannel& stop) { (void)stop.receive_for(std::chrono::hours(24)); }
void OtaEngine::held_poll_loop(StopChannel& stop) { (void)stop.receive_for(std::chrono::hours(24)); }

}  // namespace zorvik_agent::ota::engine
