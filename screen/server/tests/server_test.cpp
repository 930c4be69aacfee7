// The socket server on real sockets under a real install root, the test
// process running as the test user as the screen host does: the framing of
// one request line and one reply, the 5 s read deadline, the eight permits,
// the socket file's rules, a peer of another user, and the gui and rtc
// plug-ins' own exchanges against the folders and socket the server makes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "lumbra_gui/gui.hpp"
#include "lumbra_rtc/node.hpp"
#include "screen_server/server.hpp"
#include "screen_state/files.hpp"
#include "server_testing.hpp"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;
using namespace server_testing;
using namespace std::chrono_literals;

// The owner's handler of these tests, told what to do by the request's "op".
class Owner {
 public:
  void answer(Json request, RTCReply reply) {
    const std::string op = request.value("op", "");
    std::unique_lock lock(mu_);
    seen_.push_back(request);
    if (op == "hold") {
      held_.push_back(std::move(reply));
      changed_.notify_all();
      return;
    }
    lock.unlock();
    if (op == "frame") {
      auto pixels = std::make_shared<std::vector<std::uint8_t>>();
      for (std::uint8_t b = 0; b < 16; ++b) pixels->push_back(b);
      reply(RTCResponse::frame(2, 2, pixels));
    } else if (op == "no_frame") {
      reply(RTCResponse::noFrame());
    } else if (op == "unserialisable") {
      reply(RTCResponse::json({{"message", "\xff\xfe"}}));
    } else if (op != "drop") {
      reply(RTCResponse::json({{"code", 0}, {"message", request.dump()}}));
    }
  }

  std::size_t seen() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  Json last() const {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Json() : seen_.back();
  }
  // Waits until `n` replies are held.
  bool wait_held(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return held_.size() >= n; });
  }
  // Answers the held reply `i` with `text`.
  void release(std::size_t i, const std::string& text) {
    std::optional<RTCReply> reply;
    {
      std::lock_guard lock(mu_);
      reply = held_.at(i);
    }
    (*reply)(RTCResponse::json({{"code", 0}, {"message", text}}));
  }
  void release_all() {
    std::vector<RTCReply> all;
    {
      std::lock_guard lock(mu_);
      all = held_;
    }
    for (auto& r : all) r(RTCResponse::json({{"code", 0}, {"message", "late"}}));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Json> seen_;
  std::vector<RTCReply> held_;
};

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!users_available()) GTEST_SKIP() << "needs root and the users zorvik-test and zorvik-test2";
    user_ = *user("zorvik-test");
    foreign_ = *user("zorvik-test2");
    as_user_.emplace(user_);
    std::string tmpl = "/tmp/zorvik-rtc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* d : {"nodes", "nodes/lumbra-gui", "nodes/lumbra-rtc"})
      ASSERT_TRUE(rtcDirectory(root_ / d, true).has_value()) << d;
  }
  void TearDown() override {
    owner_.release_all();
    servers_.clear();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    as_user_.reset();
  }

  fs::path gui_socket() const { return root_ / "nodes/lumbra-gui/g.sock"; }
  fs::path rtc_socket() const { return root_ / "nodes/lumbra-rtc/r.sock"; }

  // A started server at `path` answering through the owner (none: no
  // handler at all).
  std::shared_ptr<RTCServer> serve(const fs::path& path, bool with_handler = true) {
    auto server = RTCServer::init(path, root_);
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().message);
    if (!server) return nullptr;
    if (with_handler)
      (*server)->setHandle(
          [this](Json request, RTCReply reply) { owner_.answer(std::move(request), std::move(reply)); });
    (*server)->start();
    servers_.push_back(*server);
    return *server;
  }

  User user_;
  User foreign_;
  std::optional<AsTestUser> as_user_;
  fs::path root_;
  Owner owner_;
  std::vector<std::shared_ptr<RTCServer>> servers_;
};

