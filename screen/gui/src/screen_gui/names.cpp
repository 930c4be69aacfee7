#include "screen_gui/names.hpp"

#include "common/text.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

std::string guiSystemText(std::string_view text, std::size_t units) {
  // The cut reads malformed bytes (lone surrogates among them) as U+FFFD,
  // so what comes back is valid UTF-8.
  const std::string cut = rtcPrefixUTF16(text, units, SplitPair::replaced);
  std::string out;
  out.reserve(cut.size());
  for (std::size_t i = 0; i < cut.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_seq(cut, i, cp);
    // A C0 or C1 control (one UTF-16 unit, as the space that replaces it).
    if (len > 0 && (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))) {
      out += ' ';
    } else {
      out.append(cut, i, len == 0 ? 1 : len);
    }
    i += len == 0 ? 1 : len;
  }
  return out;
}

}  // namespace zorvik::screen
