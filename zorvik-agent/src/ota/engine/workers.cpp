#include "ota/engine/workers.hpp"

namespace zorvik_agent::ota::engine {

void catch_tick_panic(std::string_view loop_name, const std::function<void()>& tick) {
  zorvik::catch_tick_panic(kWorkersTarget, loop_name, tick);
}

}  // namespace zorvik_agent::ota::engine
