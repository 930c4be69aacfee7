#pragma once
// The privacy permissions that belong to the running process, as the desktop
// app and the screen host ask the system for them: Screen Recording (its
// preflight check and its request), Accessibility trust (with and without the
// prompt) and the Full Disk Access probe. Each platform's backing lives in
// its own folder (linux/privacy_permissions.cpp).

#include <filesystem>
#include <memory>

namespace zorvik_core::platform {

// What an open() for reading of the probe file says of Full Disk Access.
enum class DiskAccess { Granted, Denied, Unknown };

class PrivacyPermissions {
 public:
  virtual ~PrivacyPermissions() = default;
  // Whether Screen Recording is granted; never asks the user.
  virtual bool screen_capture_preflight() = 0;
  // Asks the user for Screen Recording when it is not granted; the grant as
  // it stands (the user answers later, in the system's settings).
  virtual bool screen_capture_request() = 0;
  // Whether the process is trusted for Accessibility; never asks the user.
  virtual bool accessibility_trusted() = 0;
  // The same, asking the user first when `prompt` is set and it is not.
  virtual bool accessibility_trusted_with_prompt(bool prompt) = 0;
  // Opens the probe file for reading and closes it at once: readable is
  // granted, refused (EACCES, EPERM) denied, any other failure unknown.
  virtual DiskAccess full_disk_access() = 0;
};

// The system's permissions for this process. Shared by every caller.
std::shared_ptr<PrivacyPermissions> system_privacy_permissions();

// The file whose opening tells whether a process holds Full Disk Access:
// the build's ZORVIK_DISK_ACCESS_PROBE (the system's privacy database).
// Test builds take ZORVIK_DISK_ACCESS_PROBE from the environment first, so
// that a test points a process's probe at a file of its own.
std::filesystem::path disk_access_probe_path();

}  // namespace zorvik_core::platform
