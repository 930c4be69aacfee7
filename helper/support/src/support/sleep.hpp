#pragma once
// The helper's one way to wait.

namespace zorvik::lumbra {

// Blocks the calling thread for `seconds`; a negative or not-a-number value
// returns at once.
void sleep(double seconds);

}  // namespace zorvik::lumbra
