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

// What the suite knows of one plug-in.
struct Plugin {
  const char* library;
  const char* domain;
  const char* version;  // as registered
  std::size_t ops;      // in its catalogue
  const char* first_op;
  // Its catalogue is longer than the host's first 4,096-byte buffer.
  bool large_catalogue;
  // Its schemas list the reserved members `_zorvik` and `_lumbra`.
  bool lists_reserved_members;
  std::string health_detail;
  PreambleCase administrator;
  std::optional<LocalPeer> peer;
  std::vector<PreambleCase> preamble;
  Install (*install)(const nodes_testing::TestUser& user);
};

// The signing plug-ins over their own fixtures' layouts.
template <class Layout>
Install ready_layout(const nodes_testing::TestUser& user) {
  auto layout = std::make_shared<Layout>();
  layout->ready();
  return {layout->root(), layout->home(), [layout, user] { layout->tree.give(user); }, layout};
}

Install files_install(const nodes_testing::TestUser& user) {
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

Install shell_install(const nodes_testing::TestUser& user) {
  auto install = std::make_shared<shell_testing::Install>(user);
  return {install->root(), install->root(), [install, user] { install->tree().give(user); }, install};
}

Install gui_install(const nodes_testing::TestUser& user) {
  auto install = socket_install(user, "nodes/lumbra-gui");
  std::static_pointer_cast<nodes_testing::TestTree>(install.keep)
      ->file("root/config/lumbra-read-policy.json",
             Json{{"schema", 1}, {"bindingId", "bind-1"}, {"readApproved", true}}.dump(), 0600);
  return install;
}

Json health(const Plugin& plugin) {
  return {{"status", "healthy"}, {"detail", plugin.health_detail}};
}

const std::string kRootRefused = "Execution as administrator is refused.";

// One type a plug-in, for the typed suite.
struct Files {
  static Plugin get() {
    return {ZORVIK_LUMBRA_FILES,
            "lumbra-files",
            "1.0.0",
            4,
            "get_status",
            true,
            true,
            "lumbra-files read policy loaded",
            {"as root", "get_status", "{}", 3,
             "lumbra-files refuses to run as root; start the agent as the user who owns the read policy"},
            std::nullopt,
            {},
            files_install};
  }
};

struct Agents {
  static Plugin get() {
    return {ZORVIK_LUMBRA_AGENTS,
            "lumbra-agents",
            "1.1.0",
            5,
            "get_status",
            true,
            true,
            "Tasks need a separate local opt-in and a fresh signed request. No administrator access.",
            {"as root", "get_status", "{}", 4, kRootRefused},
            std::nullopt,
            {},
            ready_layout<agents_testing::Layout>};
  }
};

struct Share {
  static Plugin get() {
    return {ZORVIK_LUMBRA_SHARE,
            "lumbra-share",
            "1.0.0",
            5,
            "get_status",
            false,
            true,
            "Sharing needs Files on and a fresh signed request. No administrator access.",
            {"as root", "get_status", "{}", 4, "Sharing as administrator is refused."},
            std::nullopt,
            {},
            ready_layout<share_testing::Layout>};
  }
};

struct Shell {
  static Plugin get() {
    return {ZORVIK_LUMBRA_SHELL,
            "lumbra-shell",
            "1.2.0",
            18,
            "get_status",
            true,
            true,
            "Execution requires a separate local opt-in and fresh signed request. No administrator access.",
            {"as root", "exec", R"({"command":"true"})", 4, kRootRefused},
            std::nullopt,
            {},
            shell_install};
  }
};

struct Gui {
  static Plugin get() {
    const std::string unknown = "Unknown GUI operation/arguments.";
    return {ZORVIK_LUMBRA_GUI,
            "lumbra-gui",
            "1.3.0",
            15,
            "activate_window",
            true,
            true,
            "Needs Zorvik Lumbra running. Windows and the screen are off until chosen on this computer.",
            {"root, before the parameters", "list_windows", "{", 4, "Administrator GUI access refused."},
            LocalPeer{"nodes/lumbra-gui",
                      "nodes/lumbra-gui/g.sock",
                      "activate_window",
                      {{"_lumbra", {{"payload", "p"}, {"signature", "s"}}},
                       {"generation", std::string(36, 'g')},
                       {"pid", 42},
                       {"window_id", 7}},
                      R"({"activated":true})"},
            {{"not JSON", "list_windows", "{", 4, "Invalid GUI request."},
             {"empty", "list_windows", "", 4, "Invalid GUI request."},
             {"an array", "list_windows", "[]", 4, unknown},
             {"a string", "list_windows", "\"x\"", 4, unknown},
             {"not in the document", "screen_status", R"({"contract":"1.3.0"})", 4, unknown}},
            gui_install};
  }
};

struct Rtc {
  static Plugin get() {
    const std::string unknown = "Unknown RTC operation/arguments.";
    return {ZORVIK_LUMBRA_RTC,
            "lumbra-rtc",
            "1.1.0",
            3,
            "get_status",
            false,
            false,
            "Needs a runtime that can stream and a screen share started on this computer. Camera and microphone "
            "are never used.",
            {"as root", "start_stream", "{", 4, "Administrator RTC access refused."},
            LocalPeer{"nodes/lumbra-rtc",
                      "nodes/lumbra-rtc/r.sock",
                      "stop_stream",
                      {{"session_id", "s-1"}},
                      R"({"stopped":true})"},
            {{"not JSON", "start_stream", "{", 4, "Invalid RTC request."},
             {"an array", "start_stream", "[]", 4, unknown},
             {"a string", "stop_stream", R"("x")", 4, unknown},
             {"unknown op", "join", "{}", 4, unknown},
             {"not in the document", "stream_status", "{}", 4, unknown}},
            [](const nodes_testing::TestUser& user) { return socket_install(user, "nodes/lumbra-rtc"); }};
  }
};

struct Browser {
  static Plugin get() {
    const std::string unknown = "Unknown browser operation or arguments.";
    return {ZORVIK_LUMBRA_BROWSER,
            "lumbra-browser",
            "1.0.0",
            14,
            "click",
            true,
            true,
            "Chrome requires the local adapter, explicit profile/tab sharing and separate client consent.",
            {"as root", "click", "{", 4, "Administrator browser access is refused."},
            LocalPeer{"nodes/lumbra-browser",
                      "nodes/lumbra-browser/b.sock",
                      "click",
                      {{"tab_id", "t"}},
                      R"({"ok":true,"tab_id":"t"})"},
            {{"not JSON", "click", "{", 4, "Invalid browser arguments."},
             {"an array", "click", "[]", 4, unknown},
             {"a string", "list_tabs", R"("x")", 4, unknown},
             {"unknown op", "evaluate", "{}", 4, unknown}},
            [](const nodes_testing::TestUser& user) { return socket_install(user, "nodes/lumbra-browser"); }};
  }
};

template <class Type>
class Conformance : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    install_ = plugin_.install(*user_);
    install_.give();
  }

  // Export calls in one harness process, as the test user unless `as_root`.
  node_glue::testing::HarnessRun harness(const std::vector<std::string>& words, bool as_root = false) const {
    auto run = node_glue::testing::run_harness(
        plugin_.library, words, {{"ZORVIK_ROOT", install_.root.string()}, {"HOME", install_.home.string()}},
        as_root ? std::nullopt : std::optional(user_->name));
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    return run;
  }

  // The plug-in registered in a registry.db under the root, for zorvik-agent.
  fs::path register_plugin() const {
    fs::create_directories(install_.root / "data");
    fs::permissions(install_.root / "data", fs::perms(0700));
    fs::create_directories(install_.root / "dll");
    const fs::path plugin = install_.root / "dll" / (std::string("lib") + plugin_.domain + ".so");
    nodes_testing::install_plugin(plugin_.library, plugin, install_.root, plugin_.domain, plugin_.version);
    install_.give();
    return plugin;
  }

  Json agent(const std::vector<std::string>& args, const std::string& input = "") const {
    return nodes_testing::run_agent(user_->name, install_.root, args, input, install_.home);
  }

  const Plugin plugin_ = Type::get();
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
    for (char c : std::string_view(T::get().domain).substr(7)) name += c == '-' ? '_' : c;
    return name;
  }
};
TYPED_TEST_SUITE(Conformance, Plugins, Names);

