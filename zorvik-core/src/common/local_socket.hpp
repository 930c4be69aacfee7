#pragma once
// One request and one reply over a Unix-domain stream socket, and the pieces
// every local socket of this system is made of: owner-only folders and
// socket files examined without following a link, the peer's user checked,
// time limits on every read and write, caps on what is read, replies read
// until the peer closes. The client and a one-connection-at-a-time server
// are built from them; code with a protocol of its own (a stream of lines, a
// binary frame) uses the pieces directly. Failures say which step failed,
// with the errno where a call failed, so each caller keeps its own texts.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace zorvik::local_socket {

enum class Step {
  folder_unavailable,  // a folder could not be examined
  folder_unsafe,       // not a real folder of mode 0700 owned by this user
  socket_unavailable,  // the socket file could not be examined
  socket_unsafe,       // not a real socket of mode 0600 owned by this user
  name_too_long,       // the path does not fit a socket address
  create,              // no socket could be made
  connect,
  bind,
  mode,  // the socket file's mode could not be set
  listen,
  accept,
  peer,         // the peer runs as another user
  time_limits,  // the time limits could not be set
  write,
  read,       // a failed read, a time limit passed included
  too_large,  // more than the cap arrived
};

struct Failure {
  Step step = Step::connect;
  int error = 0;  // the errno of the failed call, 0 where none failed
  std::filesystem::path path;  // the folder or socket file examined, for those steps
};

template <class T>
using Outcome = std::expected<T, Failure>;

// A folder examined without following a link: a real folder, permission
// bits exactly 0700, owned by the effective user.
Outcome<void> check_private_dir(const std::filesystem::path& dir);
// A socket file examined the same way: a real socket, exactly 0600, owned
// by the effective user.
Outcome<void> check_private_socket(const std::filesystem::path& socket);

// Creates the missing folders of `dir`, each owner-only (0700 whatever the
// umask). Folders that exist are left as they are. Errors read
// "create <folder>" with the system's reason.
zorvik::Status create_private_dirs(const std::filesystem::path& dir);

// A connection to the socket at `path` (blocking unless asked); the errno
// on failure (ENAMETOOLONG for a path that does not fit, EAGAIN for a
// non-blocking connect to a listener with no room now).
Outcome<zorvik::UniqueFd> connect(const std::filesystem::path& path, bool nonblocking = false);

// Whether the process at the other end of `fd` runs as the effective user.
bool peer_is_own_user(int fd);

// Limits on each receive and each send of `fd`; the errno on failure.
Outcome<void> set_time_limits(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send);

// All of `bytes`, resuming after interruptions; never raises SIGPIPE.
Outcome<void> send_all(int fd, std::string_view bytes);
// Exactly `size` bytes; an end of stream before them fails with error 0.
Outcome<void> read_exact(int fd, char* out, std::size_t size);
// Everything until the peer closes, keeping at most `limit` bytes (the
// reading stops there); a failed read, a time limit included, fails.
Outcome<std::string> read_until_closed(int fd, std::size_t limit);

// The client of one exchange.
struct Client {
  // Checked in order before anything is opened, each as check_private_dir.
  std::vector<std::filesystem::path> private_dirs;
  // Checked as check_private_socket.
  std::filesystem::path socket;
  bool check_peer = true;
  std::chrono::milliseconds receive_limit{std::chrono::seconds(40)};
  std::chrono::milliseconds send_limit{std::chrono::seconds(5)};
  std::size_t reply_cap = 65536;
};

// The folders and the socket checked, connected, the peer checked, the time
// limits set: a connection ready for a request.
Outcome<zorvik::UniqueFd> open(const Client& client);

// `request` written whole on a connection from `open`, then the reply read
// until the peer closes: at most `reply_cap` bytes, more is `too_large`.
Outcome<std::string> exchange(const Client& client, std::string_view request);

struct ListenOptions {
  mode_t mode = 0600;
  int backlog = 16;
  bool nonblocking = false;  // the listener; accepted connections block
};

// A listener bound at `path`: the socket gets `mode` before the bind, so the
// file is never wider, and the file gets it again after. A file already at
// `path` fails the bind (binding never replaces one); after a failure past
// the bind nothing is left at `path`.
Outcome<zorvik::UniqueFd> listen(const std::filesystem::path& path, const ListenOptions& options = {});

struct ServerOptions {
  std::filesystem::path socket;  // bound as `listen` does, with mode 0600
  int backlog = 16;
  bool check_peer = true;
  std::size_t request_cap = 65536;  // the request line, its line feed excluded
  std::chrono::milliseconds receive_limit{std::chrono::seconds(40)};
  std::chrono::milliseconds send_limit{std::chrono::seconds(5)};
};

// One request line in, one reply out, one connection at a time. The socket
// file stays when the server goes; its owner removes it.
class Server {
 public:
  static Outcome<Server> open(const ServerOptions& options);

  // Waits for the next connection and serves it: a peer of another user is
  // closed unread (`peer`); the request is read up to its line feed or the
  // peer's close, within the receive limit and at most `request_cap` bytes
  // (`read`, `too_large`: closed without an answer); `answer` gets the line
  // without its line feed and what it returns is sent whole before the
  // connection closes. A failure ends only that connection.
  Outcome<void> serve_one(const std::function<std::string(std::string_view request)>& answer);

  int fd() const { return listener_.get(); }

 private:
  Server(ServerOptions options, zorvik::UniqueFd listener)
      : options_(std::move(options)), listener_(std::move(listener)) {}
  ServerOptions options_;
  zorvik::UniqueFd listener_;
};

}  // namespace zorvik::local_socket
