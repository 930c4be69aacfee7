// The local socket client: the request line, capabilities from a document,
// the checks before sending, and the exchange with a real peer on a real
// socket, run as the unprivileged test user in a child of this program.
#include "local_socket/local_socket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "node_test_support.hpp"
#include "socket_peer.hpp"
#include "testing/env.hpp"

namespace local_socket {
namespace {

namespace fs = std::filesystem;
using nodes_testing::TestTree;
using nodes_testing::TestUser;
using zorvik::Json;

constexpr std::size_t kCap = 64;

// Each step's text names the step, so a case shows where the exchange ended.
Profile test_profile(const Json& knobs) {
  static constexpr ExchangeTexts kTexts{"folder unavailable", "folder unsafe",   "socket unavailable", "socket unsafe",
                                        "connect failed",     "peer rejected",   "no time limit",      "UNKNOWN: write",
                                        "UNKNOWN: read",      "too large",       "UNKNOWN: not JSON",  "code invalid",
                                        "message absent",     "message too long"};
  Profile p{.node_folder = "nodes/peer",
            .socket_file = "nodes/peer/p.sock",
            .check_peer_user = knobs.value("check_peer", true),
            .reply_cap = kCap,
            .message_cap = std::nullopt,
            .unknown_marker = "UNKNOWN",
            .texts = kTexts};
  if (knobs.contains("message_cap")) p.message_cap = knobs["message_cap"].get<std::size_t>();
  return p;
}

constexpr PreambleTexts kPreamble{"administrator", "request too large", "request invalid", "unknown op"};
constexpr PolicyTexts kPolicy{"policy unavailable", "policy metadata unavailable", "policy unsafe", "policy unreadable",
                              "policy invalid"};
constexpr BindingTexts kBinding{true,    "config unavailable", "config unsafe",
                                kPolicy, "binding absent",     "binding invalid"};
constexpr std::string_view kDocument = R"({"b":{"type":"object"},"a":{"type":"object","required":["x"]},"C":{}})";

// ---- what the child (see main) does for each call

Json run_call(const Json& call) {
  const std::string kind = call["kind"];
  if (kind == "preamble") {
    auto got = preamble(call["op"].get<std::string>(), call["text"].get<std::string>(), kDocument, kPreamble);
    if (got) return {{"params", *got}};
    return {{"code", got.error().code}, {"message", got.error().message}};
  }
  if (kind == "submit") {
    auto got = submit(call["root"].get<std::string>(), call["op"].get<std::string>(), call["params"],
                      test_profile(call.value("profile", Json::object())));
    if (!got) return {{"failure", got.error()}};
    return {{"code", got->code}, {"message", got->message}};
  }
  if (kind == "read") {
    auto got = read_owner_only_json(call["path"].get<std::string>(), kPolicy);
    if (!got) return {{"failure", got.error()}};
    return {{"value", *got}};
  }
  if (kind == "binding") {
    BindingTexts texts = kBinding;
    texts.check_folders = call["folders"];
    auto got = read_binding(call["root"].get<std::string>(), texts);
    if (!got) return {{"failure", got.error()}};
    return {{"binding", *got}};
  }
  return {{"failure", "unknown call"}};
}

int run_calls(const char* file) {
  for (const Json& call : Json::parse(zorvik::testing::read_all(file))) {
    std::printf("%s\n", run_call(call).dump().c_str());
  }
  return 0;
}

// Runs `calls` (written to `file`, which the user can read) in one child as
// the test user; one answer per call.
std::vector<Json> as_user(const Json& calls, const TestUser& user, const fs::path& file) {
  std::ofstream(file, std::ios::trunc) << calls.dump();
  fs::permissions(file, fs::perms(0644));
  auto r = nodes_testing::run_self({"--calls", file.string()}, user);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> answers;
  std::size_t at = 0;
  for (auto end = r.out.find('\n'); end != std::string::npos; end = r.out.find('\n', at)) {
    answers.push_back(Json::parse(r.out.substr(at, end - at)));
    at = end + 1;
  }
  EXPECT_EQ(answers.size(), calls.size()) << r.err;
  answers.resize(calls.size());
  return answers;
}

// A socket file at `path` that nobody listens on.
void bound_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::close(fd);
  if (rc != 0) throw std::runtime_error("bind " + path.string());
  fs::permissions(path, fs::perms(0600));
}

class LocalSocketAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
  }

  std::vector<Json> as_user(const Json& calls) const { return local_socket::as_user(calls, *user_, tree_ / "calls"); }

  // <name>/root with nodes/peer, all 0700 and the user's.
  fs::path layout(const std::string& name) const {
    tree_.dir(name + "/root/nodes/peer", 0700);
    tree_.dir(name + "/root/nodes", 0700);
    tree_.dir(name + "/root", 0700);
    tree_.give(*user_, name);
    return tree_ / name / "root";
  }
  fs::path layout_with_socket(const std::string& name) const {
    const fs::path root = layout(name);
    bound_socket(root / "nodes/peer/p.sock");
    tree_.give(*user_, name);
    return root;
  }

  TestTree tree_;
  std::optional<TestUser> user_;
};

