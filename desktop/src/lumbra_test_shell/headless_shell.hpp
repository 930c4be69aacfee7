#pragma once
// The headless shell of test builds: the window, the tray, the page's
// commands and the "lumbra://view" events travel as JSON messages over a
// WebSocket to a test on loopback, which plays the user. A scripted answer
// stands in for the folder chooser. Closing the connection ends the loop.
//
// From the app: {"kind":"window","label":"main","visible":bool,"width":960,
// "height":640}, {"kind":"tray",...the item...}, {"kind":"tray_update",
// "rebuilt":bool,...the item...}, {"kind":"event","name":
// "lumbra://view","payload":view}, {"kind":"answer","id":n,"value":json} or
// {"kind":"answer","id":n,"error":"CODE"}, {"kind":"quit","status":n}.
// From the test: {"kind":"command","id":n,"name":"...","args":{...}},
// {"kind":"close_window"}, {"kind":"show_window"}, {"kind":"menu","id":"..."}, {"kind":"chooser",
// "folders":[...] or null}.

#include <cstdint>
#include <memory>
#include <string>

#include "lumbra_app/shell.hpp"

namespace zorvik::desktop {

// Connects to ws://127.0.0.1:`port`/.
Result<std::unique_ptr<Shell>> make_headless_shell(ShellConfig config, std::uint16_t port);

}  // namespace zorvik::desktop
