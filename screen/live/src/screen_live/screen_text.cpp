#include "screen_live/screen_text.hpp"

namespace zorvik::screen::ScreenText {

std::string windows(std::int64_t count) {
  if (count == 0) return "WINDOW_NOT_FOUND: No window matches that application and title.";
  return "WINDOW_AMBIGUOUS: " + std::to_string(count) +
         " windows match that application and title, so none was chosen.";
}

std::string elements(std::int64_t count) {
  if (count == 0) return "ELEMENT_NOT_FOUND: No element matches that description.";
  return "ELEMENT_AMBIGUOUS: " + std::to_string(count) + " elements match that description, so none was chosen.";
}

}  // namespace zorvik::screen::ScreenText
