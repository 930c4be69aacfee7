#pragma once
// The handle on the install root ~/Library/Application Support/ZorvikLumbra.
// Opening it proves the folder is the one designated root, owned by the
// user, owner-only and holding nothing unknown, makes the fixed folders and
// takes the operation lock (an exclusive flock on ".lock") that serialises
// the user's helper processes until the layout is closed. Beside it: the
// owner-only path and file checks and the atomic owner-only writer that all
// code writing under the root goes through. Every failure is a thrown
// LumbraFailure; nothing is repaired or removed by a check.

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_lock.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;
struct InstallState;
struct EnrollmentJournal;
struct UpdateJournal;
struct AppJournal;
struct MigrationJournal;

// What config/lumbra-browser-policy.json says: off (false, empty, empty)
// for a missing or defective file; `profile` is empty in the current form.
struct BrowserPolicy {
  bool enabled = false;
  std::string profile;
  std::string generation;
  bool operator==(const BrowserPolicy&) const = default;
};

// The root under the home folder.
inline constexpr std::string_view kInstallRootPath = "Library/Application Support/ZorvikLumbra";

namespace LayoutName {
// The two marker files.
const std::set<std::string, std::less<>>& files();
// Everything that may stand directly in the root (18 names).
const std::set<std::string, std::less<>>& allowed();
// The folders `ensureStructure` makes, in order.
inline constexpr std::array<std::string_view, 11> kStructure{"certs", "config",  "bin",  "versions", "staging", "slots",
                                                             "data",  "scratch", "logs", "dll",      "tmp"};
}  // namespace LayoutName

class InstallLayout {
 public:
  // Opens `at` (which must be the designated root under `env.home`): refuses
  // a root identity, checks the path and the root, creates the root when
  // `create` and it is missing, takes the lock (waiting through `env.sleep`)
  // and makes the structure. A failure leaves the lock released.
  static std::shared_ptr<InstallLayout> open(const std::filesystem::path& at, const LumbraEnvironment& env,
                                             bool create);
  ~InstallLayout();
  InstallLayout(const InstallLayout&) = delete;
  InstallLayout& operator=(const InstallLayout&) = delete;

  // Rewrites the product marker (first removing staged markers that helpers
  // killed while writing left behind) and makes sure of the eleven folders.
  void ensureStructure() const;
  // Releases the lock; later calls do nothing.
  void close();

  const std::filesystem::path& root() const { return root_; }
  int lockFD() const { return lock_.fd(); }
  bool closed() const { return closed_; }

  // Replaces `path` whole with an owner-only (0600) file, making a missing
  // parent folder (one level, 0700); a link on the path is refused and
  // nothing is written then.
  static void writeSecret(const std::filesystem::path& path, std::string_view data);

  // config/state.json; the defaults when it is missing.
  InstallState readState() const;
  void writeState(const InstallState& state) const;
  // The device key, certificate, CA and profile all exist.
  bool credentialsPresent() const;

  // Each journal, or nothing when its file is missing. A file that does not
  // decode throws JournalDecodeError (not a LumbraFailure) and stays.
  std::optional<EnrollmentJournal> readEnrollmentJournal() const;
  std::optional<UpdateJournal> readUpdateJournal() const;
  std::optional<AppJournal> readAppJournal() const;
  std::optional<MigrationJournal> readMigrationJournal() const;
  void writeAppJournal(const AppJournal& journal) const;
  void clearEnrollmentJournal() const;
  void clearUpdateJournal() const;
  void clearAppJournal() const;
  void clearMigrationJournal() const;
  // "clearing" or "stop-uncertain", or nothing; any doubt is
  // "DISCONNECT_UNKNOWN".
  std::optional<std::string> readResetJournal() const;
  void clearResetJournal() const;

  // The on/off switches kept for the plug-ins (switch_policies.cpp):
  // config/lumbra-execution-policy.json and config/lumbra-agents-policy.json.
  // The writers throw "CONSENT_REJECTED" for an invalid binding id and write
  // nothing then; the readers answer false for anything that is not exactly
  // a well-formed policy of `bindingId`.
  void writeExecutionPolicy(const std::string& bindingId, bool enabled) const;
  bool executionEnabled(const std::optional<std::string>& bindingId) const;
  void writeAgentsPolicy(const std::string& bindingId, bool enabled, bool edits) const;
  bool agentsEnabled(const std::optional<std::string>& bindingId) const;
  bool agentEdits(const std::optional<std::string>& bindingId) const;

  // config/lumbra-app-inventory-consent.json (app_inventory_consent.cpp):
  // whether application metadata may be collected. The reader answers false
  // for anything but a well-formed consent of `bindingId`; the writer throws
  // "CONSENT_REJECTED" for an invalid binding id and writes nothing then.
  bool appInventoryEnabled(const std::optional<std::string>& bindingId) const;
  void writeAppInventoryConsent(const std::string& bindingId, bool enabled) const;

