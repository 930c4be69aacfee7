// The faults every signing plug-in meets in its shared dispatch, with each
// plug-in's own answer: a bad signature, an expired authorization, another
// domain's statement, a request sent again, a request id that holds another
// request, a journal record already claimed, and a worker that cannot start.
// Each plug-in runs in a child of this test as the unprivileged test user,
// over a real install root; journal records are planted byte for byte as the
// plug-ins have always written them, so records already on disk stay
// readable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>

#include "agents_fixture.hpp"
#include "common/digest.hpp"
#include "lumbra_agents/invoke.hpp"
#include "lumbra_share/invoke.hpp"
#include "lumbra_shell/dispatch.hpp"
#include "share_fixture.hpp"
#include "shell_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using zorvik::Json;

// In the child (see main): one request a line in, one answer a line out.
int dispatch_lines() {
  for (std::string line; std::getline(std::cin, line);) {
    const Json c = Json::parse(line);
    const std::string plugin = c["plugin"], op = c["op"], request = c["request"];
    const fs::path root = c["root"].get<std::string>(), home = c["home"].get<std::string>();
    const std::uint64_t now = c["now"];
    const auto key = nodes_testing::execution_key_text();
    std::expected<Json, execution_auth::Refusal> r;
    if (plugin == "agents") {
      r = lumbra_agents::invoke(root, home, op, request, now, key);
    } else if (plugin == "share") {
      r = lumbra_share::invoke(root, home, op, request, now, key);
    } else {
      r = lumbra_shell::invoke(root, op, request, now, key);
    }
    std::cout << (r ? Json{{"code", 0}, {"message", r->dump()}}
                    : Json{{"code", r.error().code}, {"message", r.error().message}})
                     .dump()
              << "\n";
  }
  return 0;
}

// One signing plug-in over its own install root.
struct Plugin {
  std::string name;    // as the child knows it
  std::string domain;  // its statements' domain
  fs::path root, home;
  std::string journal;  // the journal folder under the root
  bool digest_key;      // records name the payload's digest, not the payload
  // An op that completes and is journaled, with its arguments.
  std::string op;
  Json arguments;
  // An op that starts a worker, with its arguments, once `break_worker`
  // made the worker unstartable.
  std::string worker_op;
  Json worker_arguments;
  std::function<void()> break_worker;
  std::function<void()> give;  // hands the tree to the test user
  std::shared_ptr<void> keep;  // the tree
};

Plugin agents(const nodes_testing::TestUser& user) {
  auto layout = std::make_shared<agents_testing::Layout>();
  layout->ready();
  return {"agents",
          "lumbra-agents",
          layout->root(),
          layout->home(),
          "nodes/lumbra-agents/executions",
          false,
          "list_agents",
          Json::object(),
          "start_task",
          {{"agent", "codex"}, {"prompt", "p"}, {"cwd", layout->work().string()}},
          [layout] {
            const auto bad = layout->tree.file("bin/not-a-program", "not a program\n", 0755);
            layout->write_runtime({{"schema", 1}, {"binding_id", agents_testing::kBinding}, {"worker_path", bad}});
          },
          [layout, user] { layout->tree.give(user); },
          layout};
}

Plugin share(const nodes_testing::TestUser& user) {
  auto layout = std::make_shared<share_testing::Layout>();
  layout->ready();
  layout->script("prepare complete");
  return {"share",
          "lumbra-share",
          layout->root(),
          layout->home(),
          "nodes/lumbra-share/executions",
          true,
          "send",
          share_testing::transfer_args(share_testing::uuid(900), layout->work() / "report.txt"),
          "send",
          share_testing::transfer_args(share_testing::uuid(901), layout->work() / "report.txt"),
          [layout] {
            const auto bad = layout->tree.file("bin/not-a-program", "not a program\n", 0755);
            layout->write_runtime(
                {{"schema", 1}, {"binding_id", share_testing::kBinding}, {"worker_path", bad}, {"croc_path", bad}});
          },
          [layout, user] { layout->tree.give(user); },
          layout};
}

