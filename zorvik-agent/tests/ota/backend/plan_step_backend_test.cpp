// The live step backend over real parts: artefacts signed by a key the test
// makes and seeds as the trust set, served by a loopback HTTPS server under
// grants put into a real UrlGrantRegistry, fetched by the real downloader
// into a real state.db, and run as real processes. Also the host reboot
// through the shutdown stand-in and the code-signing recheck of a stored
// manifest.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "ota/backend/live_step_backend.hpp"
#include "ota/download/download.hpp"
#include "ota/download/url_grants.hpp"
#include "ota/executor/plan_executor_fixture.hpp"
#include "ota/state/state_store.hpp"
#include "platform/linux/host_tools.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/https_server.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::ota::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manifest::ArtifactBlock;
using manifest::Step;
using zorvik::testing::eventually;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::must;

// The engine's URL client as far as the backend sees it: every request
// waits on the grant registry; the calls are remembered.
class GrantUrlClient final : public place_file::ArtifactUrlClient {
 public:
  explicit GrantUrlClient(std::shared_ptr<download::url_grants::UrlGrantRegistry> grants)
      : grants_(std::move(grants)) {}

  zorvik::Result<std::string> request_artifact_url(std::string_view deployment_id, std::string_view artifact_id,
                                                   std::string_view step_id, std::uint32_t attempt) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(deployment_id) + " " + std::string(artifact_id) + " " + std::string(step_id) + " " +
                       std::to_string(attempt));
    }
    auto url = grants_->wait_for(deployment_id, artifact_id, 5s);
    if (!url) return zorvik::fail("no URL grant for " + std::string(artifact_id));
    return *url;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::shared_ptr<download::url_grants::UrlGrantRegistry> grants_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Node registration as placement hands over to it: counts the calls and
// answers with a path under the node folder.
class RecordingRegistrar final : public place_file::PlacedNodeRegistrar {
 public:
  int calls = 0;
  zorvik::Result<fs::path> register_placed_node_at_dll_default(
      const fs::path&, const fs::path&, std::string_view file_name, const fs::path& node_dir, std::string_view,
      const std::vector<zorvik_agent::trust::signing::ArtifactSignature>&, const place_file::NodeVerificationContext&,
      std::string_view, std::string_view) override {
    ++calls;
    return node_dir / "example" / std::string(file_name);
  }
};

class StepBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(root_dir_.path());
    env_.set("ZORVIK_ROOT", root_.string()).unset("ZORVIK_DATA_DIR");
    store_ = must(state::OtaStateStore::open(db_dir_.path() / "state.db"));
    signer_.emplace(must(zorvik::testing::TestSigner::generate()));
    testing::seed_platform_trust(*store_, *signer_);

    server_ = must(zorvik::testing::HttpsServer::start());
    download::HttpsDownloaderOptions options;
    options.ca_file = server_->ca_cert_path().string();
    downloader_ = must(download::HttpsDownloader::create(options));
    grants_ = std::make_shared<download::url_grants::UrlGrantRegistry>();
    urls_ = std::make_shared<GrantUrlClient>(grants_);
  }

  LiveStepBackendFields fields() const {
    LiveStepBackendFields f;
    f.root_dir = root_;
    f.system_modules_dir = root_ / "agent";
    f.staging_dir = root_ / "staging";
    f.device_id = "dev-1";
    f.downloader = downloader_;
    f.process_runner = std::make_shared<process::CommandProcessRunner>();
    f.url_client = urls_;
    f.store = store_;
    return f;
  }
  LiveStepBackend backend() const { return LiveStepBackend(fields()); }

  // Serves `content` as artefact `id` and grants its URL to dep-1; the block
  // is signed by `signer` (the trusted key unless another is given).
  ArtifactBlock artifact(const std::string& id, const std::string& content,
                         const zorvik::testing::TestSigner* signer = nullptr) {
    server_->handle("GET", "/a/" + id, [content](const HttpRequest&) {
      return HttpResponse{.status = 200, .body = content, .content_type = "application/octet-stream"};
    });
    grants_->grant_with_expiry("dep-1", id, server_->url("/a/" + id), std::nullopt);
    return testing::signed_block(signer ? *signer : *signer_, content, id, id + ".bin");
  }

  std::size_t gets() const { return server_->requests().size(); }
  fs::path marker() const { return root_ / "ran"; }

  // A run_process step that touches the marker file when it runs.
  static Step process_step(std::optional<ArtifactBlock> a, std::string interpreter = "sh") {
    Step s;
    s.step_id = "step-p";
    s.primitive = "run_process";
    s.artifact = std::move(a);
    s.params.interpreter = std::move(interpreter);
    s.timeout_secs = 30;
    return s;
  }

  zorvik::testing::TempDir root_dir_, db_dir_;
  fs::path root_;
  zorvik::testing::ScopedEnv env_;
  std::shared_ptr<state::OtaStateStore> store_;
  std::optional<zorvik::testing::TestSigner> signer_;
  std::unique_ptr<zorvik::testing::HttpsServer> server_;
  std::shared_ptr<download::HttpsDownloader> downloader_;
  std::shared_ptr<download::url_grants::UrlGrantRegistry> grants_;
  std::shared_ptr<GrantUrlClient> urls_;
};

