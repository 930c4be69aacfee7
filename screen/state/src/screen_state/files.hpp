#pragma once
// The screen host's owner-only files: regular files of the running user with
// mode 0600 in folders of mode 0700, read without following a link and with
// a size limit, replaced atomically through a ".rtc-" file beside them.

#include <cstddef>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "common/json.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

// The bytes of an owner-only file of 1 to `limit` bytes. Refusals: "RTC local
// state unavailable." (cannot be opened, a link included), "RTC local state
// must be an owner-only regular file.", "RTC local state unreadable.", "RTC
// local state too large." (it grew while read).
RTCResult<std::string> rtcSecureRead(const std::filesystem::path& path, std::size_t limit);

// Device, inode, size, modification and status-change times
// ("dev:ino:size:s.ns:s.ns"), links followed; "missing" when it cannot be
// examined. Tells a replaced file from the one read before.
std::string rtcFileIdentity(const std::filesystem::path& path);
// The same text from a status already taken.
std::string rtcFileIdentity(const struct stat& status);

// That `path` is a folder of the real user with mode exactly 0700, not a
// link; with `create`, made 0700 first when missing. Refusals: "RTC state
// directory unavailable.", "RTC state directory must be owner-only.".
RTCResult<void> rtcDirectory(const std::filesystem::path& path, bool create);

// Whether "lumbra-read-policy.json" in the `config` folder still names
// `binding` as its "bindingId" (exactly, letter case included).
bool rtcStillEnrolled(const std::filesystem::path& config, std::string_view binding);

// Replaces `path` with `object` as compact JSON with sorted keys, mode 0600,
// through ".rtc-<UPPER-CASE UUID>" beside it. Refusals: "RTC state could not
// be persisted." (nothing changed), and after the rename "RTC state directory
// unavailable." or "RTC state durability unknown." (the content is in place).
// A value that cannot be serialised fails with the serialiser's message.
RTCResult<void> rtcWrite(const std::filesystem::path& path, const Json& object);

#ifdef ZORVIK_SCREEN_TEST_SEAMS
// Test builds: the folder sync rtcWrite calls after its rename (fsync by
// default; null restores it).
void rtcSetFolderSyncForTesting(int (*sync)(int fd));
#endif

}  // namespace zorvik::screen
