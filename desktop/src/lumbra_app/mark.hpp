#pragma once
// The tray's mark: a ring with a gap at the upper right and a dot or ring
// in it, drawn per state with antialiased edges from signed distances.

#include <cstdint>
#include <string_view>
#include <vector>

namespace zorvik::desktop::mark {

enum State : std::uint8_t { idle = 0, working = 1, in_use = 2, needs_you = 3, paused = 4 };

// The view's `mark` word as a state; an unknown word draws idle.
State state_of(std::string_view mark);

// size x size pixels, 4 bytes each (red, green, blue, alpha, not
// premultiplied), rows from the top. Any state above 4 draws paused.
std::vector<std::uint8_t> render(int state, int size);

}  // namespace zorvik::desktop::mark
