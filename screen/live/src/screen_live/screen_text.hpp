#pragma once
// The texts the screen tools give when a description matched no window or
// element, or more than one. Any count but 0 reads as ambiguous: callers
// ask only when the count is not 1.

#include <cstdint>
#include <string>

namespace zorvik::screen::ScreenText {

std::string windows(std::int64_t count);
std::string elements(std::int64_t count);

}  // namespace zorvik::screen::ScreenText
