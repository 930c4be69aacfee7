#pragma once
// Where the app that holds the running helper lives, and where Chrome is.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zorvik::lumbra {

// The app bundle around a helper at `<bundle>/Contents/Helpers/zorvik-lumbra-helper`
// (the path normalised lexically first); none for any other place or a
// relative path.
std::optional<std::string> ownAppBundle(const std::string& helperPath);

// The app bundle's "Contents/Resources" folder around such a helper: where
// the shipped runtime, node plug-ins and tmux are.
std::optional<std::string> bundledResourcesFolder(const std::string& helperPath);

// "/Applications" when the helper runs from "/Applications/Zorvik Lumbra.app",
// otherwise the user's own "Applications" folder under `home`.
std::string installedAppFolder(const std::filesystem::path& home, const std::string& helperPath);

// The desktop app's executable: the installed app folder's
// "Zorvik Lumbra.app/Contents/MacOS/ZorvikLumbraApp".
std::string appExecutablePath(const std::filesystem::path& home, const std::string& helperPath);

// "/Applications/Google Chrome.app" when `exists` says so, else the one in
// the user's own Applications folder when it exists, else none.
std::optional<std::string> chromeApp(const std::filesystem::path& home,
                                     const std::function<bool(const std::string&)>& exists);

}  // namespace zorvik::lumbra
