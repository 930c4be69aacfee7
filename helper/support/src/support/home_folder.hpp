#pragma once
// The user's home folder as the platform answers it, in a file of its own:
// the screen host needs it without the install helpers beside it.

#include <filesystem>

namespace zorvik::lumbra {

// HOME when it is an absolute path, else the user database's entry of the
// real user, else "/".
std::filesystem::path homeFolder();

}  // namespace zorvik::lumbra
