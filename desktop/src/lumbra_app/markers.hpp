#pragma once
// The app's marker files: empty files in the user's temporary folder
// (TMPDIR, else /tmp) named after the bundle identifier, which outlive the
// app's process. Failures to write or remove one are ignored.

#include <filesystem>
#include <string_view>

namespace zorvik::desktop {

// "<TMPDIR or /tmp>/<bundle id>.<name>".
std::filesystem::path marker_path(std::string_view name);
// Creates the empty marker or removes it; errors are ignored.
void set_marker(std::string_view name, bool present);
// A regular file of this user's, not a link.
bool has_marker(std::string_view name);

}  // namespace zorvik::desktop