Plugin shell(const nodes_testing::TestUser& user) {
  auto install = std::make_shared<shell_testing::Install>(user);
  return {"shell",
          "lumbra-shell",
          install->root(),
          install->root(),
          "nodes/lumbra-shell/executions",
          false,
          "exec",
          {{"command", "echo journaled"}},
          "job_start",
          {{"command", "true"}},
          [install] {
            const auto bad = install->write("bin/not-a-program", "not a program\n", 0755);
            install->write("config/lumbra-shell-runtime.json",
                           Json{{"schema", 1}, {"binding_id", shell_testing::kBinding}, {"worker_path", bad}}.dump());
          },
          [] {},
          install};
}

// Each plug-in's answers, in the order of the faults below.
struct Answers {
  std::string plugin;
  std::vector<std::pair<int, std::string>> faults;
};

const std::string kMismatch = "Execution authorization expired or does not match this request/device.";

class SignedFaults : public ::testing::TestWithParam<Answers> {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    const std::string& name = GetParam().plugin;
    plugin_ = name == "agents" ? agents(*user_) : name == "share" ? share(*user_) : shell(*user_);
  }

  std::uint64_t now() const { return agents_testing::now_secs(); }

  Json statement(const std::string& op, const Json& arguments, const std::string& id, std::uint64_t issued) const {
    return nodes_testing::statement(plugin_.domain, op, arguments, id, "bind-1", issued, std::string(64, 'a'));
  }

  // A request for `op` with `arguments` under `id`, carrying `envelope`.
  static Json request(const Json& arguments, const std::string& id, const Json& envelope) {
    Json r = arguments;
    r["_zorvik"] = {{"request_id", id}};
    r["_lumbra"] = envelope;
    return r;
  }

  // What a record names its request by.
  std::string identity(const Json& request) const {
    const std::string payload = request["_lumbra"]["payload"];
    return plugin_.digest_key ? zorvik::sha256_hex(payload) : payload;
  }

  // Plants the journal record of `id` as the plug-in writes it.
  void plant(const std::string& id, const std::string& text) const {
    const fs::path folder = plugin_.root / plugin_.journal;
    for (fs::path level = folder; level != plugin_.root; level = level.parent_path()) {
      fs::create_directories(level);
      fs::permissions(level, fs::perms(0700));
    }
    const fs::path record = folder / (id + ".json");
    std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(record, fs::perms(0600));
    for (fs::path level = record; level != plugin_.root; level = level.parent_path())
      if (::lchown(level.c_str(), user_->uid, user_->gid) != 0) throw std::runtime_error("lchown " + level.string());
  }

  std::vector<Json> run(const std::vector<std::pair<std::string, Json>>& requests) const {
    plugin_.give();
    std::vector<Json> lines;
    for (const auto& [op, r] : requests)
      lines.push_back({{"plugin", plugin_.name},
                       {"root", plugin_.root.string()},
                       {"home", plugin_.home.string()},
                       {"op", op},
                       {"request", r.dump()},
                       {"now", now()}});
    return nodes_testing::run_self_dispatch(*user_, lines);
  }

  std::optional<nodes_testing::TestUser> user_;
  Plugin plugin_;
};

