// The dispatcher in this process with the test user's effective ids, over a
// real install root: the order of its refusals, the policy files and state
// folders, the signed authorization as the shell checks it, and the
// journal's at-most-once rule.
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <vector>

#include "common/base64.hpp"
#include "execution_auth/execution_auth.hpp"
#include "lumbra_shell/dispatch.hpp"
#include "shell_fixture.hpp"

namespace lumbra_shell {
namespace {

using shell_testing::AsUser;
using shell_testing::request_id;
using shell_testing::signed_params;

class ShellDispatch : public shell_testing::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped()) return;
    now_ = shell_testing::wall_now();
  }

  fs::path root() const { return install_->root(); }

  Answer call_text(const std::string& op, const std::string& params) const {
    AsUser as(*user_);
    return invoke(root(), op, params, now_, execution_auth::built_in_key_text());
  }
  Answer call(const std::string& op, const Json& params) const { return call_text(op, params.dump()); }

  // Code and message of a failure, or code 0 and the result text.
  static std::pair<int, std::string> outcome(const Answer& a) {
    if (!a) return {a.error().code, a.error().message};
    return {0, a->dump()};
  }

  std::uint64_t now_ = 0;
};

TEST_F(ShellDispatch, RefusalsComeInTheirOrder) {
  const std::string fresh = "Fresh signed Lumbra execution authorization required.";
  const std::string timeout = "timeout_seconds must be a whole number from 1 to 20.";
  struct Case {
    const char* name;
    std::string op, params;
    int code;
    std::string message;
  };
  const std::string big_object = "{\"_zorvik\":{\"pad\":\"" + std::string(65536 - 22, 'x') + "\"}}";
  ASSERT_EQ(big_object.size(), 65536u);
  const std::vector<Case> cases = {
      {"request too large", "exec", big_object + " ", 2, "Request too large."},
      {"not JSON", "exec", "{", 2, "Invalid request JSON."},
      {"not an object", "exec", "[]", 2, "Arguments must be an object."},
      {"first unknown argument by name order", "exec", R"({"command":"x","zeta":1,"beta":2})", 2,
       "beta is not an argument of exec."},
      {"a hyphen hides the name", "exec", R"({"command":"x","a-b":1})", 2,
       "exec was given an argument it does not take."},
      {"48 bytes are named", "tmux_list", "{\"" + std::string(48, 'n') + "\":1}", 2,
       std::string(48, 'n') + " is not an argument of tmux_list."},
      {"49 bytes are not", "tmux_list", "{\"" + std::string(49, 'n') + "\":1}", 2,
       "tmux_list was given an argument it does not take."},
      {"the reserved members only", "tmux_list", R"({"_zorvik":{},"_lumbra":null})", 4, fresh},
      {"empty command", "exec", R"({"command":"","timeout_seconds":0})", 2, "command must be text of 1 to 8192 bytes."},
      {"command too long", "exec", "{\"command\":\"" + std::string(8193, 'a') + "\"}", 2,
       "command must be text of 1 to 8192 bytes."},
      {"NUL in cwd", "exec", R"({"command":"x","cwd":"/a\u0000b"})", 2, "cwd must be text of 1 to 4096 bytes."},
      {"command missing", "exec", R"({"cwd":"/"})", 2, "command is required."},
      {"timeout 20", "exec", R"({"command":"x","timeout_seconds":20})", 4, fresh},
      {"timeout 21", "exec", R"({"command":"x","timeout_seconds":21})", 2, timeout},
      {"timeout 0", "exec", R"({"command":"x","timeout_seconds":0})", 2, timeout},
      {"timeout 20.0", "exec", R"({"command":"x","timeout_seconds":20.0})", 2, timeout},
      {"timeout 2e1", "exec", R"({"command":"x","timeout_seconds":2e1})", 2, timeout},
      {"timeout as text", "exec", R"({"command":"x","timeout_seconds":"5"})", 2, timeout},
      {"max_output_bytes 4097", "exec", R"({"command":"x","max_output_bytes":4097})", 2,
       "max_output_bytes must be a whole number from 1 to 4096."},
      {"output_mode", "exec", R"({"command":"x","output_mode":"head"})", 2, "output_mode must be tail or discard."},
      {"session characters", "tmux_kill", R"({"session":"a.b"})", 2,
       "session must be 1 to 48 letters, numbers, underscores or hyphens."},
      {"text required", "tmux_send", R"({"session":"s"})", 2, "text is required."},
      {"cursor without wait", "tmux_send", R"({"session":"s","text":"x","cursor":"c"})", 2,
       "cursor and max_bytes need wait_seconds."},
      {"cursor with wait", "tmux_send", R"({"session":"s","text":"x","cursor":"c","wait_seconds":1})", 4, fresh},
      {"cursor on a tail", "tmux_tail", R"({"session":"s","cursor":"c"})", 4, fresh},
      {"enter", "tmux_send", R"({"session":"s","text":"x","enter":1})", 2, "enter must be true or false."},
      {"job id", "job_status", R"({"job_id":"nope"})", 2, "job_id must be the id a job was started with."},
      {"https only", "download_start", R"({"url":"http://x/y","path":"/a","expected_sha256":"0"})", 2,
       "url must be an https:// address of at most 4096 bytes."},
      {"patch digest", "apply_patch", R"({"path":"/a","unified_diff":""})", 2,
       "expected_sha256 is required for a patch."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(call_text(c.op, c.params)), std::make_pair(c.code, c.message));
  }

  // As the administrator: refused before the size is looked at, but only
  // after the operation name.
  auto as_root = invoke(root(), "exec", std::string(70000, '{'), now_, execution_auth::built_in_key_text());
  EXPECT_EQ(outcome(as_root), std::make_pair(4, std::string("Execution as administrator is refused.")));
  auto unknown = invoke(root(), "exec2", "{}", now_, execution_auth::built_in_key_text());
  EXPECT_EQ(outcome(unknown), std::make_pair(1, std::string("Unknown lumbra-shell operation.")));

  // The status needs no signature; 65,536 bytes are not too large.
  auto status = call_text("get_status", big_object);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, Json::parse(R"({"binding_id":"bind-1","domain":"lumbra-shell","downloads_enabled":false,
      "managed_jobs_available":false,"shell_enabled":true,"tmux_available":true,"version":"1.2.0",
      "writes_enabled":false})"));
}

