#pragma once
// Short-lived programs: `run_capture` runs one with a cleared environment in
// a process group of its own, reads both outputs with byte caps, and ends it with everything it started (or, for tmux,
// with its group) at its exit or limit, even when this process is gone. `exec` runs one command line through /bin/sh;
// `output_page` cuts a page of text on character boundaries.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra_shell/local.hpp"

namespace lumbra_shell {

// A program to run: its path, its arguments after the zeroth (which is the
// path) and its working folder (empty: this process's).
struct Command {
  std::string program;
  std::vector<std::string> args;
  fs::path cwd;
};

enum class CaptureMode { Head, Tail };

// Per-stream limits.
inline constexpr std::size_t kHeadBytes = 65536;
inline constexpr std::size_t kTextBytes = 65536;
inline constexpr std::size_t kEscapedBudget = 60000;

// Starts `command` as the leader of a new process group with default signal
// handling: standard input from /dev/null, output and error onto `out` and
// `err`, no other descriptor, exactly the environment `env` ("NAME=value").
// None when it cannot start (the working folder or the program missing).
std::optional<pid_t> spawn(const Command& command, int out, int err, std::vector<std::string> env);

// How much of what a program starts ends with it.
enum class Reach {
  group,  // its process group: a server it starts into a session of its own (tmux) lives on
  tree,   // everything it starts, wherever it went (spawn_supervised)
};

// Runs `command` for at most `limit_seconds` and answers {exit_code, stderr,
// stdout, timed_out, truncated}; code 6 when it or its watchdog cannot start.
// Nothing of the call outlives it within `reach`: the program's group and
// the watchdog, or the supervisor and all below it, are killed and reaped,
// reading ended. For a group, a watchdog process kills it one second
// after the limit even when this process is gone; a supervisor keeps that
// limit itself and stops everything at once when this thread is gone.
Answer run_capture(const Command& command, std::uint64_t limit_seconds, CaptureMode mode, std::size_t tail_size,
                   Reach reach = Reach::tree);

struct Drained {
  std::string text;
  bool truncated = false;
};

// The bytes a stream kept (`truncated`: some were dropped) as text (invalid
// UTF-8 as U+FFFD) of at most kTextBytes bytes and kEscapedBudget bytes as a
// JSON string: head mode keeps its beginning, tail mode its end.
Drained as_text(std::string_view kept, bool truncated, CaptureMode mode);

// The bytes as text, each invalid UTF-8 sequence (maximal subpart) replaced
// by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The size of `text` (valid UTF-8) written as a JSON string, quotes included.
std::size_t escaped_size(std::string_view text);

// The end of `text` (valid UTF-8) from the first character boundary at or
// after size - `keep`.
std::string_view keep_tail(std::string_view text, std::size_t keep);

struct Page {
  std::string text;
  std::size_t consumed = 0;
  std::size_t skipped = 0;
};

// One page of at most `page_size` bytes from the start of `input`. Without
// `final`, a character cut off at the end that may still complete is left
// unconsumed; a character that cannot fit an empty page is consumed and
// counted as skipped.
Page output_page(std::string_view input, std::size_t page_size, bool final);

// The `exec` operation: `command` through /bin/sh -c in the `cwd` folder;
// daemons it starts end with it.
Answer exec(const Json& arguments);

}  // namespace lumbra_shell
