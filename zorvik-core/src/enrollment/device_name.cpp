#include "enrollment/device_name.hpp"

#include "common/text.hpp"

namespace zorvik_core::enrollment {

std::string substitute_device_name(std::string_view tmpl, std::string_view device_name) {
  if (zorvik::trim(device_name).empty()) return std::string(tmpl);
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    std::string_view inner = tmpl.substr(open + 2, close - open - 2);
    if (zorvik::trim(inner) == "ZORVIK_DEVICE_NAME")
      out.append(device_name);
    else
      out.append(tmpl.substr(open, close + 2 - open));
    pos = close + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace zorvik_core::enrollment
