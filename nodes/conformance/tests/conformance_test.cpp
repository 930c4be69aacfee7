// What every plug-in must do alike, over the seven built plug-ins: the five
// C exports, the domain and ABI version, a catalogue that reads as the
// host's capabilities record and publishes closed input schemas (the signed
// ones under the build's key), the local-socket preamble where the plug-in
// has a local peer, the refusal of the administrator, and a request through
// the real node child of zorvik-agent as the test user.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents_fixture.hpp"
#include "common/json.hpp"
#include "harness/plugin_harness.hpp"
#include "installed_plugin.hpp"
#include "node_abi/records.hpp"
#include "share_fixture.hpp"
#include "shell_fixture.hpp"
#include "socket_peer.hpp"

namespace {

namespace fs = std::filesystem;
using node_glue::testing::hex;
using zorvik::Json;

constexpr const char* kRequestId = "6f1c2a9e-3b7d-4e58-9a0c-1d2e3f4a5b6c";

// An install root laid out for one plug-in, kept alive by `keep`.
struct Install {
  fs::path root, home;
  std::function<void()> give;  // hands the tree to the test user
  std::shared_ptr<void> keep;
};

// A plug-in's local peer: the socket under the install root, and one
// forwarded operation with the answer the peer gives.
struct LocalPeer {
  std::string node_folder, socket_file;
  std::string op;
  Json params;
  std::string answer;
};

struct PreambleCase {
  const char* name;
  std::string op, params;
  std::int64_t code;
  std::string message;
};

// A tree with root/, root/nodes, the node folder and root/config, 0700.
Install socket_install(const nodes_testing::TestUser& user, const std::string& node_folder) {
  auto tree = std::make_shared<nodes_testing::TestTree>();
  for (const auto& rel :
       {"root/" + node_folder, std::string("root/nodes"), std::string("root/config"), std::string("root")})
    tree->dir(rel, 0700);
  return {*tree / "root", *tree / "root", [tree, user] { tree->give(user); }, tree};
}

struct Files {
  static constexpr const char* kLibrary = ZORVIK_LUMBRA_FILES;
  static constexpr const char* kDomain = "lumbra-files";
  static constexpr const char* kVersion = "1.0.0";
  static constexpr std::size_t kOps = 4;
  static constexpr const char* kFirstOp = "get_status";
  static constexpr bool kLargeCatalogue = true;
  static constexpr bool kListsReservedMembers = true;
  static Json health() { return {{"status", "healthy"}, {"detail", "lumbra-files read policy loaded"}}; }
  static PreambleCase administrator() {
    return {"as root", "get_status", "{}", 3,
            "lumbra-files refuses to run as root; start the agent as the user who owns the read policy"};
  }
  static std::optional<LocalPeer> peer() { return std::nullopt; }
  static std::vector<PreambleCase> preamble() { return {}; }
  static Install install(const nodes_testing::TestUser& user) {
    auto tree = std::make_shared<nodes_testing::TestTree>();
    tree->dir("root/config", 0700);
    tree->dir("work");
    tree->file("root/config/lumbra-read-policy.json",
               Json{{"schema", 1},
                    {"bindingId", "bind-1"},
                    {"readApproved", true},
                    {"shellEnabled", false},
                    {"approvedRoots", {(*tree / "work").string()}}}
                   .dump(),
               0600);
    return {*tree / "root", *tree / "root", [tree, user] { tree->give(user); }, tree};
  }
};

struct Agents {
  static constexpr const char* kLibrary = ZORVIK_LUMBRA_AGENTS;
  static constexpr const char* kDomain = "lumbra-agents";
  static constexpr const char* kVersion = "1.1.0";
  static constexpr std::size_t kOps = 5;
  static constexpr const char* kFirstOp = "get_status";
  static constexpr bool kLargeCatalogue = true;
  static constexpr bool kListsReservedMembers = true;
  static Json health() {
    return {{"status", "healthy"},
            {"detail", "Tasks need a separate local opt-in and a fresh signed request. No administrator access."}};
  }
  static PreambleCase administrator() {
    return {"as root", "get_status", "{}", 4, "Execution as administrator is refused."};
  }
  static std::optional<LocalPeer> peer() { return std::nullopt; }
  static std::vector<PreambleCase> preamble() { return {}; }
  static Install install(const nodes_testing::TestUser& user) {
    auto layout = std::make_shared<agents_testing::Layout>();
    layout->ready();
    return {layout->root(), layout->home(), [layout, user] { layout->tree.give(user); }, layout};
  }
};

struct Share {
  static constexpr const char* kLibrary = ZORVIK_LUMBRA_SHARE;
  static constexpr const char* kDomain = "lumbra-share";
  static constexpr const char* kVersion = "1.0.0";
  static constexpr std::size_t kOps = 5;
  static constexpr const char* kFirstOp = "get_status";
  static constexpr bool kLargeCatalogue = false;
  static constexpr bool kListsReservedMembers = true;
  static Json health() {
    return {{"status", "healthy"},
            {"detail", "Sharing needs Files on and a fresh signed request. No administrator access."}};
  }
  static PreambleCase administrator() {
    return {"as root", "get_status", "{}", 4, "Sharing as administrator is refused."};
  }
  static std::optional<LocalPeer> peer() { return std::nullopt; }
  static std::vector<PreambleCase> preamble() { return {}; }
  static Install install(const nodes_testing::TestUser& user) {
    auto layout = std::make_shared<share_testing::Layout>();
    layout->ready();
    return {layout->root(), layout->home(), [layout, user] { layout->tree.give(user); }, layout};
  }
};

struct Shell {
  static constexpr const char* kLibrary = ZORVIK_LUMBRA_SHELL;
  static constexpr const char* kDomain = "lumbra-shell";
  static constexpr const char* kVersion = "1.2.0";
  static constexpr std::size_t kOps = 18;
  static constexpr const char* kFirstOp = "get_status";
  static constexpr bool kLargeCatalogue = true;
  static constexpr bool kListsReservedMembers = true;
  static Json health() {
    return {
        {"status", "healthy"},
        {"detail", "Execution requires a separate local opt-in and fresh signed request. No administrator access."}};
  }
  static PreambleCase administrator() {
    return {"as root", "exec", R"({"command":"true"})", 4, "Execution as administrator is refused."};
  }
  static std::optional<LocalPeer> peer() { return std::nullopt; }
  static std::vector<PreambleCase> preamble() { return {}; }
  static Install install(const nodes_testing::TestUser& user) {
    auto install = std::make_shared<shell_testing::Install>(user);
    return {install->root(), install->root(), [install, user] { install->tree().give(user); }, install};
  }
};

struct Gui {
  static constexpr const char* kLibrary = ZORVIK_LUMBRA_GUI;
  static constexpr const char* kDomain = "lumbra-gui";
  static constexpr const char* kVersion = "1.3.0";
  static constexpr std::size_t kOps = 15;
  static constexpr const char* kFirstOp = "activate_window";
  static constexpr bool kLargeCatalogue = true;
  static constexpr bool kListsReservedMembers = true;
  static Json health() {
    return {{"status", "healthy"},
            {"detail", "Needs Zorvik Lumbra running. Windows and the screen are off until chosen on this computer."}};
  }
  static PreambleCase administrator() {
    return {"root, before the parameters", "list_windows", "{", 4, "Administrator GUI access refused."};
  }
  static std::optional<LocalPeer> peer() {
    return LocalPeer{"nodes/lumbra-gui",
                     "nodes/lumbra-gui/g.sock",
                     "activate_window",
                     {{"_lumbra", {{"payload", "p"}, {"signature", "s"}}},
                      {"generation", std::string(36, 'g')},
                      {"pid", 42},
                      {"window_id", 7}},
                     R"({"activated":true})"};
  }
  static std::vector<PreambleCase> preamble() {
    return {{"not JSON", "list_windows", "{", 4, "Invalid GUI request."},
            {"empty", "list_windows", "", 4, "Invalid GUI request."},
            {"an array", "list_windows", "[]", 4, "Unknown GUI operation/arguments."},
            {"a string", "list_windows", "\"x\"", 4, "Unknown GUI operation/arguments."},
            {"not in the document", "screen_status", R"({"contract":"1.3.0"})", 4, "Unknown GUI operation/arguments."}};
  }
  static Install install(const nodes_testing::TestUser& user) {
    auto install = socket_install(user, "nodes/lumbra-gui");
    nodes_testing::TestTree& tree = *std::static_pointer_cast<nodes_testing::TestTree>(install.keep);
    tree.file("root/config/lumbra-read-policy.json",
              Json{{"schema", 1}, {"bindingId", "bind-1"}, {"readApproved", true}}.dump(), 0600);
    return install;
  }
};

struct Rtc {
  static constexpr const char* kLibrary = ZORVIK_LUMBRA_RTC;
  static constexpr const char* kDomain = "lumbra-rtc";
  static constexpr const char* kVersion = "1.1.0";
  static constexpr std::size_t kOps = 3;
  static constexpr const char* kFirstOp = "get_status";
  static constexpr bool kLargeCatalogue = false;
  static constexpr bool kListsReservedMembers = false;
  static Json health() {
    return {{"status", "healthy"},
            {"detail",
             "Needs a runtime that can stream and a screen share started on this computer. Camera and microphone are "
             "never used."}};
  }
  static PreambleCase administrator() {
    return {"as root", "start_stream", "{", 4, "Administrator RTC access refused."};
  }
  static std::optional<LocalPeer> peer() {
    return LocalPeer{
        "nodes/lumbra-rtc", "nodes/lumbra-rtc/r.sock", "stop_stream", {{"session_id", "s-1"}}, R"({"stopped":true})"};
  }
  static std::vector<PreambleCase> preamble() {
    return {{"not JSON", "start_stream", "{", 4, "Invalid RTC request."},
            {"an array", "start_stream", "[]", 4, "Unknown RTC operation/arguments."},
            {"a string", "stop_stream", R"("x")", 4, "Unknown RTC operation/arguments."},
            {"unknown op", "join", "{}", 4, "Unknown RTC operation/arguments."},
            {"not in the document", "stream_status", "{}", 4, "Unknown RTC operation/arguments."}};
  }
  static Install install(const nodes_testing::TestUser& user) { return socket_install(user, "nodes/lumbra-rtc"); }
};

struct Browser {
  static constexpr const char* kLibrary = ZORVIK_LUMBRA_BROWSER;
  static constexpr const char* kDomain = "lumbra-browser";
  static constexpr const char* kVersion = "1.0.0";
  static constexpr std::size_t kOps = 14;
  static constexpr const char* kFirstOp = "click";
  static constexpr bool kLargeCatalogue = true;
  static constexpr bool kListsReservedMembers = true;
  static Json health() {
    return {{"status", "healthy"},
            {"detail", "Chrome requires the local adapter, explicit profile/tab sharing and separate client consent."}};
  }
  static PreambleCase administrator() {
    return {"as root", "click", "{", 4, "Administrator browser access is refused."};
  }
  static std::optional<LocalPeer> peer() {
    return LocalPeer{"nodes/lumbra-browser",
                     "nodes/lumbra-browser/b.sock",
                     "click",
                     {{"tab_id", "t"}},
                     R"({"ok":true,"tab_id":"t"})"};
  }
  static std::vector<PreambleCase> preamble() {
    return {{"not JSON", "click", "{", 4, "Invalid browser arguments."},
            {"an array", "click", "[]", 4, "Unknown browser operation or arguments."},
            {"a string", "list_tabs", R"("x")", 4, "Unknown browser operation or arguments."},
            {"unknown op", "evaluate", "{}", 4, "Unknown browser operation or arguments."}};
  }
  static Install install(const nodes_testing::TestUser& user) { return socket_install(user, "nodes/lumbra-browser"); }
};

template <class Plugin>
class Conformance : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    install_ = Plugin::install(*user_);
    install_.give();
  }

  // Export calls in one harness process, as the test user unless `as_root`.
  node_glue::testing::HarnessRun harness(const std::vector<std::string>& words, bool as_root = false) const {
    auto run = node_glue::testing::run_harness(
        Plugin::kLibrary, words, {{"ZORVIK_ROOT", install_.root.string()}, {"HOME", install_.home.string()}},
        as_root ? std::nullopt : std::optional(user_->name));
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    return run;
  }

  // The plug-in registered in a registry.db under the root, for zorvik-agent.
  fs::path register_plugin() const {
    fs::create_directories(install_.root / "data");
    fs::permissions(install_.root / "data", fs::perms(0700));
    fs::create_directories(install_.root / "dll");
    const fs::path plugin = install_.root / "dll" / (std::string("lib") + Plugin::kDomain + ".so");
    nodes_testing::install_plugin(Plugin::kLibrary, plugin, install_.root, Plugin::kDomain, Plugin::kVersion);
    install_.give();
    return plugin;
  }

  Json agent(const std::vector<std::string>& args, const std::string& input = "") const {
    return nodes_testing::run_agent(user_->name, install_.root, args, input, install_.home);
  }

  std::optional<nodes_testing::TestUser> user_;
  Install install_;
};

