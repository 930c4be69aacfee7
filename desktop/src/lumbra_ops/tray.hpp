#pragma once
// The operations behind the tray's pause, full-access and stop-sharing
// entries.

#include "lumbra_app/lumbra.hpp"
#include "lumbra_app/tray_events.hpp"
#include "lumbra_bridge/system_grants.hpp"

namespace zorvik::desktop {

// The tray's actions on `app`. The full-access switch runs its helper
// command on a work thread, so the loop never waits for the helper; a
// refused switch publishes there, which puts the entry's mark back.
// `hooks` must outlive the actions.
TrayActions tray_actions(const Lumbra& app, const SystemHooks& hooks);

}  // namespace zorvik::desktop
