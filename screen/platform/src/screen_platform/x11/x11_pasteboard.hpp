#pragma once
// The pasteboard on the X display named by DISPLAY: the CLIPBOARD
// selection. A connection and a thread of its own (started on first use)
// own the selection through an unmapped window of the host and answer the
// other clients' requests for it (TARGETS, TIMESTAMP and each type, large
// data in INCR steps); the change count follows XFixes' selection events.
// Reading another owner's contents converts TARGETS, then every target it
// lists. The selection holds one item: several written items are offered
// together, the first one's data winning for a type they share. File
// locations go out as "text/uri-list" (file URLs) with the paths also as
// UTF8_STRING, one a line.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "screen_platform/pasteboard.hpp"

namespace zorvik::screen {

std::shared_ptr<ScreenPasteboard> x11ScreenPasteboard();

// The two forms of file locations that x11ScreenPasteboard writes.
std::string x11UriList(const std::vector<std::filesystem::path>& paths);
std::string x11PathLines(const std::vector<std::filesystem::path>& paths);

}  // namespace zorvik::screen
