#pragma once
// Names and titles as the system hands them over, made fit to show: valid
// UTF-8, control characters as spaces, cut to a number of UTF-16 units with
// a split surrogate pair repaired to U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::screen {

std::string guiSystemText(std::string_view text, std::size_t units);

}  // namespace zorvik::screen