std::string object_of_size(std::size_t size) {
  const std::string head = R"({"op":"echo","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST_F(Server, FramingOfOneRequestAndOneReply) {
  serve(gui_socket());
  const std::string exact = object_of_size(65536);
  ASSERT_EQ(exact.size(), 65536u);
  const std::string frame_reply("\0\0\0\2\0\0\0\2\0\0\0\x10\0\1\2\3\4\5\6\7\x8\x9\xa\xb\xc\xd\xe\xf", 28);
  struct Case {
    const char* name;
    std::string sent;
    std::optional<std::string> reply;  // none: closed without a byte
    bool reaches_handler;
  };
  const std::vector<Case> cases = {
      {"a line of exactly 65,536 bytes", exact + "\n", Json({{"code", 0}, {"message", exact}}).dump(), true},
      {"65,537 bytes without a line feed", object_of_size(65537), std::nullopt, false},
      {"the reply is compact JSON without a line end", "{\"op\":\"echo\", \"n\": 1}\n",
       R"({"code":0,"message":"{\"n\":1,\"op\":\"echo\"}"})", true},
      {"a 2 x 2 frame is 28 bytes, its header 2, 2, 16", "{\"op\":\"frame\"}\n", frame_reply, true},
      {"no frame is a bare header of zeros", "{\"op\":\"no_frame\"}\n", std::string(12, '\0'), true},
      {"a reply that cannot be serialised sends nothing", "{\"op\":\"unserialisable\"}\n", std::nullopt, true},
      {"a reply dropped unanswered closes without a byte", "{\"op\":\"drop\"}\n", std::nullopt, true},
      {"nothing after the line feed is read into the request", "{\"op\":\"echo\"}\n{\"more\":1}\n",
       R"({"code":0,"message":"{\"op\":\"echo\"}"})", true},
      {"an array", "[1,2]\n", std::nullopt, false},
      {"a string", "\"op\"\n", std::nullopt, false},
      {"not JSON", "{op: echo}\n", std::nullopt, false},
      {"two objects on the line", "{\"op\":\"echo\"}{\"op\":\"echo\"}\n", std::nullopt, false},
      {"end of input before the line feed", "{\"op\":\"echo\"}", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::size_t before = owner_.seen();
    UniqueFd fd = connect_to(gui_socket());
    ASSERT_TRUE(fd.valid()) << c.name;
    ASSERT_EQ(::send(fd.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    // The last case ends its input; the others leave it open, so only the
    // server's own decision closes them.
    if (std::string(c.name).starts_with("end of input")) ::shutdown(fd.get(), SHUT_WR);
    const Received got = receive_all(fd.get());
    EXPECT_TRUE(got.closed) << c.name;
    EXPECT_EQ(got.bytes, c.reply.value_or("")) << c.name;
    EXPECT_EQ(owner_.seen() - before, c.reaches_handler ? 1u : 0u) << c.name;
  }
}

TEST_F(Server, WithoutAHandlerEveryConnectionClosesUnread) {
  serve(gui_socket(), false);
  const Received got = exchange(gui_socket(), "{\"op\":\"echo\"}\n");
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
}

// Both cases wait for the deadline, side by side.
TEST_F(Server, SilentAndHalfLineClientsAreDroppedAtTheFiveSecondDeadline) {
  serve(gui_socket());
  const auto start = std::chrono::steady_clock::now();
  UniqueFd silent = connect_to(gui_socket());
  UniqueFd half = connect_to(gui_socket());
  ASSERT_TRUE(silent.valid() && half.valid());
  const std::string part = "{\"op\":\"echo\",";
  ASSERT_EQ(::send(half.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  for (int fd : {silent.get(), half.get()}) {
    const Received got = receive_all(fd);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
  }
  // Not before the deadline (measured from before the connections).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(owner_.seen(), 0u);
}

TEST_F(Server, NinthClientIsClosedAtOnceAndServedOnceAPermitIsBack) {
  serve(gui_socket());
  std::vector<UniqueFd> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(connect_to(gui_socket()));
    ASSERT_TRUE(held.back().valid());
    const std::string line = "{\"op\":\"hold\",\"i\":" + std::to_string(i) + "}\n";
    ASSERT_EQ(::send(held.back().get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    // One at a time, so that the held replies' order is the clients'.
    ASSERT_TRUE(owner_.wait_held(static_cast<std::size_t>(i) + 1));
  }
  const auto ninth_start = std::chrono::steady_clock::now();
  const Received ninth = exchange(gui_socket(), "{\"op\":\"echo\"}\n");
  EXPECT_TRUE(ninth.closed);
  EXPECT_EQ(ninth.bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - ninth_start, 4s) << "closed at once, not at the read deadline";
  EXPECT_EQ(owner_.seen(), 8u);

  owner_.release(3, "fourth");
  const Received fourth = receive_all(held[3].get());
  EXPECT_EQ(fourth.bytes, R"({"code":0,"message":"fourth"})");
  const Received tenth = exchange(gui_socket(), "{\"op\":\"echo\"}\n");
  EXPECT_EQ(tenth.bytes, R"({"code":0,"message":"{\"op\":\"echo\"}"})");
}

TEST_F(Server, AReplyToAPeerThatLeftRaisesNoSignal) {
  serve(gui_socket());
  {
    UniqueFd fd = connect_to(gui_socket());
    const std::string line = "{\"op\":\"hold\"}\n";
    ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(owner_.wait_held(1));
  }
  // Written into a closed connection: a SIGPIPE would end this test.
  owner_.release(0, std::string(1 << 20, 'x'));
  EXPECT_EQ(exchange(gui_socket(), "{\"op\":\"echo\"}\n").bytes, R"({"code":0,"message":"{\"op\":\"echo\"}"})");
}

TEST_F(Server, PeerOfAnotherUserIsClosedUnread) {
  // Any user may reach this socket, so that only the server's own check
  // turns the foreign peer away.
  const fs::path open_folder = root_ / "open";
  ASSERT_TRUE(fs::create_directory(open_folder));
  fs::permissions(root_, fs::perms(0755));
  fs::permissions(open_folder, fs::perms(0755));
  const fs::path socket = open_folder / "s.sock";
  serve(socket);
  fs::permissions(socket, fs::perms(0666));

  auto received_as = [&](const User& u) {
    return in_child_as(u, [&] {
      const Received got = exchange(socket, "{\"op\":\"echo\"}\n");
      return got.closed ? static_cast<int>(std::min<std::size_t>(got.bytes.size(), 100)) : 101;
    });
  };
  EXPECT_EQ(received_as(foreign_), 0);
  EXPECT_EQ(owner_.seen(), 0u);
  EXPECT_GT(received_as(user_), 0) << "the same exchange as the server's own user is served";
  EXPECT_EQ(owner_.seen(), 1u);
}

TEST_F(Server, SocketFileRules) {
  // A stale socket of the user is replaced.
  ASSERT_TRUE(stale_socket(gui_socket()));
  auto replaced = serve(gui_socket());
  ASSERT_TRUE(replaced);
  struct stat st {};
  ASSERT_EQ(::lstat(gui_socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(exchange(gui_socket(), "{\"op\":\"echo\"}\n").bytes, R"({"code":0,"message":"{\"op\":\"echo\"}"})");

  const fs::path regular = root_ / "nodes/lumbra-rtc/r.sock";
  { std::ofstream(regular) << "x"; }
  const fs::path foreign_socket = root_ / "foreign.sock";
  ASSERT_EQ(in_child_as(kRoot,
                        [&] {
                          return stale_socket(foreign_socket) &&
                                         ::lchown(foreign_socket.c_str(), foreign_.uid, foreign_.gid) == 0
                                     ? 0
                                     : 1;
                        }),
            0);
  const fs::path folder_link = root_ / "link.sock";
  fs::create_symlink(gui_socket(), folder_link);
  const std::string long_base = (root_ / "").string();
  const fs::path too_long = long_base + std::string(104 - long_base.size(), 'p');
  const fs::path longest = long_base + std::string(103 - long_base.size(), 'q');
  struct Case {
    fs::path path;
    std::optional<std::string> refusal;
  };
  for (const auto& c : std::vector<Case>{{regular, "Unsafe RTC socket."},
                                         {foreign_socket, "Unsafe RTC socket."},
                                         {folder_link, "Unsafe RTC socket."},
                                         {root_, "Unsafe RTC socket."},
                                         {too_long, "RTC socket path too long."},
                                         {root_ / "missing/r.sock", "RTC socket could not be opened."},
                                         {longest, std::nullopt}}) {
    auto server = RTCServer::init(c.path, root_);
    EXPECT_EQ(server ? std::optional<std::string>() : std::optional(server.error().message), c.refusal) << c.path;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(regular))) << "a refused path is left as it was";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_link)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(longest))) << "a server released removes its socket";
}

TEST_F(Server, StopRemovesOnlyItsOwnSocketAndRefusesNewConnections) {
  auto first = serve(gui_socket());
  first->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(gui_socket())));
  EXPECT_FALSE(connect_to(gui_socket()).valid());
  first->stop();

  // A server that took over the path is not disturbed by the old one's stop.
  auto old = serve(rtc_socket());
  auto current = serve(rtc_socket());
  old->stop();
  EXPECT_TRUE(fs::exists(fs::symlink_status(rtc_socket())));
  EXPECT_EQ(exchange(rtc_socket(), "{\"op\":\"echo\"}\n").bytes, R"({"code":0,"message":"{\"op\":\"echo\"}"})");
}

// The plug-ins' own exchanges, every check of theirs included, against the
// folders and socket the server makes; and their refusal, before any
// connection, when the node folder or the socket is wider than owner-only.
TEST_F(Server, PluginExchangesMeetTheServersFoldersAndSocket) {
  serve(gui_socket());
  serve(rtc_socket());
  const Json params = {{"b", 1}, {"a", {{"z", true}, {"y", "/path"}}}};
  struct Client {
    const char* name;
    fs::path folder;
    fs::path socket;
    std::function<std::expected<::local_socket::Outcome, std::string>()> submit;
  };
  const std::vector<Client> clients = {
      {"gui", root_ / "nodes/lumbra-gui", gui_socket(),
       [&] { return lumbra_gui::submit(root_, "list_windows", params); }},
      {"rtc", root_ / "nodes/lumbra-rtc", rtc_socket(),
       [&] { return lumbra_rtc::submit(root_, "get_status", params); }},
  };
  for (const auto& c : clients) {
    auto answer = c.submit();
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->code, 0) << c.name;
    const Json request = owner_.last();
    EXPECT_EQ(answer->message, request.dump()) << c.name;
    EXPECT_EQ(request["op"], c.name == std::string("gui") ? "list_windows" : "get_status") << c.name;
    EXPECT_EQ(request["params"]["a"]["y"], "/path") << c.name;

    const std::size_t before = owner_.seen();
    fs::permissions(c.folder, fs::perms(0755));
    EXPECT_FALSE(c.submit().has_value()) << c.name << ": node folder 0755";
    fs::permissions(c.folder, fs::perms(0700));
    fs::permissions(c.socket, fs::perms(0660));
    EXPECT_FALSE(c.submit().has_value()) << c.name << ": socket 0660";
    fs::permissions(c.socket, fs::perms(0600));
    EXPECT_EQ(owner_.seen(), before) << c.name << ": refused before connecting";
    EXPECT_TRUE(c.submit().has_value()) << c.name << ": served again once owner-only";
  }
}

}  // namespace
}  // namespace zorvik::screen
