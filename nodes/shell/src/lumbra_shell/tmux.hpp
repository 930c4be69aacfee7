#pragma once
// Terminal sessions on a private tmux server reached through a socket under
// the install root: finding the tmux program, the socket path, exact session
// and pane targets, and the commands behind the tmux operations.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra_shell/capture.hpp"

namespace lumbra_shell::tmux {

// Longest accepted socket path in bytes.
inline constexpr std::size_t kSocketPathLimit = 100;

// The tmux program: <root>/bin/tmux when it is a regular file (not a link),
// owner-executable, not group- or world-writable and owned by the root
// folder's owner; else the first regular file of /opt/homebrew/bin/tmux,
// /usr/local/bin/tmux and /usr/bin/tmux.
std::optional<std::string> program(const fs::path& root);

// <root>/nodes/lumbra-shell/tmux.sock, or code 2 when it is longer than
// kSocketPathLimit bytes.
Expected<std::string> socket(const fs::path& root);

// "lumbra-<session>", its exact target "=lumbra-<session>" and the exact
// target of its first pane "=lumbra-<session>:0.0".
std::string session_name(std::string_view session);
std::string session_target(std::string_view session);
std::string pane_target(std::string_view session);

// Runs tmux with the private socket, no configuration and `args`, 5 s, as
// `mode` with `tail_size`.
Answer run(const std::string& program, const std::string& socket, std::vector<std::string> args,
           CaptureMode mode = CaptureMode::Head, std::size_t tail_size = 0);

// The operations exec, tmux_create, tmux_list, tmux_send (keys only),
// tmux_capture and tmux_kill.
Answer execute(const fs::path& root, std::string_view op, const Json& arguments);

}  // namespace lumbra_shell::tmux