TEST(LocalSocket, RequestLineIsSortedCompactWithOneLineFeed) {
  const Json params = Json::parse(R"({"z":[{"y":1,"x":{"d":2.5,"c":-1}}],"_zorvik":{"request_id":"r-1","b":null},)"
                                  R"("_lumbra":{"signature":"s","payload":"p"},"a":"\u00e9/\u0001\"x"})");
  EXPECT_EQ(request_line("click", params),
            R"({"op":"click","params":{"_lumbra":{"payload":"p","signature":"s"},)"
            R"("_zorvik":{"b":null,"request_id":"r-1"},"a":"é/\u0001\"x","z":[{"x":{"c":-1,"d":2.5},"y":1}]}})"
            "\n");
}

TEST(LocalSocket, CapabilitiesFollowTheDocument) {
  auto record = capabilities("lumbra-test", kDocument, {"a", "C"});
  EXPECT_EQ(record.abi_version, 1u);
  EXPECT_EQ(record.domain, "lumbra-test");
  ASSERT_EQ(record.ops.size(), 3u);
  const std::vector<std::pair<std::string, bool>> want = {{"C", true}, {"a", true}, {"b", false}};
  const Json document = Json::parse(kDocument);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(record.ops[i].name, want[i].first);
    EXPECT_EQ(record.ops[i].idempotent, want[i].second) << want[i].first;
    EXPECT_FALSE(record.ops[i].cadence_secs);
    EXPECT_EQ(record.ops[i].input_schema, document[want[i].first]);
  }
  EXPECT_THROW(capabilities("lumbra-test", "{", {}), std::logic_error);
}

TEST(LocalSocket, FailureCodeFollowsTheMarker) {
  const Profile p = test_profile(Json::object());
  EXPECT_EQ(failure_outcome("UNKNOWN: read", p), (Outcome{8, "UNKNOWN: read"}));
  EXPECT_EQ(failure_outcome("connect failed", p).code, 4);
  EXPECT_EQ(failure_outcome("unknown: case matters", p).code, 4);
}

TEST(LocalSocket, InstallRoot) {
  struct Case {
    std::optional<std::string> root, home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/srv/z", "/home/u", "/srv/z"},
      {"relative/../r", std::nullopt, "relative/../r"},
      {"", "/home/u", ""},
      {std::nullopt, "/home/u", "/home/u/Library/Application Support/ZorvikLumbra"},
      {std::nullopt, std::nullopt, "Library/Application Support/ZorvikLumbra"},
  };
  for (const auto& c : cases) {
    zorvik::testing::ScopedEnv env;
    c.root ? env.set("ZORVIK_ROOT", *c.root) : env.unset("ZORVIK_ROOT");
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    EXPECT_EQ(install_root(), fs::path(c.expected)) << c.root.value_or("(unset)");
  }
}

TEST(LocalSocket, AdministratorIsRefusedBeforeTheParameters) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* text : {"{", "{}", "[]"}) {
    auto got = preamble("a", text, kDocument, kPreamble);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (Outcome{4, "administrator"}));
  }
}

