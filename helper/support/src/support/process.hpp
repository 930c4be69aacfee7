#pragma once
// Running an outside program and waiting for it: started directly (no shell,
// no PATH search) with an exact argument list and environment, its standard
// output and standard error captured apart up to a fixed size, and a time
// limit enforced with SIGTERM and then SIGKILL.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::lumbra {

// What each captured stream keeps: its first bytes up to this size. The rest
// is read and dropped, so a child never blocks on a full pipe.
inline constexpr std::size_t kProcessStreamLimit = 1048576;

struct ProcessOutput {
  // The exit code of a normal exit; the signal number when a signal ended
  // the child; 1 whenever `timedOut` is set.
  std::int32_t status = 0;
  std::string stdout;
  std::string stderr;
  // The time limit was reached and the child signalled, or the child exited
  // but its output pipes stayed open for more than 0.5 s after that (a
  // descendant holds them).
  bool timedOut = false;
};

// Runs `executable` (used as it stands) with argument zero `executable`
// followed by `arguments`, exactly `environment` as its environment, the
// helper's standard input, and `workingDirectory` (else the current folder)
// as its working folder. `timeout` is in seconds; 0 signals the child on the
// first turn.
//
// Returns how the child ended; a non-zero status, a signal or a timeout is a
// result, not an error. Throws std::system_error (generic category) with
// EINVAL for a timeout that is negative or not finite, a NUL character in
// any text, or an environment key that is empty or holds "="; ENOMEM when a
// C string cannot be made; the errno of a failed pipe, descriptor or spawn
// set-up; the spawn's result (ENOENT for a missing program or working
// folder). Throws LumbraFailure "PROCESS_UNKNOWN" when the child cannot be
// collected and "PROCESS_TIMEOUT" when it is still not collected 1 s after
// SIGKILL (its collection then goes on in the background); both discard the
// captured output.
ProcessOutput runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment, double timeout,
                         const std::optional<std::string>& workingDirectory = std::nullopt);

// Starts `executable` with `arguments` so that it outlives the caller: in a
// session of its own, standard input, output and error on the null device,
// no other descriptor of the caller open in it, the caller's environment and
// working folder. Nothing waits for it and no handle is kept (an
// intermediate child that ends at once is collected); a failure to start is
// ignored.
void runDetached(const std::string& executable, const std::vector<std::string>& arguments) noexcept;

}  // namespace zorvik::lumbra
