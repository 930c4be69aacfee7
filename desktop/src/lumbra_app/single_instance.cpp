#include "lumbra_app/single_instance.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/file_lock.hpp"
#include "common/fs.hpp"
#include "common/local_socket.hpp"

namespace zorvik::desktop {

namespace fs = std::filesystem;
namespace ls = zorvik::local_socket;

namespace {

constexpr const char* kLock = "instance.lock";
constexpr const char* kSocket = "instance.sock";

Error failed(const char* what, const ls::Failure& f) {
  return Error::from_errno(std::string(what) + " " + f.path.string(), f.error);
}

}  // namespace

std::string bundle_id() {
  return ZORVIK_LUMBRA_BUNDLE_ID;
}

fs::path instance_dir() {
  const auto runtime = env_nonempty("XDG_RUNTIME_DIR");
  std::error_code ec;
  const fs::path base = runtime ? fs::path(*runtime) : fs::temp_directory_path(ec);
  return base / bundle_id();
}

struct SingleInstance::Running::State {
  FileLock lock;
  std::optional<ls::Server> server;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

SingleInstance::Running::~Running() {
  if (!state) return;
  state->stopping = true;
  // Wakes the accept; the listener is closed with the server.
  if (state->server) ::shutdown(state->server->fd(), SHUT_RDWR);
  if (state->thread.joinable()) state->thread.join();
}

Result<SingleInstance::Outcome> SingleInstance::claim(const fs::path& dir, std::function<void()> show) {
  if (auto made = ls::create_private_dirs(dir); !made) return std::unexpected(made.error());
  if (auto safe = ls::check_private_dir(dir); !safe) return std::unexpected(failed("unsafe folder", safe.error()));
  auto lock = FileLock::open(dir / kLock);
  if (!lock) return std::unexpected(lock.error());
  auto got = lock->try_lock();
  if (!got) return std::unexpected(got.error());
  const fs::path socket = dir / kSocket;
  if (!*got) {
    ls::Client client;
    client.private_dirs = {dir};
    client.socket = socket;
    auto answer = ls::exchange(client, "show\n");
    if (!answer) return std::unexpected(failed("ask the running app at", answer.error()));
    return Outcome(Handed{});
  }
  // A socket left by an app that ended is ours to replace: we hold the lock.
  std::error_code ec;
  fs::remove(socket, ec);
  auto running = std::make_unique<Running>();
  running->state = std::make_unique<Running::State>();
  running->state->lock = std::move(*lock);
  ls::ServerOptions options;
  options.socket = socket;
  auto server = ls::Server::open(options);
  if (!server) return std::unexpected(failed("listen at", server.error()));
  running->state->server.emplace(std::move(*server));
  running->state->thread = std::thread([s = running->state.get(), show = std::move(show)] {
    while (!s->stopping.load()) {
      auto served = s->server->serve_one([&](std::string_view request) {
        if (request == "show" && show) show();
        return std::string("ok\n");
      });
      if (!served && served.error().step == ls::Step::accept) break;
    }
  });
  return Outcome(std::move(running));
}

}  // namespace zorvik::desktop
