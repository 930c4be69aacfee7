// The agent's "kind" requests on the RTC socket, from a probe that links
// the agent's own RTC socket client: copied into the install's slots,
// signed with the test team's key and run as the test user, it reaches the
// handler; unsigned, signed by a foreign team, changed after signing,
// copied elsewhere or reached through a slot link that leads elsewhere, its
// "kind" requests are closed without a byte while its other requests are
// served. The agent's own client reads a frame and sends input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "rtc/lumbra/rtc_tree.hpp"
#include "screen_server/agent_peer.hpp"
#include "screen_server/server.hpp"
#include "server_testing.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;
using namespace server_testing;

const std::string kFrameLine = std::string(R"({"generation":")") + rtc_testing::kGeneration +
                               R"(","kind":"frame","session_id":")" + rtc_testing::kSession + "\"}";
const std::string kPlainLine = R"({"op":"get_status","params":{}})";
const std::string kFrameReplyHex = "000000020000000200000010000102030405060708090a0b0c0d0e0f";
// {"code":0,"message":"{}"}, as the probe prints it.
const std::string kPlainReply = "25 7b22636f6465223a302c226d657373616765223a227b7d227d";

class AgentTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!users_available()) GTEST_SKIP() << "needs root and the users zorvik-test and zorvik-test2";
    user_ = *user("zorvik-test");
    tree_.emplace();
    tree_->write_all();
    for (const char* d : {"slots", "slots/a", "slots/b"}) tree_->make_dir(tree_->root() / d);
    // The probe three ways, made as root (the keys are root's only), then
    // handed to the test user.
    fs::permissions(kit_.path(), fs::perms(0755));
    tree_->own(kit_.path(), 0755);
    for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
             {"signed", "team-private.pem"}, {"foreign", "foreign-private.pem"}, {"unsigned", ""}}) {
      const fs::path copy = kit_ / name;
      fs::copy_file(ZORVIK_SCREEN_AGENT_PROBE, copy);
      if (!key.empty()) {
        const RunResult signing = run_as(kRoot, {ZORVIK_CODESIGN_SIGN_TOOL, "--key",
                                                 std::string(ZORVIK_CODESIGN_KEY_DIR) + "/" + key, copy.string()});
        ASSERT_EQ(signing.status, 0) << name;
      }
      tree_->own(copy, 0755);
    }
    as_user_.emplace(user_);
    auto server = RTCServer::init(tree_->socket_path(), tree_->root());
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = *server;
    server_->setHandle([this](Json request, RTCReply reply) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(request);
      }
      const std::string kind = request.value("kind", "");
      if (kind == "frame") {
        auto pixels = std::make_shared<std::vector<std::uint8_t>>();
        for (std::uint8_t b = 0; b < 16; ++b) pixels->push_back(b);
        reply(RTCResponse::frame(2, 2, std::move(pixels)));
      } else if (!kind.empty()) {
        reply(RTCResponse::json({{"ok", true}}));
      } else {
        reply(RTCResponse::json({{"code", 0}, {"message", "{}"}}));
      }
    });
    server_->start();
  }
  void TearDown() override {
    server_.reset();
    as_user_.reset();
  }

  fs::path slot(const std::string& s) const { return rtcSlotAgent(tree_->root(), s); }

  // Puts a copy of the probe at `to`, replacing what is there.
  void place(const std::string& variant, const fs::path& to) const {
    std::error_code ec;
    fs::remove(to, ec);
    fs::create_directories(to.parent_path());
    fs::copy_file(kit_ / variant, to);
    fs::permissions(to, fs::perms(0755));
  }

  // The probe at `program` as the test user: its printed line.
  std::string probe(const fs::path& program, std::vector<std::string> args) const {
    args.insert(args.begin(), program.string());
    const RunResult run = run_as(user_, args, {{"ZORVIK_ROOT", tree_->root().string()}});
    std::string out = run.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return run.status == 0 ? out : "status " + std::to_string(run.status) + ": " + out;
  }

  std::size_t kinds_seen() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : seen_) n += r.contains("kind") ? 1 : 0;
    return n;
  }

  User user_;
  std::optional<rtc_testing::RtcTree> tree_;
  zorvik::testing::TempDir kit_;
  std::optional<AsTestUser> as_user_;
  std::shared_ptr<RTCServer> server_;
  mutable std::mutex mu_;
  std::vector<Json> seen_;
};