TEST_F(ShellDispatch, ShellSwitchComesBeforeTheSignatureExceptForWrites) {
  install_->write("config/lumbra-execution-policy.json", shell_testing::execution_policy(false).dump());
  EXPECT_EQ(outcome(call_text("exec", R"({"command":"true"})")),
            std::make_pair(4, std::string("Terminal is turned off on this computer.")));
  const std::string write = R"({"path":"/tmp/x","content":""})";
  EXPECT_EQ(outcome(call_text("write_file", write)),
            std::make_pair(4, std::string("Fresh signed Lumbra execution authorization required.")));
  auto status = call_text("get_status", "{}");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["shell_enabled"], false);

  // Without an execution policy the shell is off, and that is no error.
  fs::remove(root() / "config/lumbra-execution-policy.json");
  status = call_text("get_status", "{}");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["shell_enabled"], false);
}

TEST_F(ShellDispatch, PolicyFilesMustBeOwnerOnlyAndExact) {
  const std::string owner_only = "Local policy or execution record must be owner-only.";
  const std::string not_valid = "This computer's enrollment record is not valid.";
  const std::string mismatch = "Execution policy does not match this enrolled device.";
  // The install is made afresh per case, so paths are taken when used.
  auto read = [this] { return root() / "config/lumbra-read-policy.json"; };
  const auto other = shell_testing::other_user();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;  // empty: get_status succeeds
  };
  auto read_with = [&](std::function<void(Json&)> edit) {
    return [this, edit] {
      Json p = shell_testing::read_policy();
      edit(p);
      install_->write("config/lumbra-read-policy.json", p.dump());
    };
  };
  auto execution_text = [&](const std::string& text) {
    return [this, text] { install_->write("config/lumbra-execution-policy.json", text); };
  };
  const std::vector<Case> cases = {
      {"mode 0644", [&] { fs::permissions(read(), fs::perms(0644)); }, owner_only},
      {"two links", [&] { fs::create_hard_link(read(), root() / "config/second"); }, owner_only},
      // Owner-only for its owner, so this user cannot even open it.
      {"another owner",
       [&] {
         if (other) {
           ASSERT_EQ(::chown(read().c_str(), other->uid, other->gid), 0);
         }
       },
       other ? "Local policy or execution record could not be opened safely." : ""},
      {"behind a symbolic link",
       [&] {
         fs::rename(read(), root() / "config/real.json");
         fs::create_symlink("real.json", read());
       },
       "Local policy or execution record could not be opened safely."},
      {"missing", [&] { fs::remove(read()); }, "Local policy or execution record could not be opened safely."},
      {"not JSON", [&] { install_->write("config/lumbra-read-policy.json", "{"); },
       "Local policy or execution record is invalid."},
      {"extra member", read_with([](Json& p) { p["extra"] = 1; }), not_valid},
      {"shell enabled", read_with([](Json& p) { p["shellEnabled"] = true; }), not_valid},
      {"schema 1.0", read_with([](Json& p) { p["schema"] = 1.0; }), not_valid},
      {"nine roots", read_with([](Json& p) { p["approvedRoots"] = Json(std::vector<std::string>(9, "/srv")); }),
       not_valid},
      {"relative root", read_with([](Json& p) { p["approvedRoots"] = {"srv"}; }), not_valid},
      {"eight roots", read_with([](Json& p) { p["approvedRoots"] = Json(std::vector<std::string>(8, "/srv")); }), ""},
      {"binding characters", read_with([](Json& p) { p["bindingId"] = "a b"; }), "Enrollment binding missing."},
      {"execution fourth member", execution_text(R"({"schema":1,"binding_id":"bind-1","enabled":true,"extra":0})"),
       mismatch},
      {"execution other binding", execution_text(R"({"schema":1,"binding_id":"bind-2","enabled":true})"), mismatch},
      {"execution as an array", execution_text(R"([1,2,3])"), "Execution policy invalid."},
      {"execution mode 0640", [&] { fs::permissions(root() / "config/lumbra-execution-policy.json", fs::perms(0640)); },
       owner_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_.emplace(*user_);
    c.arrange();
    auto got = call_text("get_status", "{}");
    if (c.message.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      EXPECT_EQ(outcome(got), std::make_pair(4, c.message));
    }
  }
}