constexpr const char* kReportScript =
    "touch \"$MARK\"\n"
    "echo \"args:$*\"\n"
    "echo \"env:$ZV_A/$ZV_B\"\n"
    "echo \"dir:$(dirname \"$0\")\"\n"
    "exit 5\n";

// The script with a comment naming `tag`, so that each is its own artefact.
std::string script(const std::string& tag) {
  return std::string(kReportScript) + "# " + tag + "\n";
}

TEST_F(StepBackendTest, ProcessStepRunsTheVerifiedArtefact) {
  Step s = process_step(artifact("script", kReportScript));
  s.params.program = "/bin/false";  // the artefact wins over a program
  s.params.args = {"x", "y z"};
  s.params.env = {{"ZV_B", "2"}, {"ZV_A", "1"}, {"MARK", marker().string()}};
  auto out = backend().run_step("dep-1", s, 2);
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 5);
  EXPECT_EQ(out->stdout_text, "args:x y z\nenv:1/2\ndir:" + (root_ / "staging").string() + "\n");
  EXPECT_EQ(urls_->calls(), (std::vector<std::string>{"dep-1 script step-p 2"}));
  EXPECT_EQ(gets(), 1u);

  // A step naming no interpreter starts the artefact itself.
  Step direct_start = process_step(artifact("direct", "#!/bin/sh\n" + script("direct")), "exec");
  direct_start.params.interpreter.reset();
  direct_start.params.env = {{"MARK", marker().string()}};
  auto started = backend().run_step("dep-1", direct_start, 1);
  ASSERT_TRUE(started) << started.error().render();
  EXPECT_EQ(started->exit_code, 5);

  // Without an artefact the program runs as given, nothing is fetched; a
  // zero limit is one second, not none.
  Step plain;
  plain.step_id = "step-q";
  plain.primitive = "run_process";
  plain.params.program = "/bin/sh";
  plain.params.args = {"-c", "echo \"$ZV_A\"; exit 3"};
  plain.params.env = {{"ZV_A", "plain"}};
  plain.timeout_secs = 0;
  auto direct = backend().run_step("dep-1", plain, 1);
  ASSERT_TRUE(direct) << direct.error().render();
  EXPECT_EQ(direct->exit_code, 3);
  EXPECT_FALSE(direct->timed_out);
  EXPECT_EQ(direct->stdout_text, "plain\n");
  EXPECT_EQ(urls_->calls().size(), 2u);
}

TEST_F(StepBackendTest, ProcessStepRefusalsRunNothing) {
  auto stranger = must(zorvik::testing::TestSigner::generate());
  struct Case {
    std::string name;
    std::function<Step()> step;
    std::string error;  // the rendered error contains it
    bool fetched;       // the artefact was downloaded before the refusal
  };
  const std::vector<Case> cases = {
      {"insecure url",
       [&] {
         Step s = process_step(artifact("plain-http", script("plain-http")));
         grants_->grant_with_expiry("dep-1", "plain-http", "http://127.0.0.1:9/a/plain-http", std::nullopt);
         return s;
       },
       "insecure http:// URL not allowed (set allow_insecure_http to enable)", false},
      {"untrusted signer", [&] { return process_step(artifact("stranger", script("stranger"), &stranger)); }, "", true},
      {"stale trust at use",
       [&] {
         EXPECT_TRUE(store_->trust()->set_remote_trust_list_version(1));
         return process_step(artifact("stale", script("stale")));
       },
       "trust is stale; synchronize before artifact use", true},
      {"interpreter", [&] { return process_step(artifact("zsh", script("zsh")), "zsh"); },
       "unsupported interpreter: zsh", true},
      {"nothing to run", [&] { return process_step(std::nullopt); }, "run_process step missing artifact and program",
       false},
      {"primitive case",
       [&] {
         Step s = process_step(artifact("case", script("case")));
         s.primitive = "Run_Process";
         return s;
       },
       "unsupported primitive: Run_Process", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    Step s = c.step();
    s.params.env = {{"MARK", marker().string()}};
    auto out = backend().run_step("dep-1", s, 1);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().render().find(c.error), std::string::npos) << out.error().render();
    EXPECT_EQ(gets(), c.fetched ? 1u : 0u);
    EXPECT_FALSE(fs::exists(marker()));
    ASSERT_TRUE(store_->trust()->set_remote_trust_list_version(0));
  }
}

