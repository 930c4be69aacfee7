#include "lumbra_bridge/screen/supervise.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text.hpp"
#include "lumbra_bridge/helper/reaped.hpp"
#include "platform/spawn.hpp"

namespace zorvik::desktop::screen {

namespace fs = std::filesystem;
namespace platform = zorvik_core::platform;
using std::chrono::milliseconds;

struct Supervisor::Shared {
  std::atomic<bool> stop{false};
  std::shared_ptr<Screen> screen;
};

namespace {

// Splits the host's output into lines; a line longer than the buffer is
// skipped whole. False once a line is not UTF-8: that host's run ends.
class StateLines {
 public:
  template <class F>
  bool feed(std::string_view bytes, F&& take) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl);
      if (!overlong_) {
        if (line_.size() + piece.size() > kStateBuffer) {
          overlong_ = true;
          line_.clear();
        } else {
          line_.append(piece);
        }
      }
      if (nl == std::string_view::npos) return true;
      bytes.remove_prefix(nl + 1);
      const bool skip = overlong_;
      overlong_ = false;
      std::string line = std::move(line_);
      line_.clear();
      if (skip) continue;
      if (!zorvik::is_valid_utf8(line)) return false;
      take(line);
    }
    return true;
  }

 private:
  std::string line_;
  bool overlong_ = false;
};

// One host's run: started, its lines read until its output ends, its end
// seen or the reading broke; the handle forgets it at once. True when it
// reported a state.
bool run_host(Screen& screen, const fs::path& host, const Lumbra& app, const std::atomic<bool>& stop) {
  platform::SpawnOptions options;
  options.argv = {host.string()};
  options.stdio = {platform::ChildStream::pipe(), platform::ChildStream::pipe(), platform::ChildStream::null()};
  auto spawned = platform::spawn(options);
  if (!spawned) return false;
  helper::Reaped child(spawned->pid);
  if (!child.watched()) return false;
  zorvik::UniqueFd pidfd(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
  // A host that stops reading fails the command that fills its pipe rather
  // than holding the caller.
  (void)::fcntl(spawned->in.get(), F_SETFL, O_NONBLOCK);
  const zorvik::UniqueFd output = std::move(spawned->out);
  screen.attach(std::move(spawned->in), std::move(pidfd));
  // A stop that came before the attach found no host to end.
  if (stop.load()) {
    screen.forget_process();
    return false;
  }

  bool reported = false;
  StateLines lines;
  std::array<char, kStateBuffer> buffer{};
  const auto take = [&](std::string_view line) {
    const auto state = parse_state(line);
    if (!state) return;
    screen.store(*state);
    screen.want(app.wants_screen());
    app.publish();
    reported = true;
  };
  bool ended = false;
  for (;;) {
    std::array<pollfd, 2> fds{{{output.get(), POLLIN, 0}, {child.pidfd(), POLLIN, 0}}};
    if (::poll(fds.data(), ended ? 1 : 2, ended ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(output.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), take)) break;
      continue;
    }
    // Once the host ended, what it wrote is read; a descendant that holds
    // the pipe open is not waited for.
    if (ended) break;
    if (fds[1].revents != 0) ended = true;
  }
  // Sharing stops showing at once; the process is forgotten before it is
  // killed and reaped, so no signal can reach it after.
  screen.forget_state();
  screen.forget_process();
  return reported;
}

}  // namespace

std::optional<fs::path> bundled(const std::optional<fs::path>& executable) {
  if (!executable || !executable->has_parent_path() || !executable->parent_path().has_parent_path() ||
      executable->parent_path() == executable->root_path())
    return std::nullopt;
  fs::path candidate = executable->parent_path().parent_path() / "Helpers" / "zorvik-lumbra-screen";
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return candidate;
}

milliseconds next_pause(milliseconds pause) {
  return 2 * std::min(pause, milliseconds(15'000));
}

Supervisor::Supervisor(std::shared_ptr<Screen> screen, fs::path host, const Lumbra& app)
    : shared_(std::make_shared<Shared>()) {
  shared_->screen = std::move(screen);
  try {
    thread_ = std::thread([shared = shared_, host = std::move(host), &app] {
      Screen& handle = *shared->screen;
      milliseconds pause = kFirstPause;
      while (!shared->stop.load()) {
        if (run_host(handle, host, app, shared->stop)) pause = kFirstPause;
        handle.drop_input();
        handle.want(app.wants_screen());
        app.publish();
        if (shared->stop.load()) break;
        // In slices, so that a stop waits at most one of them.
        for (milliseconds left = pause; left.count() > 0 && !shared->stop.load(); left -= kPauseSlice)
          app.clock().sleep_for(std::min(left, kPauseSlice));
        pause = next_pause(pause);
      }
    });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

Supervisor::~Supervisor() {
  stop();
}

void Supervisor::stop() {
  if (!thread_.joinable()) return;
  shared_->stop = true;
  // The host ends with its input, and a host that does not is ended.
  shared_->screen->drop_input();
  shared_->screen->restart();
  thread_.join();
}

std::unique_ptr<Supervisor> supervise(std::shared_ptr<Screen> screen, const fs::path& host, const Lumbra& app) {
  return std::make_unique<Supervisor>(std::move(screen), host, app);
}

}  // namespace zorvik::desktop::screen