TEST_F(ShellDispatch, StateFoldersMustBePrivate) {
  const Json args = {{"command", "true"}, {"cwd", "/"}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"lumbra-shell as a link",
       [&] {
         install_->tree().dir("root/elsewhere", 0700);
         install_->tree().dir("root/nodes", 0700);
         install_->tree().link("root/nodes/lumbra-shell", root() / "elsewhere");
       },
       "Execution directory is unsafe."},
      {"lumbra-shell 0775", [&] { install_->tree().dir("root/nodes/lumbra-shell", 0775); },
       "Execution directory is not private."},
      {"another owner", [&] { install_->tree().dir("root/nodes", 0755); }, "Execution directory has another owner."},
  };
  unsigned n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_.emplace(*user_);
    c.arrange();
    install_->tree().give(*user_, "root");
    if (std::string(c.name) == "another owner") {
      ASSERT_EQ(::chown((root() / "nodes").c_str(), 0, 0), 0);
    }
    EXPECT_EQ(outcome(call("exec", signed_params("exec", args, request_id(++n), now_))), std::make_pair(4, c.message));
  }

  // Made fresh: each level 0700 and the test user's; an existing 0755 passes.
  install_.emplace(*user_);
  install_->tree().dir("root/nodes", 0755);
  install_->tree().give(*user_, "root/nodes");
  ASSERT_TRUE(call("exec", signed_params("exec", args, request_id(9), now_)));
  for (const char* level : {"nodes/lumbra-shell", "nodes/lumbra-shell/executions"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root() / level).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
    EXPECT_EQ(st.st_uid, user_->uid) << level;
  }
}

