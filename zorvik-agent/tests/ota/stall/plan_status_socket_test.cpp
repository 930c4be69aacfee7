// The step status socket's server on real Unix sockets, with a client of
// another user run as the unprivileged test user.

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "ota/stall/channel.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/threads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik::testing::TempDir;
namespace channel = zorvik_agent::ota::stall::channel;

class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    auto v = all();
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), line));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

sockaddr_un address_of(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

class Client {
 public:
  explicit Client(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto addr = address_of(socket);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~Client() { close(); }
  // False once the server has closed the connection.
  bool send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // True once the server has closed its end (end of input or a reset).
  bool closed_by_server(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
};

class StatusSocketServer : public ::testing::Test {
 protected:
  void start(const fs::path& socket) {
    socket_ = socket;
    auto t = channel::spawn_server(socket, stop_, [lines = lines_](std::string_view line) { lines->add(line); });
    ASSERT_TRUE(t) << t.error().render();
    server_ = std::move(*t);
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  TempDir dir_;
  fs::path socket_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::unique_ptr<channel::Server> server_;
};

TEST_F(StatusSocketServer, DeliversLinesOfEveryConnectionWithoutTheirEndings) {
  // The folders above the socket are missing.
  start(dir_ / "fresh/steps/vss-x.sock");
  Client a(socket_);
  ASSERT_TRUE(a.send("one\r\ntw"));
  ASSERT_TRUE(a.send("o\n\nthree\r"));
  Client b(socket_);
  ASSERT_TRUE(b.send("from b\n"));
  ASSERT_TRUE(eventually([&] { return lines_->count("from b") == 1; }));
  a.close();  // the last line has no line feed: delivered at the end of input, as it came
  ASSERT_TRUE(eventually([&] { return lines_->all().size() == 5; }));
  auto lines = lines_->all();
  std::erase(lines, "from b");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three\r"}));

  struct stat st{};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (auto folder : {dir_ / "fresh", dir_ / "fresh/steps"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST_F(StatusSocketServer, AStaleSocketFileIsReplaced) {
  fs::path socket = dir_ / "vss-stale.sock";
  {
    // What a crashed earlier run leaves: a bound socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = address_of(socket);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(socket));
  start(socket);
  Client c(socket_);
  ASSERT_TRUE(c.send("after the stale one\n"));
  EXPECT_TRUE(eventually([&] { return lines_->count("after the stale one") == 1; }));
}

TEST_F(StatusSocketServer, APeerOfAnotherUserIsClosedWhileTheOwnUserIsServed) {
  auto user = zorvik::testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root and the unprivileged test user";
  const passwd* pw = ::getpwnam(user->c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // The other user must be able to reach the socket to be refused by the server.
  start(dir_ / "vss-peer.sock");
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod(socket_.c_str(), 0666);
  const sockaddr_un addr = address_of(socket_);

  Client own(socket_);
  // Exit 0: connected, wrote its line and saw the server close the connection.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    const char line[] = "from another user\n";
    (void)::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) ::_exit(12);
    char c;
    ::_exit(::recv(fd, &c, 1, 0) <= 0 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(own.send("from the agent's user\n"));
  ASSERT_TRUE(eventually([&] { return lines_->count("from the agent's user") == 1; }));
  EXPECT_EQ(lines_->count("from another user"), 0u);
}

TEST_F(StatusSocketServer, ATooLongLineClosesOnlyItsConnection) {
  start(dir_ / "vss-long.sock");
  Client other(socket_);
  Client full(socket_);
  const std::string longest(channel::kMaxLineBytes, 'x');
  ASSERT_TRUE(full.send("before\n" + longest + "\r\n"));
  ASSERT_TRUE(eventually([&] { return lines_->count(longest) == 1; }));
  EXPECT_FALSE(full.closed_by_server(50ms));

  Client too_long(socket_);
  ASSERT_TRUE(too_long.send("first\n"));
  ASSERT_TRUE(eventually([&] { return lines_->count("first") == 1; }));
  // Sent in pieces: the server gives up once the line passes the limit.
  const std::string piece(4096, 'y');
  for (std::size_t sent = 0; sent <= channel::kMaxLineBytes; sent += piece.size())
    if (!too_long.send(piece)) break;
  EXPECT_TRUE(too_long.closed_by_server());
  EXPECT_TRUE(full.send("still here\n"));
  EXPECT_TRUE(other.send("me too\n"));
  EXPECT_TRUE(eventually([&] { return lines_->count("still here") == 1 && lines_->count("me too") == 1; }));
  for (const auto& l : lines_->all()) EXPECT_EQ(l.find('y'), std::string::npos) << "a part of the long line was delivered";
}

TEST_F(StatusSocketServer, InvalidUtf8ClosesOnlyItsConnection) {
  start(dir_ / "vss-utf8.sock");
  Client good(socket_);
  Client bad(socket_);
  ASSERT_TRUE(bad.send("ok \xC3\xA9\n"));
  ASSERT_TRUE(eventually([&] { return lines_->count("ok \xC3\xA9") == 1; }));
  ASSERT_TRUE(bad.send("bad \xC3\x28\nnever\n"));
  EXPECT_TRUE(bad.closed_by_server());
  ASSERT_TRUE(good.send("good\n"));
  EXPECT_TRUE(eventually([&] { return lines_->count("good") == 1; }));
  EXPECT_EQ(lines_->count("never"), 0u);
  EXPECT_EQ(lines_->all().size(), 2u);
}

TEST_F(StatusSocketServer, AConnectionBeyondTheCapIsClosedWhileTheOthersGoOn) {
  start(dir_ / "vss-cap.sock");
  std::vector<std::unique_ptr<Client>> open;
  for (std::size_t i = 0; i < channel::kMaxConnections; ++i) {
    open.push_back(std::make_unique<Client>(socket_));
    ASSERT_TRUE(open.back()->send("hello " + std::to_string(i) + "\n"));
  }
  ASSERT_TRUE(eventually([&] { return lines_->all().size() == channel::kMaxConnections; }));

  Client extra(socket_);
  (void)extra.send("one too many\n");
  EXPECT_TRUE(extra.closed_by_server());
  for (std::size_t i = 0; i < open.size(); ++i) ASSERT_TRUE(open[i]->send("again " + std::to_string(i) + "\n"));
  EXPECT_TRUE(eventually([&] { return lines_->all().size() == 2 * channel::kMaxConnections; }));
  EXPECT_EQ(lines_->count("one too many"), 0u);

  // A closed connection frees its place.
  open.front()->close();
  EXPECT_TRUE(eventually([&] {
    Client later(socket_);
    return later.send("later\n") && !later.closed_by_server(100ms);
  }));
  EXPECT_TRUE(eventually([&] { return lines_->count("later") >= 1; }));
}

TEST_F(StatusSocketServer, StoppingEndsAcceptingButNotAnOpenConnection) {
  start(dir_ / "vss-stop.sock");
  Client open(socket_);
  ASSERT_TRUE(open.send("before\n"));
  ASSERT_TRUE(eventually([&] { return lines_->count("before") == 1; }));
  stop_->store(true);
  server_->stop_accepting();
  // The file stays; nobody accepts on it any more.
  EXPECT_TRUE(fs::exists(socket_));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address_of(socket_);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(open.send("after\n"));
  EXPECT_TRUE(eventually([&] { return lines_->count("after") == 1; }));
}

TEST_F(StatusSocketServer, StopWakesAReaderBlockedInAReadAndJoinsEveryThread) {
  const auto before = zorvik::testing::thread_names().size();
  start(dir_ / "vss-wake.sock");
  Client open(socket_);
  ASSERT_TRUE(open.send("before\n"));
  // Delivered: the reader now waits in its next read, for a peer that never writes again.
  ASSERT_TRUE(eventually([&] { return lines_->count("before") == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    server_->stop();
    stopped = true;
  });
  const bool woke = eventually([&] { return stopped.load(); });
  if (!woke) open.close();  // lets the reader, and the test, end
  stopping.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(open.closed_by_server());
  // The accept thread and the reader are joined, not let go.
  EXPECT_EQ(zorvik::testing::thread_names().size(), before);
}

}  // namespace
