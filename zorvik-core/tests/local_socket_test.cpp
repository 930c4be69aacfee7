// The one-request-one-reply exchange over a Unix socket, both ends real: the
// checks before connecting, the caps on both sides, the peer's user, a
// client that never sends, and the listener's file.
#include "common/local_socket.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace zorvik::local_socket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// <temp>/run (0700) holding the socket s.
struct Layout {
  zorvik::testing::TempDir temp;
  fs::path dir = temp / "run";
  fs::path socket = dir / "s";
  Layout() {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0700));
  }
  Client client(std::size_t reply_cap = 64) const {
    return Client{.private_dirs = {dir}, .socket = socket, .reply_cap = reply_cap};
  }
};

// Serves `count` connections on a thread, keeping what each call returned.
struct Serving {
  Server server;
  std::vector<Outcome<void>> results;
  std::vector<std::string> requests;
  std::thread thread;

  Serving(Server s, int count, std::function<std::string(std::string_view)> answer) : server(std::move(s)) {
    thread = std::thread([this, count, answer = std::move(answer)] {
      for (int i = 0; i < count; ++i) results.push_back(server.serve_one([&](std::string_view request) {
        requests.emplace_back(request);
        return answer(request);
      }));
    });
  }
  ~Serving() {
    if (thread.joinable()) thread.join();
  }
  void finish() { thread.join(); }
};

TEST(LocalSocket, OneRequestOneReplyWithinTheCaps) {
  Layout l;
  auto server = Server::open({.socket = l.socket, .request_cap = 16});
  ASSERT_TRUE(server);
  EXPECT_EQ(mode_of(l.socket), 0600u);
  struct Case {
    const char* name;
    std::string request;
    std::size_t reply_cap;
    Outcome<std::string> expected;
  };
  const std::string at_cap(64, 'r');
  const std::vector<Case> cases = {
      {"reply at the cap", "echo 64\n", 64, at_cap},
      {"reply over the cap", "echo 65\n", 64, std::unexpected(Failure{Step::too_large, 0, {}})},
      {"only the first line", "echo 3\nmore\n", 64, std::string("rrr")},
      {"request at its cap", "echo 5" + std::string(10, ' ') + "\n", 64, std::string("rrrrr")},
      // Closed without an answer: the client reads an empty reply.
      {"request over its cap", "echo 5" + std::string(11, ' ') + "\n", 64, std::string()},
      {"no line feed before the close", "echo 2", 64, std::string("rr")},
  };
  Serving serving(std::move(*server), static_cast<int>(cases.size()), [](std::string_view request) {
    return std::string(std::stoul(std::string(request.substr(5))), 'r');
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome<std::string> got;
    if (c.request.ends_with('\n')) {
      got = exchange(l.client(c.reply_cap), c.request);
    } else {
      // Half-closed after the request, as a peer that ends its line with the stream.
      auto fd = open(l.client(c.reply_cap));
      ASSERT_TRUE(fd);
      ASSERT_TRUE(send_all(fd->get(), c.request));
      ::shutdown(fd->get(), SHUT_WR);
      got = read_until_closed(fd->get(), c.reply_cap);
    }
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error().step, c.expected.error().step);
    }
  }
  serving.finish();
  ASSERT_EQ(serving.results.size(), cases.size());
  EXPECT_FALSE(serving.results[4]);
  EXPECT_EQ(serving.results[4].error().step, Step::too_large);
  EXPECT_EQ(serving.requests,
            (std::vector<std::string>{"echo 64", "echo 65", "echo 3", "echo 5" + std::string(10, ' '), "echo 2"}));
}