TEST_F(ShellDispatch, AuthorizationAsTheShellChecksIt) {
  const std::string mismatch = "Execution authorization expired or does not match this request/device.";
  const std::string rejected = "Execution signature rejected.";
  const Json args = {{"command", "true"}, {"cwd", "/"}, {"timeout_seconds", 5}};
  const std::uint64_t now = now_;
  using Edit = std::function<void(Json & statement)>;
  using Tamper = std::function<void(Json & params)>;
  struct Case {
    const char* name;
    Edit edit;
    Tamper tamper;
    std::string message;  // empty: the command runs
  };
  auto window = [now](std::int64_t issued, std::int64_t expires) {
    return [=](Json& s) {
      s["issued_at"] = now + issued;
      s["expires_at"] = now + expires;
    };
  };
  auto none = [](Json&) {};
  // The other key of the test: a fresh pair, never the build's.
  const fs::path other_key = install_->tree() / "other.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + other_key.string()).c_str()), 0);
  auto resign_with = [other_key](Json& p) {
    const std::string text = *zorvik::base64url_decode(p["_lumbra"]["payload"].get<std::string>());
    p["_lumbra"] = nodes_testing::envelope_for(text, nodes_testing::sign_ed25519(text, other_key.string()));
  };
  auto edit_signature = [](std::function<void(std::string&)> change) {
    return [change](Json& p) {
      std::string sig = *zorvik::base64url_decode(p["_lumbra"]["signature"].get<std::string>());
      change(sig);
      p["_lumbra"]["signature"] = zorvik::base64url_encode(sig);
    };
  };
  const std::vector<Case> cases = {
      {"issued 5 s ahead", window(5, 30), none, ""},
      {"issued 6 s ahead", window(6, 30), none, mismatch},
      {"lives 60 s", window(-10, 50), none, ""},
      {"lives 61 s", window(-11, 50), none, mismatch},
      {"expires now", window(-10, 0), none, mismatch},
      {"expires in 1 s", window(-10, 1), none, ""},
      {"padded payload", none,
       [](Json& p) { p["_lumbra"]["payload"] = p["_lumbra"]["payload"].get<std::string>() + "="; },
       "Invalid execution authorization."},
      {"plus in the payload", none,
       [](Json& p) {
         auto text = p["_lumbra"]["payload"].get<std::string>();
         text[0] = '+';
         p["_lumbra"]["payload"] = text;
       },
       "Invalid execution authorization."},
      {"padded signature", none,
       [](Json& p) { p["_lumbra"]["signature"] = p["_lumbra"]["signature"].get<std::string>() + "=="; },
       "Invalid execution signature."},
      {"another key", none, resign_with, rejected},
      {"63-byte signature", none, edit_signature([](std::string& s) { s.pop_back(); }), "Invalid execution signature."},
      {"unreduced scalar", none, edit_signature([](std::string& s) {
         // S + L, with L the group order: the same point equation, a
         // non-canonical encoding.
         static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           const unsigned sum = static_cast<unsigned char>(s[32 + i]) + order[i] + carry;
           s[32 + i] = static_cast<char>(sum & 0xff);
           carry = sum >> 8;
         }
       }),
       rejected},
      {"small-order R", none,
       edit_signature([](std::string& s) { s.replace(0, 32, std::string(1, '\x01').append(31, '\0')); }), rejected},
      {"purpose null", [](Json& s) { s["purpose"] = nullptr; }, none,
       "That authorization is not for a Terminal operation."},
      {"another member is ignored", [](Json& s) { s["note"] = "x"; }, none, ""},
      {"5.0 against 5", [](Json& s) { s["arguments"]["timeout_seconds"] = 5.0; }, none, mismatch},
      {"another op", [](Json& s) { s["op"] = "job_start"; }, none, mismatch},
      {"another binding", [](Json& s) { s["binding_id"] = "bind-2"; }, none, mismatch},
      {"no envelope", none, [](Json& p) { p.erase("_lumbra"); },
       "Fresh signed Lumbra execution authorization required."},
      {"envelope as text", none, [](Json& p) { p["_lumbra"] = "x"; },
       "Fresh signed Lumbra execution authorization required."},
      {"host request id differs", none, [](Json& p) { p["_zorvik"]["request_id"] = request_id(999); }, mismatch},
  };
  unsigned n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = request_id(++n);
    Json params = signed_params("exec", args, id, now, c.edit);
    c.tamper(params);
    auto got = call("exec", params);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ((*got)["exit_code"], 0);
    } else {
      EXPECT_EQ(outcome(got), std::make_pair(4, c.message));
      EXPECT_FALSE(fs::exists(root() / "nodes/lumbra-shell/executions" / (id + ".json")));
    }
  }

  // Signed arguments whose members are written in another order match; an
  // upper-case request id matches only its own spelling.
  const std::string upper = "ABCDEF01-0000-4000-8000-00000000000A";
  Json statement = nodes_testing::statement("lumbra-shell", "exec", args, upper, shell_testing::kBinding, now,
                                            shell_testing::kSession);
  std::string text = statement.dump();
  const std::string sorted = args.dump();
  const std::string reordered = R"({"timeout_seconds":5,"cwd":"/","command":"true"})";
  text.replace(text.find(sorted), sorted.size(), reordered);
  Json params = args;
  params["_lumbra"] = nodes_testing::envelope_for(text, nodes_testing::sign_ed25519(text));
  params["_zorvik"] = {{"request_id", "abcdef01-0000-4000-8000-00000000000a"}};
  EXPECT_EQ(outcome(call("exec", params)), std::make_pair(4, mismatch));
  params["_zorvik"] = {{"request_id", upper}};
  auto ran = call("exec", params);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(fs::exists(root() / "nodes/lumbra-shell/executions" / (upper + ".json")));
}

