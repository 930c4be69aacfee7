#pragma once
// What the plug-ins that hand long work to a worker program share: starting
// the worker detached from the plug-in, reaching its control socket, and the
// random bytes of the keys they give it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.hpp"

namespace worker_start {

enum class Environment {
  inherited,  // the worker gets this process's environment
  empty,      // the worker gets no environment at all
};

// Starts `worker root id` as the leader of a new process group, its standard
// streams on the null device and no other descriptor of this process open in
// it. The worker is started from a short-lived intermediate process that is
// reaped before this returns, so the system's reaper adopts the worker:
// nothing of the plug-in (a thread waiting on the worker) has to outlive the
// call, since the host unloads a plug-in once its call returns.
// False when the worker could not be started.
bool launch(const std::filesystem::path& worker, const std::filesystem::path& root, std::string_view id,
            Environment environment);

// A non-blocking connection to the Unix stream socket at `socket_path`;
// invalid when nothing accepts there. `busy`, when given, is set when a
// listener exists but has no room for another connection now.
zorvik::UniqueFd connect_control(const std::filesystem::path& socket_path, bool* busy = nullptr);

// The worker's side of its control socket: a non-blocking listener bound at
// `path` with mode 0600. A file already at `path` is refused (binding never
// replaces one). Fails with the errno of the failing call; nothing is left at
// `path` after a failure past the bind.
std::expected<zorvik::UniqueFd, int> listen_control(const std::filesystem::path& path);

// Serves every connection waiting on `listener`: true when one of them
// delivered exactly "cancel\n" within `wait` (a silent peer costs at most
// that). Fails with the errno when a connection cannot be configured.
std::expected<bool, int> take_cancel(int listener, std::chrono::milliseconds wait);

// `n` bytes from /dev/urandom; none when they cannot be read.
std::optional<std::string> random_bytes(std::size_t n);

}  // namespace worker_start
