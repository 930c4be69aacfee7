#pragma once
// How the app's state runs its helper: the real helper through one helper
// run, or the mock, each run's events turned into what the state reads.

#include <functional>
#include <memory>

#include "lumbra_app/lumbra.hpp"
#include "lumbra_bridge/helper/run.hpp"
#include "lumbra_bridge/mock/mock_helper.hpp"

namespace zorvik::desktop {

// The event as the app's state reads it.
HelperEvent app_event(const protocol::HelperEvent& event);

// The runner for the app's state: a real helper runs with the world that
// `world` gives at the time of the run (the app's memo once the app
// exists); the mock answers with `mock` (none: a mock choice runs nothing).
HelperRunner app_runner(std::shared_ptr<mock::MockHelper> mock, std::function<helper::World()> world);

}  // namespace zorvik::desktop