using Plugins = ::testing::Types<Files, Agents, Share, Shell, Gui, Rtc, Browser>;

class Names {
 public:
  template <class T>
  static std::string GetName(int) {
    // Letters only: test names the test runner can select.
    std::string name;
    for (char c : std::string_view(T::kDomain).substr(7)) name += c == '-' ? '_' : c;
    return name;
  }
};
TYPED_TEST_SUITE(Conformance, Plugins, Names);

TYPED_TEST(Conformance, TheFiveExports) {
  void* library = ::dlopen(TypeParam::kLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const char* name : {"node_abi_version", "node_domain", "node_capabilities", "node_health", "node_invoke"})
    EXPECT_NE(::dlsym(library, name), nullptr) << name;
  ::dlclose(library);

  const std::string domain = TypeParam::kDomain;
  auto run = this->harness(
      {"abi", "domain", std::to_string(domain.size()), "domain", std::to_string(domain.size() - 1), "health", "4096"});
  ASSERT_EQ(run.calls.size(), 4u);
  EXPECT_EQ(run.calls[0].rc, 1) << "the ABI version";
  EXPECT_EQ(run.calls[1].rc, 0);
  EXPECT_EQ(run.calls[1].text, domain);
  EXPECT_EQ(run.calls[2].rc, -1) << "a buffer one byte short takes nothing";
  EXPECT_EQ(zorvik::parse_json_strict(run.calls[3].text), TypeParam::health());
}