TEST(LocalSocket, FoldersAndSocketAreCheckedBeforeConnecting) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> tweak;
    Step step;
    std::function<fs::path(const Layout&)> path;
  };
  auto dir = [](const Layout& l) { return l.dir; };
  auto socket = [](const Layout& l) { return l.socket; };
  auto none = [](const Layout&) { return fs::path(); };
  const std::vector<Case> cases = {
      {"folder missing", [](const Layout& l) { fs::remove_all(l.dir); }, Step::folder_unavailable, dir},
      {"folder 0750", [](const Layout& l) { fs::permissions(l.dir, fs::perms(0750)); }, Step::folder_unsafe, dir},
      {"folder a link to a good folder",
       [](const Layout& l) {
         fs::rename(l.dir, l.temp / "real");
         fs::create_directory_symlink("real", l.dir);
       },
       Step::folder_unsafe, dir},
      {"folder of another user", [](const Layout& l) { ::lchown(l.dir.c_str(), 1, 1); }, Step::folder_unsafe, dir},
      {"socket missing", [](const Layout& l) { fs::remove(l.socket); }, Step::socket_unavailable, socket},
      {"socket 0660", [](const Layout& l) { fs::permissions(l.socket, fs::perms(0660)); }, Step::socket_unsafe,
       socket},
      {"socket a link to a socket",
       [](const Layout& l) {
         fs::rename(l.socket, l.dir / "t");
         fs::create_symlink("t", l.socket);
       },
       Step::socket_unsafe, socket},
      {"socket a plain file",
       [](const Layout& l) {
         fs::remove(l.socket);
         std::ofstream(l.socket).put('x');
         fs::permissions(l.socket, fs::perms(0600));
       },
       Step::socket_unsafe, socket},
      {"nobody listening", [](const Layout&) {}, Step::connect, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    // A socket file whose listener is gone.
    ASSERT_TRUE(listen(l.socket));
    c.tweak(l);
    auto got = exchange(l.client(), "x\n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().step, c.step);
    EXPECT_EQ(got.error().path, c.path(l));
  }
  auto long_name = connect(fs::path("/tmp") / std::string(120, 'n'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().step, Step::name_too_long);
}

// Each end refuses a peer of another user: the client run as the test user
// sees the root server's socket (given to it) answer from root; the server
// closes the test user's connection unread.
TEST(LocalSocket, APeerOfAnotherUserIsRefusedAtBothEnds) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  const passwd* user = ::getpwnam("zorvik-test");
  ASSERT_NE(user, nullptr);
  Layout l;
  fs::permissions(l.temp.path(), fs::perms(0755));
  auto server = Server::open({.socket = l.socket});
  ASSERT_TRUE(server);
  ASSERT_EQ(::chown(l.dir.c_str(), user->pw_uid, user->pw_gid), 0);
  ASSERT_EQ(::chown(l.socket.c_str(), user->pw_uid, user->pw_gid), 0);
  // The connection waits in the listener's queue: no thread needed.
  const auto step = zorvik::testing::run_as_test_user([&] {
    auto got = exchange(l.client(), "x\n");
    return got ? "answered " + *got : std::to_string(static_cast<int>(got.error().step));
  });
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, std::to_string(static_cast<int>(Step::peer)));
  bool answered = false;
  auto served = server->serve_one([&](std::string_view) {
    answered = true;
    return std::string("{}");
  });
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().step, Step::peer);
  EXPECT_FALSE(answered);
}

// A client that connects and never sends costs the server its receive
// limit, then the next one is served.
TEST(LocalSocket, AClientThatNeverSendsIsDroppedAndTheNextServed) {
  Layout l;
  auto server = Server::open({.socket = l.socket, .receive_limit = 100ms});
  ASSERT_TRUE(server);
  auto silent = connect(l.socket);
  ASSERT_TRUE(silent);
  Serving serving(std::move(*server), 2, [](std::string_view request) { return "got " + std::string(request); });
  auto got = exchange(l.client(), "ping\n");
  serving.finish();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "got ping");
  ASSERT_EQ(serving.results.size(), 2u);
  ASSERT_FALSE(serving.results[0]);
  EXPECT_EQ(serving.results[0].error().step, Step::read);
  EXPECT_TRUE(serving.results[1]);
  // The silent client was closed without an answer.
  auto rest = read_until_closed(silent->get(), 16);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
}

// The listener's file is owner-only whatever the umask, never replaces a
// file, and goes again when a step after the bind fails.
TEST(LocalSocket, ListenerFile) {
  Layout l;
  const mode_t saved = ::umask(0);
  auto first = listen(l.socket);
  ::umask(saved);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(l.socket), 0600u);
  auto second = listen(l.socket);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().step, Step::bind);
  EXPECT_EQ(second.error().error, EADDRINUSE);
  EXPECT_TRUE(fs::exists(fs::symlink_status(l.socket)));

  // Missing folders are made owner-only; a file in the way fails.
  const mode_t before = ::umask(0);
  auto made = create_private_dirs(l.temp / "a/b/c");
  ::umask(before);
  ASSERT_TRUE(made) << made.error().render();
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(l.temp / p), 0700u) << p;
  std::ofstream(l.temp / "file").put('x');
  auto blocked = create_private_dirs(l.temp / "file/d");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "create " + (l.temp / "file/d").string());
}

}  // namespace
}  // namespace zorvik::local_socket