TEST_F(StepBackendTest, WatchedStepReportsAwaitingInputThroughItsSocket) {
  auto reporter = std::make_shared<executor::testing::RecordingReporter>();
  const executor::PlanReportTarget target{
      .deployment_id = "dep-1", .component_id = "c1", .step_id = "step-w", .version = "rel-1", .attempt = 4};
  Step s;
  s.step_id = "step-w";
  s.primitive = "run_process";
  s.timeout_secs = 60;
  s.stall = manifest::StallConfig{.timeout_secs = -5};
  s.params.program = "/bin/sh";
  s.params.args = {"-c",
                   "echo \"socket:$VANTREL_STEP_STATUS\"\n"
                   "exec perl -MIO::Socket::UNIX -e '"
                   "my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $ENV{VANTREL_STEP_STATUS}) "
                   "or die \"connect: $!\"; "
                   "print $s qq({\"type\":\"awaiting_input\"}\\n); $s->flush; "
                   "select(undef, undef, undef, 0.01) until -e $ENV{RELEASE};'"};
  s.params.env = {{"RELEASE", (root_ / "release").string()}};
  auto sink = std::make_shared<ExecutorStatusSink>(target, reporter);
  auto capture = std::make_shared<process::StepLogCapture>();
  auto b = std::make_shared<LiveStepBackend>(fields());
  auto run = std::async(std::launch::async,
                        [b, target, s, sink, capture] { return b->run_step_watched(target, s, sink, capture); });
  sink.reset();  // the run holds the only reference now

  EXPECT_TRUE(eventually([&] { return reporter->lines.size() == 1; }));
  std::ofstream(root_ / "release").put('x');
  auto out = run.get();
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  EXPECT_EQ(reporter->lines, (std::vector<std::string>{"step step-w awaiting-input -"}));
  EXPECT_EQ(out->stdout_text, "socket:" + stall::status_socket_path(root_ / "staging", "step-w", 4).string() + "\n");
  EXPECT_FALSE(capture->is_empty());
}

TEST_F(StepBackendTest, StagingFetchesEveryArtefactForTheDeployment) {
  Step s = process_step(artifact("a", "first"));
  s.artifacts = std::vector<ArtifactBlock>{artifact("b", "second")};
  s.module =
      manifest::ModuleBlock{.name = "m", .version = 1, .abi = 1, .system = false, .artifact = artifact("m", "third")};
  ASSERT_EQ(step_artifacts(s).size(), 3u);
  ASSERT_TRUE(backend().stage_step("dep-1", s, 3));
  EXPECT_EQ(urls_->calls(), (std::vector<std::string>{"dep-1 a step-p 3", "dep-1 b step-p 3", "dep-1 m step-p 3"}));
  for (const auto& a : step_artifacts(s)) {
    const std::string& hex = a.get().sha256;
    EXPECT_TRUE(fs::exists(root_ / "ota/staging" / hex)) << hex;
    EXPECT_TRUE(must(store_->is_staged_digest_gc_protected(hex))) << hex;
  }

  // The first failure ends it; what was staged stays.
  auto stranger = must(zorvik::testing::TestSigner::generate());
  Step bad = process_step(artifact("c", "fourth"));
  bad.artifacts = std::vector<ArtifactBlock>{artifact("d", "fifth", &stranger), artifact("e", "sixth")};
  ASSERT_FALSE(backend().stage_step("dep-1", bad, 1));
  EXPECT_TRUE(fs::exists(root_ / "ota/staging" / bad.artifact->sha256));
  EXPECT_EQ(urls_->calls().back(), "dep-1 d step-p 1");

  // Nothing to stage: the store is never touched (this backend has none).
  auto bare = fields();
  bare.store = nullptr;
  EXPECT_TRUE(LiveStepBackend(bare).stage_step("dep-1", process_step(std::nullopt), 1));
}