TEST_F(ShellDispatch, FollowingOperationsAreRefusedBeforeTheJournal) {
  const std::string job_id = request_id(77);
  struct Case {
    std::string op;
    Json args;
    std::string session;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"job_status",
       {{"job_id", job_id}},
       std::string(63, 'c'),
       "Managed jobs require signed OAuth client-family ownership."},
      {"tmux_tail", {{"session", "s"}}, "", "Managed jobs require signed OAuth client-family ownership."},
  };
  unsigned n = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string id = request_id(++n);
    Json params = signed_params(c.op, c.args, id, now_, [&](Json& s) { s["client_session"] = c.session; });
    EXPECT_EQ(outcome(call(c.op, params)), std::make_pair(4, c.message));
    EXPECT_FALSE(fs::exists(root() / "nodes/lumbra-shell/executions" / (id + ".json")));
  }
}

TEST_F(ShellDispatch, JournalRecordsAreOwnerOnlyAndOldOnesArePruned) {
  install_->tree().dir("root/nodes/lumbra-shell/executions", 0700);
  const fs::path dir = root() / "nodes/lumbra-shell/executions";
  const std::string old_id = request_id(1), recent_id = request_id(2);
  install_->write("nodes/lumbra-shell/executions/" + old_id + ".json", "{}");
  install_->write("nodes/lumbra-shell/executions/" + recent_id + ".json", "{}");
  install_->write("nodes/lumbra-shell/executions/notes.json", "{}");
  const std::uint64_t two_hours_ago = now_ - 7200;
  for (const auto& name : {old_id + ".json", std::string("notes.json")}) {
    utimbuf times{static_cast<time_t>(two_hours_ago), static_cast<time_t>(two_hours_ago)};
    ASSERT_EQ(::utime((dir / name).c_str(), &times), 0);
  }

  const std::string id = request_id(3);
  const Json params = signed_params("exec", {{"command", "printf out; printf err >&2"}, {"cwd", "/"}}, id, now_);
  auto ran = call("exec", params);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(*ran, Json::parse(R"({"exit_code":0,"stderr":"err","stdout":"out","timed_out":false,"truncated":false})"));

  struct stat st {};
  ASSERT_EQ(::stat((dir / (id + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, user_->uid);
  const Json record = Json::parse(zorvik::testing::read_all(dir / (id + ".json")));
  EXPECT_EQ(record, (Json{{"payload", params["_lumbra"]["payload"]}, {"result", *ran}, {"state", "completed"}}));

  EXPECT_FALSE(fs::exists(dir / (old_id + ".json")));
  EXPECT_TRUE(fs::exists(dir / (recent_id + ".json")));
  EXPECT_TRUE(fs::exists(dir / "notes.json"));
}

}  // namespace
}  // namespace lumbra_shell