TEST_F(LocalSocketAsUser, PreambleChecksSizeJsonAndOperation) {
  // {"p":"xx…"} of exactly `size` bytes.
  auto padded = [](std::size_t size) { return R"({"p":")" + std::string(size - 8, 'x') + R"("})"; };
  struct Case {
    const char* name;
    std::string op, text;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"65536 bytes", "a", padded(65536), {{"params", {{"p", std::string(65528, 'x')}}}}},
      {"65537 bytes", "a", padded(65537), {{"code", 4}, {"message", "request too large"}}},
      {"65537 bytes of no JSON", "a", std::string(65537, '{'), {{"code", 4}, {"message", "request too large"}}},
      {"not JSON", "a", "{", {{"code", 4}, {"message", "request invalid"}}},
      {"duplicate member", "a", R"({"x":1,"x":2})", {{"code", 4}, {"message", "request invalid"}}},
      {"unknown op", "d", "{}", {{"code", 4}, {"message", "unknown op"}}},
      {"op names are case-sensitive", "c", "{}", {{"code", 4}, {"message", "unknown op"}}},
      {"array", "a", "[]", {{"code", 4}, {"message", "unknown op"}}},
      {"string", "a", R"("x")", {{"code", 4}, {"message", "unknown op"}}},
      {"schema not checked", "a", R"({"y":[1]})", {{"params", {{"y", {1}}}}}},
  };
  Json calls = Json::array();
  for (const auto& c : cases) calls.push_back({{"kind", "preamble"}, {"op", c.op}, {"text", c.text}});
  auto answers = as_user(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].expected) << cases[i].name;
}

TEST_F(LocalSocketAsUser, RepliesAreMappedByTheirCodeAndMessage) {
  const fs::path root = layout("x");
  const std::string frame = R"({"code":0,"message":""})";
  const std::string at_cap = std::string(kCap - frame.size(), 'x');
  struct Case {
    const char* op;
    Json rule;  // the peer's answer
    Json expected;
    Json profile = Json::object();
  };
  const std::vector<Case> cases = {
      {"at_cap", {{"total_bytes", kCap}}, {{"code", 0}, {"message", at_cap}}},
      {"over_cap", {{"total_bytes", kCap + 1}}, {{"failure", "too large"}}},
      {"code_8", {{"answer", {{"code", 8}, {"message", "maybe"}}}}, {{"code", 8}, {"message", "maybe"}}},
      {"code_4_extra", {{"answer", {{"code", 4}, {"message", "no"}, {"more", 1}}}}, {{"code", 4}, {"message", "no"}}},
      {"code_0_0", {{"raw", R"({"code":0.0,"message":"m"})"}}, {{"failure", "code invalid"}}},
      {"code_minus_4", {{"answer", {{"code", -4}, {"message", "m"}}}}, {{"failure", "code invalid"}}},
      {"code_2", {{"answer", {{"code", 2}, {"message", "m"}}}}, {{"failure", "code invalid"}}},
      {"code_text", {{"answer", {{"code", "0"}, {"message", "m"}}}}, {{"failure", "code invalid"}}},
      {"code_missing", {{"answer", {{"message", "m"}}}}, {{"failure", "code invalid"}}},
      {"not_object", {{"answer", {0, "m"}}}, {{"failure", "code invalid"}}},
      {"message_missing", {{"answer", {{"code", 0}}}}, {{"failure", "message absent"}}},
      {"message_number", {{"answer", {{"code", 4}, {"message", 4}}}}, {{"failure", "message absent"}}},
      {"not_json", {{"raw", "done"}}, {{"failure", "UNKNOWN: not JSON"}}},
      {"no_answer", {{"close", true}}, {{"failure", "UNKNOWN: not JSON"}}},
      {"not_utf8", {{"raw_hex", "7b22636f6465223a302c226d657373616765223a22ff227d"}}, {{"failure", "UNKNOWN: read"}}},
      {"in_pieces",
       {{"code", 0}, {"message_bytes", 30}, {"chunk_bytes", 7}},
       {{"code", 0}, {"message", std::string(30, 'x')}}},
      {"message_at_cap",
       {{"code", 0}, {"message_bytes", 20}},
       {{"code", 0}, {"message", std::string(20, 'x')}},
       {{"message_cap", 20}}},
      {"message_over_cap",
       {{"code", 0}, {"message_bytes", 21}},
       {{"failure", "message too long"}},
       {{"message_cap", 20}}},
  };
  Json script = Json::array();
  Json calls = Json::array();
  std::string expected_lines;
  for (const auto& c : cases) {
    Json rule = c.rule;
    rule["op"] = c.op;
    script.push_back(rule);
    // Members out of order, nested, with the reserved ones: sent sorted.
    Json params = Json::parse(R"({"z":{"b":1,"a":2},"_zorvik":{"request_id":"r"},"_lumbra":{"payload":"p"}})");
    calls.push_back(
        {{"kind", "submit"}, {"root", root.string()}, {"op", c.op}, {"params", params}, {"profile", c.profile}});
    expected_lines += request_line(c.op, params);
  }
  nodes_testing::SocketPeer peer({.socket = root / "nodes/peer/p.sock", .script = script, .user = user_->name});
  auto answers = as_user(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].expected) << cases[i].op;
  EXPECT_EQ(peer.received(), expected_lines);
}

