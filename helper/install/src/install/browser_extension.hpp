#pragma once
// The browser extension's way in: Chrome starts a native-messaging host
// named in a host manifest in the user's Chrome folder, and only for the
// extension the manifest allows. The helper writes both pieces: a launcher
// in the install root that runs the app's Node.js with the app's host
// script, and the manifest naming that launcher and the app's extension.
// The extension id and the host name come from the descriptor the app ships
// beside its scripts. The last failed attempt is kept in
// config/lumbra-browser-host.json for the status and readiness readers.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;

namespace BrowserExtension {

// The extension the app carries: its Chrome id (32 letters "a" to "p") and
// its native-messaging host name ("a.b", lower case, digits, "_", at most
// 128 characters).
struct Identity {
  std::string id;
  std::string host;
  bool operator==(const Identity&) const = default;
};

// The app's Chrome resources under <app>/Contents/Resources/Chrome, where
// <app>/Contents is two folders above the helper's path.
struct Resources {
  std::filesystem::path node;        // the Node.js runtime
  std::filesystem::path host;        // adapter/host.mjs
  std::filesystem::path broker;      // adapter/broker.mjs
  std::filesystem::path descriptor;  // adapter/extension.json
};
Resources resources(const std::string& helperPath);

// The launcher under the install root: nodes/lumbra-browser/native-host.
std::filesystem::path launcherPath(const std::filesystem::path& root);
// Chrome's folder of host manifests under `home`.
std::filesystem::path manifestFolder(const std::filesystem::path& home);
// config/lumbra-browser-host.json under the install root.
std::filesystem::path troublePath(const std::filesystem::path& root);

// The descriptor at `at` (read at most 4,096 bytes): exactly the keys "id"
// and "host", both valid; nothing for any defect.
std::optional<Identity> identity(const std::filesystem::path& at);

// The running app's extension, looked up once per process from the first
// environment's helper path. Test builds, when the helper runs outside an
// app bundle, also try the source tree's nodes/browser/adapter/extension.json
// in the source folder and up to seven of its ancestors.
std::optional<Identity> current(const LumbraEnvironment& env);
// The lookup behind `current`, uncached; `sourceFolder` is the test builds'
// fallback (none in release builds).
std::optional<Identity> lookUp(const std::string& helperPath, const std::optional<std::filesystem::path>& sourceFolder);

// Publishes `data` at `at` (a folder that is not the helper's): missing
// folders made 0755, a random exclusive temporary file 0644 written in one
// call and renamed over the target. The error number, 0 on success; a
// failure leaves no temporary file and the target untouched.
int place(std::string_view data, const std::filesystem::path& at);
using PlaceFunction = std::function<int(std::string_view, const std::filesystem::path&)>;

// Whether `path`, or its nearest existing ancestor, carries an immutable or
// append-only flag. Any examination failure answers false.
bool locked(const std::filesystem::path& path);

// Records {"reason": reason} as the trouble note; failures are ignored.
void note(const InstallLayout& layout, std::string_view reason);

// Writes the 0700 launcher running `node` with `host`, the install root and
// every argument. Throws "UNSAFE_PATH" when a folder cannot be made, the
// folder checks' failures, or the atomic writer's.
void writeLauncher(const InstallLayout& layout, const std::filesystem::path& node, const std::filesystem::path& host);

// Writes the launcher and the host manifest of the running app. True: the
// manifest is in place (an older note is removed). False: the operating
// system refused the write on a folder that is not locked (note "refused").
// Throws LumbraFailure "APP_UPDATE_REQUIRED" (descriptor, node or host
// script missing) or "CHROME_REGISTRATION_FAILED" (note "failed" for both).
// `register` is a C++ keyword, hence the name.
bool registerHost(const LumbraEnvironment& env, const InstallLayout& layout, const PlaceFunction& placer = place);

// Rewrites the launcher for the running app without checking its files;
// never fails visibly.
void followApp(const LumbraEnvironment& env, const InstallLayout& layout);

// Removes the host manifest when it is this app's (its name and an allowed
// origin of this extension); never fails visibly. The launcher stays.
void unregister(const LumbraEnvironment& env);

// "refused", "failed", or nothing when there is no note (or one over 256
// bytes).
std::optional<std::string> trouble(const InstallLayout& layout);

}  // namespace BrowserExtension

}  // namespace zorvik::lumbra
