#pragma once
// The folders the user approves for reading, and removal of trees inside the
// install root that never follows a symbolic link out of it.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::lumbra {

class InstallLayout;

namespace LayoutName {
// Names that may not be any component of an approved folder, compared in
// lower case (20 names).
const std::set<std::string, std::less<>>& sensitive();
}  // namespace LayoutName

// The most folders a user may approve, and the most path text they may hold
// together: a status event carrying every list at its largest must still fit
// the desktop app's 8,192-byte line.
inline constexpr std::size_t kMaxApprovedRoots = 8;
inline constexpr std::size_t kMaxApprovedRootBytes = 1536;

// The roots normalised, in the given order, when there are 1 to 8 of them,
// 1,536 bytes of path at most together, no control character, none given
// twice and each passing
// `rejectApproved`. Throws LumbraFailure "UNSAFE_ROOT" (or the codes of
// `rejectApproved`) at the first bad one.
std::vector<std::string> validateApprovedRoots(const std::vector<std::string>& roots, const std::filesystem::path& home,
                                               const std::string& stateRoot);
// One normalised folder against the normalised home folder and state root:
// inside the home folder ("FOLDER_NEEDS_DISK"), apart from the state root
// and not holding it ("FOLDER_NEEDS_HOME"), no secret store or key file on
// its path, an existing real folder of the user.
void rejectApproved(const std::string& path, const std::string& home, const std::string& state);
namespace LumbraApprovedFolders {
// Nothing when the roots pass against the state root under `home`, else the
// failure's message ("A chosen folder could not be checked. …" for an error
// that is not a LumbraFailure).
std::optional<std::string> validationMessage(const std::vector<std::string>& roots, const std::filesystem::path& home);
}  // namespace LumbraApprovedFolders

// Every removal failure below is LumbraFailure "DISCONNECT_UNKNOWN" with
// `unknownOutcome` set; an entry that vanishes meanwhile is not one.

// Removes the entry `name` of the open folder `dirfd`, whatever it is; a
// folder with everything in it, a link as a link.
void removeAt(int dirfd, const std::string& name);
// The entry names of an open folder, without "." and ".."; `fd` stays open.
std::vector<std::string> directoryNames(int fd);
// Removes the tree at `path` through its parent folder. Throws
// "UPDATE_FAILED" when that cannot be done.
void removeRelativeTree(const std::filesystem::path& path);
// Removes the one entry `path`, which must lie inside `root`.
void removeOwnedEntry(const std::string& path, const std::string& root);
// Empties the install root down to the lock, the product marker and
// config/reset-journal.json, then makes the fixed folders again.
void eraseLocalMaterial(const InstallLayout& layout);

}  // namespace zorvik::lumbra