TEST_F(LocalSocketAsUser, FoldersAndSocketAreCheckedBeforeConnecting) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> tweak;
    std::string failure;
    const char* root_owned = nullptr;  // handed back to root after the tweak
  };
  const std::vector<Case> cases = {
      {"root missing", [](const fs::path& r) { fs::remove_all(r); }, "folder unavailable"},
      {"nodes missing", [](const fs::path& r) { fs::remove_all(r / "nodes"); }, "folder unavailable"},
      {"root 0750", [](const fs::path& r) { fs::permissions(r, fs::perms(0750)); }, "folder unsafe"},
      {"nodes 0750", [](const fs::path& r) { fs::permissions(r / "nodes", fs::perms(0750)); }, "folder unsafe"},
      {"node folder 0750", [](const fs::path& r) { fs::permissions(r / "nodes/peer", fs::perms(0750)); },
       "folder unsafe"},
      {"node folder owned by root", [](const fs::path&) {}, "folder unsafe", "nodes/peer"},
      {"node folder a link to a good folder",
       [](const fs::path& r) {
         fs::rename(r / "nodes/peer", r / "nodes/real");
         fs::create_symlink("real", r / "nodes/peer");
       },
       "folder unsafe"},
      {"socket missing", [](const fs::path& r) { fs::remove(r / "nodes/peer/p.sock"); }, "socket unavailable"},
      {"socket a link to a socket",
       [](const fs::path& r) {
         fs::rename(r / "nodes/peer/p.sock", r / "nodes/peer/q.sock");
         fs::create_symlink("q.sock", r / "nodes/peer/p.sock");
       },
       "socket unsafe"},
      {"socket 0660", [](const fs::path& r) { fs::permissions(r / "nodes/peer/p.sock", fs::perms(0660)); },
       "socket unsafe"},
      {"socket owned by root", [](const fs::path&) {}, "socket unsafe", "nodes/peer/p.sock"},
      {"socket a plain file",
       [](const fs::path& r) {
         fs::remove(r / "nodes/peer/p.sock");
         std::ofstream(r / "nodes/peer/p.sock").put('x');
         fs::permissions(r / "nodes/peer/p.sock", fs::perms(0600));
       },
       "socket unsafe"},
      {"nobody listening", [](const fs::path&) {}, "connect failed"},
  };
  Json calls = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = fmt::format("c{}", i);
    const fs::path root = layout_with_socket(name);
    cases[i].tweak(root);
    tree_.give(*user_, name);
    if (cases[i].root_owned) ::lchown((root / cases[i].root_owned).c_str(), 0, 0);
    calls.push_back({{"kind", "submit"}, {"root", root.string()}, {"op", "x"}, {"params", Json::object()}});
  }
  auto answers = as_user(calls);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(answers[i], Json({{"failure", cases[i].failure}})) << cases[i].name;
}

TEST_F(LocalSocketAsUser, PeerOfAnotherUserIsRejectedBeforeWriting) {
  const fs::path root = layout("x");
  const fs::path socket = root / "nodes/peer/p.sock";
  // The peer runs as root; its socket file passes every check of the user.
  nodes_testing::SocketPeer peer({.socket = socket,
                                  .script = Json::parse(R"([{"answer":{"code":0,"message":"{}"}}])"),
                                  .user = std::nullopt,
                                  .any_peer = true});
  tree_.give(*user_, "x/root/nodes/peer/p.sock");
  auto answers =
      as_user(Json::array({{{"kind", "submit"}, {"root", root.string()}, {"op", "x"}, {"params", Json::object()}},
                           {{"kind", "submit"},
                            {"root", root.string()},
                            {"op", "x"},
                            {"params", Json::object()},
                            {"profile", {{"check_peer", false}}}}}));
  EXPECT_EQ(answers[0], Json({{"failure", "peer rejected"}}));
  EXPECT_EQ(answers[1], Json({{"code", 0}, {"message", "{}"}}));
  ASSERT_TRUE(peer.wait_for("empty")) << peer.log();
  EXPECT_EQ(peer.requests(), std::vector<std::string>{R"({"op":"x","params":{}})"});
}

