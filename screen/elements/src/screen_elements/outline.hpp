#pragma once
// The outline of an element tree: indented lines, one per element worth
// naming, each under a reference that the snapshot keeps, within fixed
// limits of visits, lines, bytes, depth and time. Layout containers without
// text, focus or an acting action get no line; their content keeps its
// place at their indent.

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "screen_elements/snapshot.hpp"

namespace zorvik::screen {

struct ScreenOutlineText {
  std::string text;  // lines joined by line feeds, no final one
  std::size_t count = 0;
  bool truncated = false;
  // The first focused listed element's reference; empty when none.
  std::string focus;
};

namespace ScreenOutline {

inline constexpr std::size_t kVisits = 3000;
inline constexpr std::size_t kLines = 300;
inline constexpr std::size_t kBytes = 47999;
inline constexpr int kDepth = 12;
inline constexpr std::size_t kLabelCharacters = 80;
inline constexpr std::size_t kValueCharacters = 200;

// Layout roles, and the actions that make one worth listing.
const std::set<std::string, std::less<>>& quiet();
const std::set<std::string, std::less<>>& acting();

// Walks `root` into `snapshot` (its held elements and count grow). With
// `placed`, elements outside the snapshot's window are left out, elements
// without a usable frame are passed through, and each line shows its frame
// in the snapshot's pixels.
ScreenOutlineText build(const ScreenElementRef& root, ScreenSnapshot& snapshot,
                        std::chrono::steady_clock::time_point deadline, bool placed);

// Controls and U+2028 become spaces, double quotes apostrophes, outer
// white space goes, and more than `limit` user-perceived characters are cut
// to `limit` followed by "…". Malformed UTF-8 reads as U+FFFD.
std::string clean(const std::optional<std::string>& text, std::size_t limit);

// The role without its "AX" and with a lower-case first letter
// (AXStaticText: staticText); "element" when nothing is left.
std::string shortName(std::string_view role);

}  // namespace ScreenOutline

}  // namespace zorvik::screen
