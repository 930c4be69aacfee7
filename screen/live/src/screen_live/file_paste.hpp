#pragma once
// Saving the general pasteboard before a paste of file locations and
// putting it back afterwards, unless somebody else wrote to it meanwhile.
// The caller's round: save the contents, write the files (the change count
// it gives is the one to note), press the paste chord, then restore.

#include <cstdint>
#include <vector>

#include "screen_platform/pasteboard.hpp"

namespace zorvik::screen::FilePaste {

// One entry per pasteboard item: its types that had data, in order.
using Saved = std::vector<PasteboardItem>;

Saved contents(ScreenPasteboard& pasteboard);

// Clears the pasteboard and writes the saved items back when its change
// count is still `ifStill`: true when it did, false when it left the
// pasteboard alone; the pasteboard's refusal otherwise.
PasteboardResult<bool> restore(const Saved& saved, ScreenPasteboard& pasteboard, std::int64_t ifStill);

}  // namespace zorvik::screen::FilePaste
