#include "screen_live/file_paste.hpp"

namespace zorvik::screen::FilePaste {

Saved contents(ScreenPasteboard& pasteboard) {
  Saved saved;
  for (const PasteboardOffer& offer : pasteboard.items()) {
    PasteboardItem item;
    for (const auto& [type, data] : offer.types)
      if (data) item.types.push_back({type, *data});
    saved.push_back(std::move(item));
  }
  return saved;
}

PasteboardResult<bool> restore(const Saved& saved, ScreenPasteboard& pasteboard, std::int64_t ifStill) {
  if (pasteboard.changeCount() != ifStill) return false;
  auto written = pasteboard.write(saved);
  if (!written) return std::unexpected(written.error());
  return true;
}

}  // namespace zorvik::screen::FilePaste