TYPED_TEST(Conformance, TheFiveExports) {
  void* library = ::dlopen(this->plugin_.library, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const char* name : {"node_abi_version", "node_domain", "node_capabilities", "node_health", "node_invoke"})
    EXPECT_NE(::dlsym(library, name), nullptr) << name;
  ::dlclose(library);

  const std::string domain = this->plugin_.domain;
  auto run = this->harness(
      {"abi", "domain", std::to_string(domain.size()), "domain", std::to_string(domain.size() - 1), "health", "4096"});
  ASSERT_EQ(run.calls.size(), 4u);
  EXPECT_EQ(run.calls[0].rc, 1) << "the ABI version";
  EXPECT_EQ(run.calls[1].rc, 0);
  EXPECT_EQ(run.calls[1].text, domain);
  EXPECT_EQ(run.calls[2].rc, -1) << "a buffer one byte short takes nothing";
  EXPECT_EQ(zorvik::parse_json_strict(run.calls[3].text), health(this->plugin_));
}

TYPED_TEST(Conformance, CatalogueIsTheHostsCapabilitiesRecord) {
  auto run = this->harness({"capabilities", "4096", "capabilities", "1048576", "capabilities", "1048576"});
  ASSERT_EQ(run.calls.size(), 3u);
  // A catalogue longer than the host's first buffer gives its length back.
  if (this->plugin_.large_catalogue) {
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
  EXPECT_EQ(record->domain, this->plugin_.domain);
  ASSERT_EQ(record->ops.size(), this->plugin_.ops);
  EXPECT_EQ(record->ops[0].name, this->plugin_.first_op);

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
    EXPECT_EQ(properties->contains("_zorvik"), this->plugin_.lists_reserved_members);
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
          in["x-lumbra-execution-contract"].get<std::string>().starts_with(std::string(this->plugin_.domain) + "@"))
          << in["x-lumbra-execution-contract"];
      EXPECT_EQ(in["x-lumbra-execution-key"], nodes_testing::execution_key_text());
      EXPECT_EQ(in["x-lumbra-execution-key"].get<std::string>().size(), 43u);
    }
  }
}