TEST_P(SignedFaults, EachPluginsOwnAnswer) {
  const auto& p = plugin_;
  const std::string op = p.op;
  const Json& args = p.arguments;
  auto id = [](unsigned n) { return agents_testing::uuid(n); };
  auto signed_for = [&](const std::string& request_id, std::uint64_t issued) {
    return request(args, request_id, nodes_testing::signed_envelope(statement(op, args, request_id, issued)));
  };

  // A bad signature: the statement's, of other bytes.
  const std::string text = statement(op, args, id(1), now()).dump();
  const Json bad_signature =
      request(args, id(1), nodes_testing::envelope_for(text, nodes_testing::sign_ed25519(text + " ")));
  const Json expired = signed_for(id(2), now() - 120);
  Json foreign = statement(op, args, id(3), now());
  foreign["domain"] = "lumbra-files";
  const Json wrong_domain = request(args, id(3), nodes_testing::signed_envelope(foreign));
  // The same id with another payload (issued a second earlier). One reading
  // of the clock: two could straddle a second and sign the same statement.
  const std::uint64_t issued = now();
  const Json first = signed_for(id(4), issued);
  const Json reused = signed_for(id(4), issued - 1);
  // A record left "running", and one completed, as they have always been
  // written.
  const Json claimed = signed_for(id(5), now());
  const Json key_of = p.digest_key ? Json("payload_sha256") : Json("payload");
  plant(id(5), Json{{key_of.get<std::string>(), identity(claimed)}, {"state", "running"}}.dump());
  const Json replayed = signed_for(id(6), now());
  plant(id(6),
        Json{{key_of.get<std::string>(), identity(replayed)}, {"result", {{"recorded", true}}}, {"state", "completed"}}
            .dump());

  const auto answers = run({{op, bad_signature},
                            {op, expired},
                            {op, wrong_domain},
                            {op, first},
                            {op, first},
                            {op, reused},
                            {op, claimed},
                            {op, replayed}});
  ASSERT_EQ(answers.size(), 8u);
  const auto& want = GetParam().faults;
  auto expect = [&](const Json& answer, std::size_t w, const char* fault) {
    SCOPED_TRACE(fault);
    EXPECT_EQ(answer["code"], want[w].first);
    EXPECT_EQ(answer["message"], want[w].second);
  };
  expect(answers[0], 0, "bad signature");
  expect(answers[1], 1, "expired authorization");
  expect(answers[2], 2, "wrong domain");
  ASSERT_EQ(answers[3]["code"], 0) << answers[3];
  EXPECT_EQ(answers[4], answers[3]) << "a request sent again is answered from its record";
  expect(answers[5], 3, "request id of another request");
  expect(answers[6], 4, "journal record claimed before");
  EXPECT_EQ(answers[7], (Json{{"code", 0}, {"message", R"({"recorded":true})"}})) << "a completed record replays";

  // The records the plug-in wrote itself keep the format it always had.
  const auto stored = zorvik::parse_json_strict(zorvik::testing::read_all(p.root / p.journal / (id(4) + ".json")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value(key_of.get<std::string>(), ""), identity(first));
  EXPECT_EQ(stored->value("state", ""), "completed");
  EXPECT_EQ(stored->value("result", Json()).dump(), answers[3]["message"]);
  EXPECT_EQ(stored->size(), 3u);

  // A worker that cannot start, after the request was journaled.
  p.break_worker();
  const std::string worker_id = id(7);
  const Json worker_request =
      request(p.worker_arguments, worker_id,
              nodes_testing::signed_envelope(statement(p.worker_op, p.worker_arguments, worker_id, now())));
  const auto failed = run({{p.worker_op, worker_request}, {p.worker_op, worker_request}});
  ASSERT_EQ(failed.size(), 2u);
  expect(failed[0], 5, "worker start failure");
  expect(failed[1], 4, "the same request again: its record stayed running");
}

void PrintTo(const Answers& answers, std::ostream* os) {
  *os << answers.plugin;
}

const std::string kRejected = "Execution signature rejected.";

// The texts differ between the plug-ins only where their journals always
// spoke differently; the authorization's texts are shared.
INSTANTIATE_TEST_SUITE_P(
    Plugins, SignedFaults,
    ::testing::Values(
        Answers{"agents",
                {{4, kRejected},
                 {4, kMismatch},
                 {4, kMismatch},
                 {4, "Request ID was already used for another execution."},
                 {8, "OUTCOME_UNKNOWN: this request was already started. It was not repeated."},
                 {8, "OUTCOME_UNKNOWN: the reserved task could not be launched. Read it; do not repeat the start."}}},
        Answers{"share",
                {{4, kRejected},
                 {4, kMismatch},
                 {4, kMismatch},
                 {4, "Request ID was already used for another call."},
                 {8, "OUTCOME_UNKNOWN: this request was already started. It was not repeated."},
                 {8, "OUTCOME_UNKNOWN: the reserved share could not be launched. Read it; do not start it again."}}},
        Answers{
            "shell",
            {{4, kRejected},
             {4, kMismatch},
             {4, kMismatch},
             {4, "Request ID was already used for another execution."},
             {8, "OUTCOME_UNKNOWN: this execution was already started. It was not repeated."},
             {8, "OUTCOME_UNKNOWN: reserved job could not be launched. Inspect its job ID; do not repeat launch."}}}),
    [](const auto& param_info) { return param_info.param.plugin; });

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--dispatch") return dispatch_lines();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