  // config/lumbra-browser-policy.json (browser_policy.cpp): whether browser
  // access is allowed for the binding. The writer stores the current form
  // with a new lower-case generation UUID per write and throws
  // "CONSENT_REJECTED" for an invalid binding id, writing nothing then. The
  // reader never fails; it also reads the earlier form that named a profile.
  void writeBrowserPolicy(const std::string& bindingId, bool enabled) const;
  BrowserPolicy browserPolicy(const std::optional<std::string>& bindingId) const;

  // config/lumbra-write-policy.json and config/lumbra-download-policy.json
  // (write_download_policies.cpp). The readers never fail: any fault, or
  // another binding, is (false, empty). A disabled policy keeps its list.
  std::pair<bool, std::vector<std::string>> structuredPolicy(const std::optional<std::string>& bindingId) const;
  std::pair<bool, std::vector<std::string>> downloadPolicy(const std::optional<std::string>& bindingId) const;
  // Stores the folders in normal form; those not granted whole by
  // `readChoice` pass the approved-folder checks first. Throws
  // "CONSENT_REJECTED" (bad binding, over 8 folders, enabled without any,
  // equal normal forms), the approved-folder failures, or the writer's.
  void writeStructuredPolicy(const std::string& bindingId, bool enabled, const std::vector<std::string>& roots,
                             const std::filesystem::path& home, const std::optional<std::string>& readChoice) const;
  // Throws "CONSENT_REJECTED" for a bad binding, over 8 origins, enabled
  // without any, an origin failing `validDownloadOrigin` or one repeated.
  void writeDownloadPolicy(const std::string& bindingId, bool enabled, const std::vector<std::string>& origins) const;
  // config/lumbra-shell-runtime.json, lumbra-agents-runtime.json and
  // lumbra-share-runtime.json (worker_runtime.cpp): the worker programs (and
  // croc) in the Resources folder of the app bundle the helper runs from.
  // Nothing is written for an invalid binding id or a program that is not
  // there, nor when the file already holds the same bytes; the writer's
  // failures are thrown.
  void prepareShellWorker(const LumbraEnvironment& env, const std::string& bindingId) const;
  void prepareAgentsWorker(const LumbraEnvironment& env, const std::string& bindingId) const;
  void prepareShareWorker(const LumbraEnvironment& env, const std::string& bindingId) const;
  // The writer behind the first two: program `name`, file `descriptor`.
  void prepareWorker(const LumbraEnvironment& env, const std::string& bindingId, std::string_view name,
                     const std::filesystem::path& descriptor) const;

  // The folders a read choice grants whole: "/" and the home folder for
  // "disk", the home folder for "home", none otherwise.
  static std::set<std::string> wholeRoots(const std::optional<std::string>& readChoice,
                                          const std::filesystem::path& home);
  // The write folders narrowed to the read folders (both in normal form): per
  // pair, the inner of the two when one holds the other; no repeats; at most 8.
  static std::vector<std::string> within(const std::vector<std::string>& writes, const std::vector<std::string>& reads);

 private:
  InstallLayout(std::filesystem::path root, zorvik::FileLock lock) : root_(std::move(root)), lock_(std::move(lock)) {}
  std::filesystem::path config(std::string_view name) const { return root_ / "config" / name; }
  // (`enabled`, the value of the optional key or false) of a valid policy.
  std::optional<std::pair<bool, bool>> switchPolicy(const std::filesystem::path& url,
                                                    const std::optional<std::string>& bindingId,
                                                    const std::optional<std::string>& optional) const;

  std::filesystem::path root_;
  zorvik::FileLock lock_;
  bool closed_ = false;
};

// The normalised root path when `url` is `home` + the root path.
std::string designatedRoot(const std::filesystem::path& url, const std::filesystem::path& home);
// Refuses the agent's own system installation and anything under /Library/.
void rejectForbidden(const std::string& path);
// The root is a real owned 0700 folder; unless `fresh`, it holds only known,
// owned, owner-only entries and the right product marker (or nothing but
// ".lock" without one). The marker's own staged replacement, which another
// helper holding the lock may be writing, is an owned file of the helper's,
// never an unknown name; an entry gone since the listing needs no check.
void validateRoot(const std::string& path, bool fresh);
// Takes the exclusive lock on <root>/.lock: 16 tries, `wait(0.1)` between
// them; the held lock.
zorvik::FileLock lock(const std::string& root, const std::function<void(double)>& wait);

// `path` is absolute and none of its existing components is a link (the
// last may be missing when `allowMissingLeaf`).
void rejectSymlinkComponents(const std::string& path, bool allowMissingLeaf);
// A real folder owned by the user with mode 0700.
void requireDirectory(const std::filesystem::path& path);
// Makes the folder (0700) when nothing is there, then requireDirectory.
void ensureDirectory(const std::filesystem::path& path);
// A regular file (not a link) owned by the user with mode 0600.
void requireSecretFile(const std::filesystem::path& path);
// lstat succeeds (so also for a dangling link).
bool fileExists(const std::filesystem::path& path);

// A private file read strictly: requireSecretFile, then opened without
// following a link and checked again on the descriptor (regular, owned,
// 0600, one link; else requireSecretFile's failure) and read once. Nothing
// when it holds more than `maxBytes`; a read error is thrown as
// std::system_error.
std::optional<std::string> readSecretFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace zorvik::lumbra