TEST_F(StepBackendTest, ProcessRollbacks) {
  for (const char* primitive : {"run_process", "place_file", "node_invoke"}) {
    Step s = process_step(std::nullopt);
    s.primitive = primitive;
    auto out = backend().run_rollback("dep-1", s, manifest::Rollback{});
    ASSERT_FALSE(out) << primitive;
    EXPECT_EQ(out.error().render(), "rollback missing artifact");
  }

  Step s = process_step(std::nullopt);
  s.params.env = {{"ZV_A", "from-step"}, {"ZV_B", "b"}, {"MARK", marker().string()}};
  s.timeout_secs = 0;
  manifest::Rollback rollback{.artifact = artifact("undo", kReportScript),
                              .params = {.interpreter = "sh", .args = {"back"}}};
  auto out = backend().run_rollback("dep-1", s, rollback);
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 5);
  EXPECT_EQ(out->stdout_text, "args:back\nenv:from-step/b\ndir:" + (root_ / "staging").string() + "\n");
  EXPECT_EQ(urls_->calls(), (std::vector<std::string>{"dep-1 undo step-p 0"}));

  // Checked again before it runs: stale trust refuses it.
  fs::remove(marker());
  ASSERT_TRUE(store_->trust()->set_remote_trust_list_version(1));
  auto stale = backend().run_rollback("dep-1", s, rollback);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().render(), "trust is stale; synchronize before artifact use");
  EXPECT_FALSE(fs::exists(marker()));
}

// A system module beside the agent that logs each state it runs to
// <root>/module.log; its step.
Step tester_module_step(const fs::path& root) {
  const fs::path module = root / "agent/modules/tester";
  fs::create_directories(module.parent_path());
  EXPECT_TRUE(zorvik::write_file_atomic(module,
                                        "#!/bin/sh\necho \"$1 $2\" >> '" + (root / "module.log").string() +
                                            "'\nif [ \"$1\" = Supports ]; then echo abi=1; echo rollback=true; fi\n",
                                        0755));
  Step s;
  s.step_id = "step-m";
  s.primitive = "update_module";
  s.timeout_secs = 30;
  s.module = manifest::ModuleBlock{.name = "tester", .version = 1, .abi = 1, .system = true, .artifact = std::nullopt};
  return s;
}

TEST_F(StepBackendTest, UpdateModuleStepsGoToTheModuleRunner) {
  const Step s = tester_module_step(root_);
  const fs::path workdir = root_ / "ota/dep-1/step-m";
  const executor::PlanReportTarget target{
      .deployment_id = "dep-1", .component_id = "c1", .step_id = "step-m", .version = "rel-1", .attempt = 2};
  auto out = backend().run_step_watched(target, s, nullptr, std::make_shared<process::StepLogCapture>());
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  const std::string text = zorvik::read_file(root_ / "module.log").value_or("");
  for (const char* state : {"Supports", "Install", "Cleanup"})
    EXPECT_NE(text.find(std::string(state) + " " + workdir.string() + "\n"), std::string::npos) << text;
}

