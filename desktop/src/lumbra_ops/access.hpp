#pragma once
// Access settings: a saved access record turned into the fewest helper
// commands that bring the helper's consents to it, the full-access switch,
// and storing the status a command returned.

#include <expected>
#include <string>

#include "lumbra_app/lumbra.hpp"
#include "lumbra_app/stubs.hpp"
#include "lumbra_bridge/system_grants.hpp"

namespace zorvik::desktop {

using Outcome = std::expected<void, std::string>;

// Stores `status` as the current one: an installed status without
// capabilities takes the stored status's; then publishes and asks the
// watcher for a turn now.
void keep(const Lumbra& app, Status status);

// Saves `access`. Mock mode keeps the record as the stub's access. With the
// real helper on an installed Mac: "full" runs set-full-access alone;
// "chosen" first refuses a download choice without any site
// ("CHOOSE_SITES") and a folder scope without folders ("CHOOSE_FOLDER"),
// then runs set-roots, set-full-access off, set-execution, set-writes,
// set-downloads, set-browser, set-screen and set-agents, each only when its
// value changed, and stops at the first error with its code (what ran
// stays). Nothing changed: nothing runs and nothing is published. Any
// failure publishes and asks for a refresh. Blocks on helper runs: never on
// the loop's thread.
Outcome apply_access(const Lumbra& app, const SystemHooks& hooks, const stubs::Access& access);

// Switches full access on or off: the stub's access in mock mode, else
// set-full-access through the real helper, installed or not.
Outcome set_full_access(const Lumbra& app, const SystemHooks& hooks, bool enabled);

}  // namespace zorvik::desktop
