#pragma once
// The share plug-in's footing on the file system: its private folders under
// the install root, owner-only records read and replaced whole, the share
// inventory lock, the per-share control socket a worker serves, free space,
// and starting a worker. Every failure is a (code, message) answer; the code
// is 4 unless a function says otherwise.
//
//   nodes/lumbra-share/executions/<request id>.json  execution journal
//   nodes/lumbra-share/shares/lock                   serialises starts
//   nodes/lumbra-share/shares/<share id>.json        manifest
//   nodes/lumbra-share/shares/<share id>.status      status (plug-in, worker)
//   nodes/lumbra-share/shares/<short id>.sock        worker control socket

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_lock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "execution_auth/execution_auth.hpp"

namespace lumbra_share {

namespace fs = std::filesystem;

// A refusal: the plug-in's result code (1, 2, 4 or 8) and its fixed sentence.
using Refusal = execution_auth::Refusal;
template <class T>
using Reply = std::expected<T, Refusal>;

// Code 2 and code 4 answers, and any other code.
std::unexpected<Refusal> bad(std::string_view message);
std::unexpected<Refusal> denied(std::string_view message);
std::unexpected<Refusal> refuse(int code, std::string_view message);

// Whole Unix seconds now; 0 before 1970.
std::uint64_t now();

// A UUID text: 36 characters, '-' at 8, 13, 18 and 23, hex digits elsewhere.
bool valid_id(std::string_view text);

// Largest owner-only record, in bytes.
inline constexpr std::uintmax_t kMaxRecordBytes = 196608;
// Longest control-socket path, in bytes.
inline constexpr std::size_t kMaxSocketPath = 103;

inline constexpr std::string_view kUnavailable = "Share storage or control unavailable.";
inline constexpr std::string_view kCollision = "Share control collision; nothing was started.";

// Creates `path` (its parent must exist) as 0700 when missing and checks that
// it is a folder of this user, reached without a link, not writable by group
// or others.
Reply<void> private_dir(const fs::path& path);
// nodes/lumbra-share, its shares folder, its executions folder (synced).
Reply<fs::path> node_dir(const fs::path& root);
Reply<fs::path> dir(const fs::path& root);
Reply<fs::path> run_dir(const fs::path& root);

// The bytes of an owner-only record: one link, mode exactly 0600, this
// user's, at most kMaxRecordBytes, reached without any link.
Reply<std::string> read_private(const fs::path& path);
// read_private, parsed as JSON.
Reply<zorvik::Json> secure_json(const fs::path& path);

enum class Created { New, Exists, Failed };
struct NewFile {
  Created outcome = Created::Failed;
  zorvik::UniqueFd fd;  // open for writing when New
  int error = 0;        // errno when Failed
};
// A new file of mode 0600, the final link not followed.
NewFile create_private(const fs::path& path);

// Decides, with the target's current content (none when unreadable), whether
// a replacement may still go ahead.
using StillWanted = std::function<bool(const std::optional<zorvik::Json>& current)>;

// Replaces `target` with the compact JSON of `value`: a temporary file of
// this process's own beside it (process id and a random suffix, extension
// "new"), created exclusively with mode 0600 without following a link,
// synced, renamed over the target, the folder synced. With `still_wanted`,
// the target is read again just before the rename and left alone (the
// answer then is false) when it says no. No other writer's temporary file is
// touched.
Reply<bool> atomic(const fs::path& target, const zorvik::Json& value, const StillWanted& still_wanted = {});

// The shares folder's lock file, exclusively locked while the handle lives.
Reply<zorvik::FileLock> lock(const fs::path& shares);

// The short id: the share id without hyphens, its first 12 characters.
std::string short_id(std::string_view share_id);
// The control socket's path; code 2 when it would exceed kMaxSocketPath.
Reply<fs::path> control_path(const fs::path& root, std::string_view share_id);
// Whether a worker accepts a connection on the share's control socket.
Reply<bool> alive(const fs::path& root, std::string_view share_id);
// Sends "cancel\n" on the control socket; code 8 when it cannot be delivered.
Reply<void> cancel(const fs::path& root, std::string_view share_id);
// Refused when anything is at the control socket's path.
Reply<void> check_free(const fs::path& root, std::string_view share_id);
// Removes what is at the control socket's path unless a worker serves it.
Reply<void> clear_stale(const fs::path& root, std::string_view share_id);

// Bytes available to this user on `path`'s volume; none when unknown.
std::optional<std::uint64_t> free_bytes(const fs::path& path);

// An absolute path to a regular single-link file with an execute bit, not
// writable by group or others, owned by root or this user, reached without
// any link.
bool safe_program(const fs::path& path);

// Starts `worker root share_id` with an empty environment, null standard
// streams and a process group of its own, and does not wait for it; code 8
// when it cannot be started.
Reply<void> launch(const fs::path& worker, const fs::path& root, std::string_view share_id);

}  // namespace lumbra_share