// One byte of the probe's own text changed: it still runs, its signature no
// longer verifies. Written in place, so the file keeps its inode.
void change_one_byte(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = bytes.find("usage: zorvik-screen-agent-probe");
  ASSERT_NE(at, std::string::npos);
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::pwrite(fd.get(), "U", 1, static_cast<off_t>(at)), 1);
}

TEST_F(AgentTrust, OnlyTheSignedSlotAgentIsServedKindRequests) {
  const fs::path outside = kit_ / "outside/zorvik-agent";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path run;
    bool trusted;
  };
  // In this order: the one-byte change hits a file whose verdict is kept.
  const std::vector<Case> cases = {
      {"signed, in slots/a", [&] { place("signed", slot("a")); }, slot("a"), true},
      {"signed, through slots/current", [&] { fs::create_directory_symlink("a", tree_->root() / "slots/current"); },
       slot("current"), true},
      {"changed by one byte after signing", [&] { change_one_byte(slot("a")); }, slot("a"), false},
      {"signed, in slots/b", [&] { place("signed", slot("b")); }, slot("b"), true},
      {"unsigned", [&] { place("unsigned", slot("a")); }, slot("a"), false},
      {"signed with the foreign team's key", [&] { place("foreign", slot("a")); }, slot("a"), false},
      {"a signed copy outside the slots",
       [&] {
         place("signed", slot("a"));
         place("signed", outside);
       },
       outside, false},
      {"a slot link that resolves outside the slots",
       [&] {
         fs::remove(slot("b"));
         fs::create_symlink(outside, slot("b"));
       },
       slot("b"), false},
  };
  for (const auto& c : cases) {
    c.arrange();
    const std::size_t kinds = kinds_seen();
    EXPECT_EQ(probe(c.run, {"raw", kFrameLine}), c.trusted ? "28 " + kFrameReplyHex : "0 ") << c.name;
    EXPECT_EQ(kinds_seen() - kinds, c.trusted ? 1u : 0u) << c.name;
    EXPECT_EQ(probe(c.run, {"raw", kPlainLine}), kPlainReply) << c.name << ": served without \"kind\"";
  }
}

// The check on its own, against a pinned process: the signed slot agent
// while it runs, and never once it has gone, though its verdict is kept.
TEST_F(AgentTrust, APeerThatHasGoneIsNotTrusted) {
  place("signed", slot("a"));
  int input[2], output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const std::string program = slot("a").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("wait"), nullptr};
    if (become(user_)) ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  // Once it says so, the probe runs as itself (before, /proc shows the
  // forked test program).
  char said[8] = {};
  ASSERT_EQ(::read(output[0], said, 7), 7);
  ::close(output[0]);
  EXPECT_STREQ(said, "waiting");
  RTCAgentTrust trust(tree_->root(), std::string(rtcMakerTeam()));
  const RTCPeerProcess pinned = RTCPeerProcess::pin(pid);
  EXPECT_TRUE(trust.trustedAgent(pinned));
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(trust.trustedAgent(pinned)) << "the process has gone";
  EXPECT_FALSE(trust.trustedAgent(RTCPeerProcess::pin(pid))) << "nothing to pin";
  EXPECT_FALSE(trust.trustedAgent(RTCPeerProcess())) << "nothing pinned";
}

TEST_F(AgentTrust, TheAgentsOwnClientReadsAFrameAndSendsInput) {
  place("signed", slot("a"));
  EXPECT_EQ(probe(slot("a"), {"frame"}), "frame 2 2 000102030405060708090a0b0c0d0e0f");
  const Json packet = {{"type", "lumbra_input"},
                       {"session_id", rtc_testing::kSession},
                       {"generation", rtc_testing::kGeneration},
                       {"event", "move"}};
  EXPECT_EQ(probe(slot("a"), {"input", packet.dump(), rtc_testing::kController, rtc_testing::kRoom}), "ok");
  EXPECT_EQ(probe(slot("a"), {"disconnect"}), "sent");
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[1]["kind"], "input");
  EXPECT_EQ(seen_[1]["packet"], packet);
  EXPECT_EQ(seen_[2]["kind"], "disconnect");
  EXPECT_EQ(seen_[2]["session_id"], rtc_testing::kSession);
}

}  // namespace
}  // namespace zorvik::screen