TYPED_TEST(Conformance, RefusesTheAdministrator) {
  const auto c = this->plugin_.administrator;
  auto run = this->harness({"invoke", "1048576", hex(c.op), hex(c.params)}, true);
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].rc, c.code);
  EXPECT_EQ(run.calls[0].text, c.message);
}

TYPED_TEST(Conformance, LocalSocketPreambleSendsNothing) {
  const auto local = this->plugin_.peer;
  if (!local) GTEST_SKIP() << "no local peer";
  nodes_testing::SocketPeer peer(
      {.socket = this->install_.root / local->socket_file,
       .script = Json::array({{{"op", local->op}, {"answer", {{"code", 0}, {"message", local->answer}}}}}),
       .user = this->user_->name});
  std::vector<std::string> words;
  const auto cases = this->plugin_.preamble;
  for (const auto& c : cases) words.insert(words.end(), {"invoke", "1048576", hex(c.op), hex(c.params)});
  auto run = this->harness(words);
  ASSERT_EQ(run.calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(run.calls[i].rc, cases[i].code);
    EXPECT_EQ(run.calls[i].text, cases[i].message);
  }
  const auto c = this->plugin_.administrator;
  auto as_root = this->harness({"invoke", "1048576", hex(c.op), hex(c.params)}, true);
  ASSERT_EQ(as_root.calls.size(), 1u);
  EXPECT_EQ(as_root.calls[0].text, c.message);
  EXPECT_TRUE(peer.requests().empty());
}

TYPED_TEST(Conformance, ThroughTheNodeChild) {
  const fs::path plugin = this->register_plugin();
  EXPECT_EQ(this->agent({"__node-health", "--domain", this->plugin_.domain}),
            (Json{{"Ok", {{"health", health(this->plugin_)}}}}));
  auto described = this->agent({"__node-introspect", "--path", plugin.string()});
  EXPECT_EQ(described["abi_version"], 1);
  EXPECT_EQ(described["domain"], this->plugin_.domain);
  ASSERT_EQ(described["capabilities"]["ops"].size(), this->plugin_.ops);
  EXPECT_EQ(described["capabilities"]["ops"][0]["name"], this->plugin_.first_op);
  EXPECT_EQ(described["health"]["status"], "healthy");
  if (this->plugin_.large_catalogue) {
    EXPECT_GT(described["capabilities"].dump().size(), 4096u) << "read past the first buffer";
  }

  // One request: forwarded to the local peer with the host's context in
  // place of the caller's, or answered by the plug-in itself.
  const auto local = this->plugin_.peer;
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
      {"protocol_version", 1}, {"request_id", kRequestId},          {"domain", this->plugin_.domain}, {"op", op},
      {"params", params},      {"context", {{"source", "control"}}}};
  auto answer = this->agent({"__invoke-node"}, command.dump());
  ASSERT_EQ(answer["return_code"], 0) << answer;
  if (!local) {
    EXPECT_EQ(Json::parse(answer["return_message"].template get<std::string>())["domain"], this->plugin_.domain);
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
