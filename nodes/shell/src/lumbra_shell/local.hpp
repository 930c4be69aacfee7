#pragma once
// What every operation of the shell plug-in shares: result codes and
// failures, the install root, owner-only reading of local JSON files, the
// read and execution policies, the private state folders and the id syntax.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "execution_auth/execution_auth.hpp"
#include "fsutil/fsutil.hpp"

namespace lumbra_shell {

namespace fs = std::filesystem;
using zorvik::Json;

inline constexpr std::string_view kDomain = "lumbra-shell";
inline constexpr std::string_view kVersion = "1.2.0";

// Largest local JSON file (policy, journal or tail record) that is read.
inline constexpr std::uintmax_t kLocalFileLimit = 196608;

// A refusal or error of one request: its result code and sentence.
//   1 unknown operation, 2 bad request, 3 tmux not installed, 4 denied or
//   unavailable, 6 a command or its watchdog could not start, 8 the outcome
//   is unknown (the caller inspects instead of repeating).
using Failure = execution_auth::Refusal;

template <class T>
using Expected = std::expected<T, Failure>;
// An operation's answer: its result object, or a failure.
using Answer = Expected<Json>;

inline std::unexpected<Failure> failure(int code, std::string message) {
  return std::unexpected(Failure{code, std::move(message)});
}
inline std::unexpected<Failure> bad(std::string message) {
  return failure(2, std::move(message));
}
inline std::unexpected<Failure> denied(std::string message) {
  return failure(4, std::move(message));
}

// ZORVIK_ROOT when set (as given, even empty), else
// $HOME/Library/Application Support/ZorvikLumbra (relative to "/" without HOME).
fs::path root();

// The working folder of a command: the `cwd` argument when it is text, else
// HOME, else "/"; it must be an absolute path of an existing folder (links
// followed), else code 2.
Expected<fs::path> cwd(const Json& arguments);

// Reads an owner-only JSON file: opened without following any link from "/",
// a regular file of one link, mode exactly 0600, owned by this user, at most
// kLocalFileLimit bytes of UTF-8 holding one JSON value. All failures code 4.
Answer secure_json(const fs::path& path);

struct Policy {
  std::string binding_id;
  bool shell_enabled = false;
};

// The read policy's binding and the execution policy's switch (off when that
// file is missing).
Expected<Policy> policy(const fs::path& root);

// Makes and checks nodes/, nodes/lumbra-shell/ and its executions/ folder
// (created 0700, never through a link, no group or world write, this user's),
// syncs the last and returns its path.
Expected<fs::path> run_dir(const fs::path& root);

// 36 characters, '-' at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool valid_id(std::string_view text);

namespace fsutil {
// Checks an open folder: none when it is a folder without group or world
// write permission; otherwise why not.
std::optional<::fsutil::OpenFail> private_dir(int fd);
}  // namespace fsutil

// The clean absolute form of a path under the install root, or none.
std::optional<fs::path> clean(const fs::path& path);

// JSON text of a value, compact with members in ascending name order.
std::string compact(const Json& value);

}  // namespace lumbra_shell