TYPED_TEST(Conformance, CatalogueIsTheHostsCapabilitiesRecord) {
  auto run = this->harness({"capabilities", "4096", "capabilities", "1048576", "capabilities", "1048576"});
  ASSERT_EQ(run.calls.size(), 3u);
  // A catalogue longer than the host's first buffer gives its length back.
  if (TypeParam::kLargeCatalogue) {
    EXPECT_EQ(run.calls[0].rc, -1);
    ASSERT_TRUE(run.calls[0].len);
    EXPECT_GT(*run.calls[0].len, 4096u);
  }
  ASSERT_EQ(run.calls[1].rc, 0);
  const std::string& text = run.calls[1].text;
  EXPECT_EQ(run.calls[2].text, text) << "the same every call";

  auto record = node_abi::from_json_text<node_abi::Capabilities>(text);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->abi_version, 1);
  EXPECT_EQ(record->domain, TypeParam::kDomain);
  ASSERT_EQ(record->ops.size(), TypeParam::kOps);
  EXPECT_EQ(record->ops[0].name, TypeParam::kFirstOp);

  const auto caps = zorvik::parse_json_strict(text);
  ASSERT_TRUE(caps);
  for (const auto& op : (*caps)["ops"]) {
    SCOPED_TRACE(op["name"].dump());
    EXPECT_TRUE(op.contains("cadence_secs") && op["cadence_secs"].is_null());
    const Json& in = op["input_schema"];
    EXPECT_EQ(in["type"], "object");
    EXPECT_EQ(in["additionalProperties"], false);
    const Json* properties = zorvik::json_member(in, "properties");
    ASSERT_TRUE(properties && properties->is_object());
    // The host context is listed, except where the document leaves both
    // reserved members out and the plug-in forwards them all the same.
    EXPECT_EQ(properties->contains("_zorvik"), TypeParam::kListsReservedMembers);
    EXPECT_TRUE(in["x-lumbra-output-schema"].is_object());
    // Written with the members of every schema object in byte order.
    zorvik::JsonWriter w;
    w.value(in);
    EXPECT_NE(text.find("\"input_schema\":" + w.take()), std::string::npos);
    // The envelope takes exactly the payload and its signature.
    if (const Json* envelope = zorvik::json_member(*properties, "_lumbra")) {
      EXPECT_EQ((*envelope)["required"], Json({"payload", "signature"}));
    }
    // A signed op names its contract and the build's verification key.
    if (in.contains("x-lumbra-execution-key")) {
      // The plug-in's contract; a plug-in may version it per op.
      EXPECT_TRUE(
          in["x-lumbra-execution-contract"].get<std::string>().starts_with(std::string(TypeParam::kDomain) + "@"))
          << in["x-lumbra-execution-contract"];
      EXPECT_EQ(in["x-lumbra-execution-key"], nodes_testing::execution_key_text());
      EXPECT_EQ(in["x-lumbra-execution-key"].get<std::string>().size(), 43u);
    }
  }
}