TEST_F(StepBackendTest, UpdateModuleRollbackHonoursCachedCapabilities) {
  const Step s = tester_module_step(root_);
  const fs::path log = root_ / "module.log";
  const fs::path workdir = root_ / "ota/dep-1/step-m";
  fs::create_directories(workdir);

  ASSERT_TRUE(zorvik::write_file_atomic(workdir / "caps", R"({"abi":1,"rollback":false,"verify":false})"));
  auto skipped = backend().run_rollback("dep-1", s, manifest::Rollback{});
  ASSERT_TRUE(skipped) << skipped.error().render();
  EXPECT_EQ(skipped->exit_code, 0);
  EXPECT_EQ(skipped->stdout_text, "");
  EXPECT_EQ(skipped->stderr_text, "");
  EXPECT_FALSE(skipped->timed_out);
  EXPECT_FALSE(fs::exists(log));

  fs::remove(workdir / "caps");
  auto ran = backend().run_rollback("dep-1", s, manifest::Rollback{});
  ASSERT_TRUE(ran) << ran.error().render();
  EXPECT_EQ(ran->exit_code, 0);
  const std::string text = zorvik::read_file(log).value_or("");
  EXPECT_EQ(text.rfind("Rollback " + workdir.string() + "\n", 0), 0u) << text;
  EXPECT_NE(text.find("Cleanup " + workdir.string() + "\n"), std::string::npos) << text;

  Step no_block = s;
  no_block.module.reset();
  auto refused = backend().run_rollback("dep-1", no_block, manifest::Rollback{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "update_module rollback missing module block");
}

TEST_F(StepBackendTest, PlaceFileStepsStageUnderTheDeployment) {
  Step s;
  s.step_id = "step-f";
  s.primitive = "place_file";
  s.artifact = artifact("tool", "payload");
  s.place_file = manifest::PlaceFileBlock{};
  auto out = backend().run_step("dep-1", s, 1);
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 0);
  const fs::path placed = root_ / "ota/dep-1/tool.bin";
  EXPECT_EQ(zorvik::read_file(placed).value_or(""), "payload");
  EXPECT_EQ(out->stdout_text.rfind("placed tool.bin -> " + placed.string() + " (7 bytes, sha256=", 0), 0u)
      << out->stdout_text;

  // A plug-in goes to node registration; without a dispatcher there is no
  // catalogue to publish again, and the step still succeeds.
  auto registrar = std::make_shared<RecordingRegistrar>();
  auto with_nodes = fields();
  with_nodes.node_registrar = registrar;
  Step node = s;
  node.place_file->register_node = true;
  auto registered = LiveStepBackend(with_nodes).run_step("dep-1", node, 2);
  ASSERT_TRUE(registered) << registered.error().render();
  EXPECT_EQ(registrar->calls, 1);
  EXPECT_NE(registered->stdout_text.find("registered node version 0\n"), std::string::npos) << registered->stdout_text;

  // A deployment id that is not one plain name never becomes a folder.
  for (const char* id : {"../dep-1", "a/b", "..", ""}) {
    auto refused = backend().run_step(id, s, 1);
    ASSERT_FALSE(refused) << id;
  }
  EXPECT_EQ(urls_->calls().size(), 2u);
  EXPECT_FALSE(fs::exists(root_ / "ota/a"));
}

TEST(OsRebooter, ReachesTheShutdownStandInOnly) {
  zorvik::testing::TempDir state;
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_STANDIN_STATE_DIR", state.path().string());
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("shutdown").parent_path());
  ASSERT_TRUE(OsRebooter().reboot());
  EXPECT_TRUE(
      eventually([&] { return zorvik::read_file(state / "requests.log").value_or("") == "shutdown -r now\n"; }));

  zorvik::testing::TempDir empty;
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(empty.path());
  auto missing = OsRebooter().reboot();
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render().rfind("spawn reboot: start " + (empty / "shutdown").string() + ": ", 0), 0u)
      << missing.error().render();
}

TEST(CodesignRecheck, FailsTheSessionOnlyForAVerdict) {
  struct Case {
    zorvik::Error error;
    bool engine_answer;
    std::optional<std::string> call;  // what the engine is told, if anything
    bool expected;
  };
  const zorvik::Error verdict =
      zorvik_agent::trust::codesign::CodesignError{zorvik_agent::trust::codesign::Code::SignerRevoked, std::nullopt,
                                                   "key k1 revoked"}
          .to_error();
  const std::vector<Case> cases = {
      {zorvik::Error("manifest unreadable"), true, std::nullopt, false},
      {verdict, true, "dep-1 SIGNER_REVOKED SIGNER_REVOKED: key k1 revoked", true},
      {verdict.context("verify stored manifest"), true, "dep-1 SIGNER_REVOKED verify stored manifest", true},
      {verdict, false, "dep-1 SIGNER_REVOKED SIGNER_REVOKED: key k1 revoked", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> told;
    const bool answer = fail_codesign_manifest_recheck(
        "dep-1", c.error, [&](std::string_view id, zorvik_agent::trust::codesign::Code code, std::string_view message) {
          told = std::string(id) + " " + std::string(zorvik_agent::trust::codesign::as_str(code)) + " " +
                 std::string(message);
          return c.engine_answer;
        });
    EXPECT_EQ(answer, c.expected) << c.error.render();
    EXPECT_EQ(told, c.call) << c.error.render();
  }
}

}  // namespace
}  // namespace zorvik_agent::ota::backend
