#pragma once
// The requests that carry the user's consent decisions (onboard,
// set-preferences, set-roots, disconnect), each checked whole before the
// command changes anything, and the two syntax tests every consent and
// policy file shares. A refused request throws LumbraFailure with a message
// ending in "Nothing was changed.".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::lumbra {

struct OnboardRequest {
  std::string deviceName;
  // Not judged here: the folder and read-policy checks do that.
  std::vector<std::string> approvedRoots;
  bool readFiles = false;
  // Always false in a parsed request.
  bool shell = false;
  bool privileged = false;
  bool startAtLogin = false;
  bool automaticUpdates = false;
};

OnboardRequest parseOnboard(const std::string& request);
// (automatic updates, start at login).
std::pair<bool, bool> parsePreferences(const std::string& request);
// (scope, approved roots): "none", "folders", "home" or "disk", and folders
// only for "folders".
std::pair<std::string, std::vector<std::string>> parseRoots(const std::string& request);
// Returns when the user confirmed.
void parseDisconnect(const std::string& request);

// 1 to 128 characters, each an ASCII letter, a digit, ".", "_" or "-".
bool validBinding(std::string_view text);
// 1 to 80 Unicode scalar values of UTF-8, none below U+0020 nor U+007F.
bool validDeviceName(std::string_view text);

}  // namespace zorvik::lumbra