TYPED_TEST(Conformance, RefusesTheAdministrator) {
  const auto c = TypeParam::administrator();
  auto run = this->harness({"invoke", "1048576", hex(c.op), hex(c.params)}, true);
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].rc, c.code);
  EXPECT_EQ(run.calls[0].text, c.message);
}

TYPED_TEST(Conformance, LocalSocketPreambleSendsNothing) {
  const auto local = TypeParam::peer();
  if (!local) GTEST_SKIP() << "no local peer";
  nodes_testing::SocketPeer peer(
      {.socket = this->install_.root / local->socket_file,
       .script = Json::array({{{"op", local->op}, {"answer", {{"code", 0}, {"message", local->answer}}}}}),
       .user = this->user_->name});
  std::vector<std::string> words;
  const auto cases = TypeParam::preamble();
  for (const auto& c : cases) words.insert(words.end(), {"invoke", "1048576", hex(c.op), hex(c.params)});
  auto run = this->harness(words);
  ASSERT_EQ(run.calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(run.calls[i].rc, cases[i].code);
    EXPECT_EQ(run.calls[i].text, cases[i].message);
  }
  const auto c = TypeParam::administrator();
  auto as_root = this->harness({"invoke", "1048576", hex(c.op), hex(c.params)}, true);
  ASSERT_EQ(as_root.calls.size(), 1u);
  EXPECT_EQ(as_root.calls[0].text, c.message);
  EXPECT_TRUE(peer.requests().empty());
}