TEST_F(LocalSocketAsUser, OwnerOnlyPolicyRead) {
  tree_.dir("p", 0700);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::function<void(const fs::path& file)> tweak;
    Json expected;
  };
  auto none = [](const fs::path&) {};
  const std::string at_limit = "\"" + std::string(16382, 'x') + "\"";
  const std::vector<Case> cases = {
      {"object", R"({"a":1})", 0600, none, {{"value", {{"a", 1}}}}},
      {"any value", "[1]", 0600, none, {{"value", {1}}}},
      {"16384 bytes", at_limit, 0600, none, {{"value", std::string(16382, 'x')}}},
      {"set-id bits ignored", "{}", 04600, none, {{"value", Json::object()}}},
      {"16385 bytes", at_limit + " ", 0600, none, {{"failure", "policy unsafe"}}},
      {"0640", "{}", 0640, none, {{"failure", "policy unsafe"}}},
      {"missing", "{}", 0600, [](const fs::path& f) { fs::remove(f); }, {{"failure", "policy unavailable"}}},
      {"a link",
       "{}",
       0600,
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".real");
         fs::create_symlink(f.filename().string() + ".real", f);
       },
       {{"failure", "policy unavailable"}}},
      {"a second hard link",
       "{}",
       0600,
       [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".2"); },
       {{"failure", "policy unavailable"}}},
      {"not UTF-8", "\"\xff\"", 0600, none, {{"failure", "policy unreadable"}}},
      {"not JSON", "{", 0600, none, {{"failure", "policy invalid"}}},
  };
  Json calls = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) tree_.file(fmt::format("p/f{}", i), cases[i].content, 0600);
  tree_.give(*user_, "p");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = tree_ / "p" / fmt::format("f{}", i);
    fs::permissions(file, fs::perms(cases[i].mode));
    cases[i].tweak(file);
    calls.push_back({{"kind", "read"}, {"path", file.string()}});
  }
  auto answers = as_user(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].expected) << cases[i].name;

  // Another owner: only a reader allowed past the mode (root here) gets that far.
  auto other = read_owner_only_json(tree_ / "p/f0", kPolicy);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "policy unsafe");
}

TEST_F(LocalSocketAsUser, EnrolmentBinding) {
  struct Case {
    const char* name;
    Json policy;  // null: no file
    mode_t config_mode;
    bool folders;
    Json expected;
  };
  const Json good = {{"schema", 1}, {"bindingId", "bind-1"}, {"readApproved", false}};
  auto with = [&](const char* member, Json value) {
    Json p = good;
    if (value.is_null()) {
      p.erase(member);
    } else {
      p[member] = std::move(value);
    }
    return p;
  };
  const std::vector<Case> cases = {
      {"valid", good, 0700, true, {{"binding", "bind-1"}}},
      {"config 0755", good, 0755, true, {{"failure", "config unsafe"}}},
      {"config 0755 unchecked", good, 0755, false, {{"binding", "bind-1"}}},
      {"no policy", nullptr, 0700, true, {{"failure", "policy unavailable"}}},
      {"binding missing", with("bindingId", nullptr), 0700, true, {{"failure", "binding absent"}}},
      {"binding empty", with("bindingId", ""), 0700, true, {{"failure", "binding absent"}}},
      {"not an object", Json::array({good}), 0700, true, {{"failure", "binding absent"}}},
      {"schema 1.0", with("schema", 1.0), 0700, true, {{"failure", "binding invalid"}}},
      {"schema 2", with("schema", 2), 0700, true, {{"failure", "binding invalid"}}},
      {"readApproved missing", with("readApproved", nullptr), 0700, true, {{"failure", "binding invalid"}}},
      {"readApproved text", with("readApproved", "yes"), 0700, true, {{"failure", "binding invalid"}}},
  };
  Json calls = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "b" + std::to_string(i);
    tree_.dir(name + "/config", 0700);
    if (!cases[i].policy.is_null()) tree_.file(name + "/config/lumbra-read-policy.json", cases[i].policy.dump(), 0600);
    tree_.give(*user_, name);
    fs::permissions(tree_ / name, fs::perms(0700));
    fs::permissions(tree_ / name / "config", fs::perms(cases[i].config_mode));
    calls.push_back({{"kind", "binding"}, {"root", (tree_ / name).string()}, {"folders", cases[i].folders}});
  }
  calls.push_back({{"kind", "binding"}, {"root", (tree_ / "none").string()}, {"folders", true}});
  auto answers = as_user(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].expected) << cases[i].name;
  EXPECT_EQ(answers.back(), Json({{"failure", "config unavailable"}}));
}

}  // namespace
}  // namespace local_socket

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--calls") return local_socket::run_calls(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