TYPED_TEST(Conformance, ThroughTheNodeChild) {
  const fs::path plugin = this->register_plugin();
  EXPECT_EQ(this->agent({"__node-health", "--domain", TypeParam::kDomain}),
            (Json{{"Ok", {{"health", TypeParam::health()}}}}));
  auto described = this->agent({"__node-introspect", "--path", plugin.string()});
  EXPECT_EQ(described["abi_version"], 1);
  EXPECT_EQ(described["domain"], TypeParam::kDomain);
  ASSERT_EQ(described["capabilities"]["ops"].size(), TypeParam::kOps);
  EXPECT_EQ(described["capabilities"]["ops"][0]["name"], TypeParam::kFirstOp);
  EXPECT_EQ(described["health"]["status"], "healthy");
  if (TypeParam::kLargeCatalogue) {
    EXPECT_GT(described["capabilities"].dump().size(), 4096u) << "read past the first buffer";
  }

  // One request: forwarded to the local peer with the host's context in
  // place of the caller's, or answered by the plug-in itself.
  const auto local = TypeParam::peer();
  std::unique_ptr<nodes_testing::SocketPeer> peer;
  std::string op = "get_status";
  Json params = Json::object();
  if (local) {
    peer = std::make_unique<nodes_testing::SocketPeer>(nodes_testing::SocketPeer::Options{
        .socket = this->install_.root / local->socket_file,
        .script = Json::array({{{"op", local->op}, {"answer", {{"code", 0}, {"message", local->answer}}}}}),
        .user = this->user_->name});
    op = local->op;
    params = local->params;
  }
  params["_zorvik"] = {{"request_id", "forged"}};
  const Json command = {
      {"protocol_version", 1}, {"request_id", kRequestId},          {"domain", TypeParam::kDomain}, {"op", op},
      {"params", params},      {"context", {{"source", "control"}}}};
  auto answer = this->agent({"__invoke-node"}, command.dump());
  ASSERT_EQ(answer["return_code"], 0) << answer;
  if (!local) {
    EXPECT_EQ(Json::parse(answer["return_message"].template get<std::string>())["domain"], TypeParam::kDomain);
    return;
  }
  EXPECT_EQ(answer["return_message"], local->answer);
  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json sent = Json::parse(requests[0]);
  EXPECT_EQ(sent["op"], local->op);
  for (const auto& [name, value] : local->params.items()) EXPECT_EQ(sent["params"][name], value) << name;
  EXPECT_EQ(sent["params"]["_zorvik"]["request_id"], kRequestId) << "the host's context replaces the caller's";
}

}  // namespace
