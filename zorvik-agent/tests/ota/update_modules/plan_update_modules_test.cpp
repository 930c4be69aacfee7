// Update-module steps end to end: modules are shell scripts served by a
// loopback HTTPS server under grants put into the real grant registry,
// fetched by the real downloader into a real state.db, verified against a
// seeded trust set, cached under the root and run through the real process
// runner.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "managed_config/permits.hpp"
#include "ota/download/download.hpp"
#include "ota/download/url_grants.hpp"
#include "ota/place_file/place_file.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/state/state_store.hpp"
#include "ota/update_modules/module_runner.hpp"
#include "support/codesign_fixture.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"
#include "testing/test_signer.hpp"

namespace zorvik_agent::ota::update_modules {
namespace {

namespace fs = std::filesystem;
using manifest::ArtifactBlock;
using manifest::ModuleBlock;
using manifest::Step;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik_agent::trust::signing::ArtifactSignature;

constexpr const char* kDeployment = "dep-1";

using zorvik::testing::read_all;

void write_file(const fs::path& p, const std::string& content,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, perms);
}

// The engine's side of artefact URLs: every request waits on the grant
// registry, which the test fills as the cloud would.
class GrantUrlClient final : public place_file::ArtifactUrlClient {
 public:
  explicit GrantUrlClient(download::url_grants::UrlGrantRegistry& registry) : registry_(registry) {}
  zorvik::Result<std::string> request_artifact_url(std::string_view deployment_id, std::string_view artifact_id,
                                                   std::string_view, std::uint32_t) override {
    ++requests;
    auto url = registry_.wait_for(deployment_id, artifact_id, std::chrono::seconds(2));
    if (!url) return zorvik::fail("no URL granted for " + std::string(artifact_id));
    return *url;
  }
  std::atomic<int> requests{0};

 private:
  download::url_grants::UrlGrantRegistry& registry_;
};

// What a test module does in each state. Every state it runs is appended to
// the log; Install copies what it found in the work folder to `out`.
struct ModuleScript {
  std::string supports = "abi=1\nrollback=YES\nverify=no";
  int supports_exit = 0;
  int install_exit = 0;
  std::string install_extra;  // shell run at the end of Install
};

class UpdateModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(root_dir_.path());
    out_ = fs::canonical(out_dir_.path());
    system_dir_ = out_ / "agent-bin";
    staging_ = out_ / "staging";
    env_.unset("OTA_MODULE_CACHE_MAX");

    auto s = state::OtaStateStore::open(db_dir_.path() / "state.db");
    ASSERT_TRUE(s) << s.error().render();
    store_ = *s;
    auto signer = zorvik::testing::TestSigner::generate();
    ASSERT_TRUE(signer) << signer.error().render();
    signer_.emplace(std::move(*signer));
    testing::seed_platform_trust(*store_, *signer_);

    auto server = zorvik::testing::HttpsServer::start();
    ASSERT_TRUE(server) << server.error().render();
    server_ = std::move(*server);
    download::HttpsDownloaderOptions options;
    options.ca_file = server_->ca_cert_path().string();
    auto downloader = download::HttpsDownloader::create(options);
    ASSERT_TRUE(downloader) << downloader.error().render();
    downloader_ = *downloader;
    urls_ = std::make_shared<GrantUrlClient>(grants_);
  }

  std::string script(const ModuleScript& m) const {
    const std::string log = (out_ / "states").string();
    return "#!/bin/sh\n"
           "echo \"$1\" >> '" +
           log +
           "'\n"
           "case \"$1\" in\n"
           "Supports) printf '%s\\n' '" +
           m.supports + "'; echo 'supports said no' >&2; exit " + std::to_string(m.supports_exit) +
           ";;\n"
           "Install) for f in args meta caps; do cp \"$2/$f\" '" +
           out_.string() +
           "/'\"$f\"; done\n"
           "  ls \"$2/artifacts\" > '" +
           out_.string() +
           "/artifacts'\n"
           "  ls -A \"$2/tmp\" > '" +
           out_.string() +
           "/tmp-at-install'\n"
           "  touch \"$2/tmp/scratch\"\n"
           "  " +
           m.install_extra +
           "\n"
           "  echo 'PROGRESS 20'; echo ' PROGRESS 70 '; echo 'PROGRESS 40'; echo 'PROGRESS x'\n"
           "  exit " +
           std::to_string(m.install_exit) +
           ";;\n"
           "esac\n"
           "exit 0\n";
  }

  // Serves `content` as the artefact `artifact_id` of `deployment` and
  // grants its URL; gives the signed block.
  ArtifactBlock serve(const std::string& artifact_id, const std::string& file_name, const std::string& content,
                      const std::string& deployment = kDeployment) {
    const std::string path = "/artifacts/" + artifact_id;
    server_->handle("GET", path, [content](const HttpRequest&) {
      return HttpResponse{.status = 200, .body = content, .content_type = "application/octet-stream"};
    });
    grants_.grant_with_expiry(deployment, artifact_id, server_->url(path), std::nullopt);
    return testing::signed_block(*signer_, content, artifact_id, file_name);
  }

  Step module_step(const std::string& name, std::int32_t version, std::optional<ArtifactBlock> block,
                   std::int32_t abi = 1) const {
    Step s;
    s.step_id = "step-1";
    s.role = "install";
    s.primitive = "update_module";
    s.timeout_secs = 30;
    s.module = ModuleBlock{.name = name, .version = version, .abi = abi, .system = false, .artifact = block};
    return s;
  }

  // A step whose module is served and granted for `deployment`.
  Step served_module(const std::string& name, std::int32_t version, const ModuleScript& m = {},
                     const std::string& deployment = kDeployment, std::int32_t abi = 1) {
    return module_step(name, version, serve(name + "-" + std::to_string(version), "module.sh", script(m), deployment),
                       abi);
  }

  ModuleRunner runner() const {
    ModuleRunner r;
    r.root_dir = root_;
    r.system_modules_dir = system_dir_;
    r.staging_dir = staging_;
    r.downloader = downloader_;
    r.process_runner = process_runner_;
    r.url_client = urls_;
    r.store = store_;
    r.progress = progress_;
    return r;
  }

  UpdateModuleDeps deps() const { return UpdateModuleDeps{runner(), "device-1", config_path_, nullptr}; }

  zorvik::Result<process::ExecOutcome> run(const Step& step, const std::string& deployment = kDeployment,
                                           std::int32_t attempt = 1) {
    return run_update_module(deps(), deployment, "", step, attempt);
  }

  // The states run so far, one per line, and forgets them.
  std::string states() {
    const std::string text = read_all(out_ / "states");
    fs::remove(out_ / "states");
    return text;
  }

  fs::path cached(const std::string& name, std::int32_t version) const {
    return root_ / "modules" / name / std::to_string(version) / "module.sh";
  }

  void stamp(const std::string& name, std::int32_t version, const std::string& at) {
    ASSERT_TRUE(store_->with_tx([&](zorvik::sqlite::Database& db) {
      return db.exec("UPDATE ota_module_cache SET last_used_at = '" + at + "' WHERE name = '" + name +
                     "' AND version = " + std::to_string(version));
    }));
  }

  // A cache entry made by hand: file and row, stamped `at`.
  void seed_cache(const std::string& name, std::int32_t version, std::size_t size, const std::string& at) {
    write_file(cached(name, version), std::string(size, 'm'));
    ASSERT_TRUE(store_->upsert_module_cache_entry(name, version, cached(name, version).string(), "00",
                                                  static_cast<std::int64_t>(size)));
    stamp(name, version, at);
  }

  bool in_cache(const std::string& name, std::int32_t version) {
    auto row = store_->get_module_cache_entry(name, version);
    EXPECT_TRUE(row) << row.error().render();
    return row && *row && fs::exists(cached(name, version));
  }

  zorvik::testing::TempDir root_dir_;
  zorvik::testing::TempDir out_dir_;
  zorvik::testing::TempDir db_dir_;
  zorvik::testing::ScopedEnv env_;
  fs::path root_, out_, system_dir_, staging_;
  std::optional<std::string> config_path_;
  std::shared_ptr<state::OtaStateStore> store_;
  std::optional<zorvik::testing::TestSigner> signer_;
  std::unique_ptr<zorvik::testing::HttpsServer> server_;
  std::shared_ptr<download::HttpsDownloader> downloader_;
  std::shared_ptr<process::ProcessRunner> process_runner_ = std::make_shared<process::CommandProcessRunner>();
  download::url_grants::UrlGrantRegistry grants_;
  std::shared_ptr<GrantUrlClient> urls_;
  std::vector<std::int32_t> progress_seen_;
  std::shared_ptr<std::function<void(std::int32_t)>> progress_ =
      std::make_shared<std::function<void(std::int32_t)>>([this](std::int32_t p) { progress_seen_.push_back(p); });
};

TEST_F(UpdateModulesTest, InstallPreparesTheWorkFolderAndRunsSupportsInstallCleanup) {
  Step step = served_module("acme-tool", 3);
  step.args =
      std::map<std::string, zorvik::Json>{{"b", "x y"}, {"a", 1}, {"a.b", true}, {"list", zorvik::Json::array({1, 2})}};
  step.artifacts = std::vector<ArtifactBlock>{serve("payload-1", "firmware.img", "payload bytes\n")};

  auto outcome = run(step, kDeployment, 3);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  EXPECT_EQ(states(), "Supports\nInstall\nCleanup\n");

  EXPECT_EQ(read_all(out_ / "caps"), R"({"abi":1,"rollback":true,"verify":false})");
  EXPECT_EQ(read_all(out_ / "args"), "a.b=true\na=1\nb=x y\nlist=[1,2]");
  EXPECT_EQ(read_all(out_ / "meta"), "deployment_id=dep-1\nstep_id=step-1\ncomponent=\nattempt=3\nabi=1\n");
  EXPECT_EQ(read_all(out_ / "artifacts"), "firmware.img\n");
  EXPECT_EQ(read_all(out_ / "tmp-at-install"), "");
  EXPECT_EQ(progress_seen_, (std::vector<std::int32_t>{20, 70, 70}));

  const fs::path workdir = root_ / "ota" / kDeployment / "step-1";
  EXPECT_EQ(read_all(workdir / "artifacts" / "firmware.img"), "payload bytes\n");
  EXPECT_TRUE(fs::is_empty(workdir / "tmp")) << "Cleanup empties tmp";
  EXPECT_TRUE(fs::exists(workdir / "caps") && fs::exists(workdir / "args") && fs::exists(workdir / "meta"));

  struct stat st {};
  ASSERT_EQ(::stat(cached("acme-tool", 3).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto row = store_->get_module_cache_entry("acme-tool", 3);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->path, cached("acme-tool", 3).string());
  EXPECT_EQ((*row)->sha256, step.module->artifact->sha256);
  EXPECT_EQ((*row)->size_bytes, static_cast<std::int64_t>(fs::file_size(cached("acme-tool", 3))));
  EXPECT_TRUE(*store_->is_module_version_pinned("acme-tool", 3));

  // A failing Install is the step's outcome, and Cleanup still runs.
  ModuleScript failing;
  failing.install_exit = 4;
  auto failed = run(served_module("acme-tool", 4, failing));
  ASSERT_TRUE(failed) << failed.error().render();
  EXPECT_EQ(failed->exit_code, 4);
  EXPECT_EQ(states(), "Supports\nInstall\nCleanup\n");
}

TEST_F(UpdateModulesTest, APayloadChangedWhileInstallRunsFailsTheStepWithoutCleanup) {
  ModuleScript m;
  m.install_extra = "echo changed >> \"$2/artifacts/firmware.img\"";
  Step step = served_module("changer", 1, m);
  step.artifacts = std::vector<ArtifactBlock>{serve("payload-1", "firmware.img", "payload bytes\n")};
  auto outcome = run(step);
  ASSERT_FALSE(outcome) << "the Install outcome is discarded";
  EXPECT_EQ(states(), "Supports\nInstall\n");
}

TEST_F(UpdateModulesTest, SupportsAndTheManifestAbiCanEndTheStepBeforeInstall) {
  struct Case {
    const char* what;
    std::string supports;
    int supports_exit;
    std::int32_t manifest_abi;
    int exit_code;
    std::string stderr_text;
    std::string states;
  };
  const std::vector<Case> cases{
      {"manifest abi 2", "abi=1", 0, 2, 1, "unsupported module abi 2 (max 1)", "Cleanup\n"},
      {"Supports abi 2", "abi=2", 0, 1, 1, "unsupported module abi 2 (max 1)", "Supports\nCleanup\n"},
      {"no abi line", "rollback=yes", 0, 1, 1, "Supports missing abi= line", "Supports\nCleanup\n"},
      {"bad abi value", "abi= x", 0, 1, 1, "parse abi", "Supports\nCleanup\n"},
      {"Supports fails", "abi=1", 3, 1, 3, "supports said no\n", "Supports\nCleanup\n"},
  };
  std::int32_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string deployment = "dep-case-" + std::to_string(version);
    ModuleScript m;
    m.supports = c.supports;
    m.supports_exit = c.supports_exit;
    const Step step = served_module("checker", version, m, deployment, c.manifest_abi);
    if (c.manifest_abi >= 2) {
      // Cleanup needs the binary: cached by an earlier step that ran it.
      Step earlier = step;
      earlier.step_id = "earlier";
      earlier.module->abi = 1;
      ASSERT_TRUE(run(earlier, deployment));
      states();
    }
    auto outcome = run(step, deployment);
    ++version;
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->exit_code, c.exit_code);
    EXPECT_EQ(outcome->stderr_text, c.stderr_text);
    EXPECT_FALSE(outcome->timed_out);
    EXPECT_EQ(states(), c.states);
    const fs::path workdir = root_ / "ota" / deployment / "step-1";
    EXPECT_FALSE(fs::exists(workdir / "caps"));
    EXPECT_TRUE(fs::is_directory(workdir / "tmp"));
  }
}

TEST(UpdateModuleTexts, CapabilitiesArgsCacheLimitAndTails) {
  struct CapsCase {
    std::string text;
    std::optional<ModuleCapabilities> caps;
    std::string error;
  };
  const std::vector<CapsCase> caps_cases{
      {"abi=1\nrollback=YES\nverify=no\n", ModuleCapabilities{1, true, false}, ""},
      {"  abi=+1 \r\nverify= Yes\r\n", ModuleCapabilities{1, false, true}, ""},
      {"abi=0", ModuleCapabilities{0, false, false}, ""},
      {"abi=1\nrollback=yes\nrollback=no\nabi=-3\nother=1", ModuleCapabilities{-3, false, false}, ""},
      {"abi= x", std::nullopt, "parse abi"},
      {"abi=", std::nullopt, "parse abi"},
      {"abi=99999999999", std::nullopt, "parse abi"},
      {"rollback=yes\n", std::nullopt, "Supports missing abi= line"},
      {"abi=2", std::nullopt, "unsupported module abi 2 (max 1)"},
  };
  for (const auto& c : caps_cases) {
    SCOPED_TRACE(c.text);
    auto caps = parse_capabilities(c.text);
    if (c.caps) {
      ASSERT_TRUE(caps) << caps.error().render();
      EXPECT_EQ(*caps, *c.caps);
      EXPECT_EQ(capabilities_from_json(capabilities_json(*caps)), *c.caps);
    } else {
      ASSERT_FALSE(caps);
      EXPECT_EQ(caps.error().render(), c.error);
    }
  }
  EXPECT_EQ(capabilities_json({1, true, false}), R"({"abi":1,"rollback":true,"verify":false})");
  EXPECT_FALSE(capabilities_from_json(R"({"abi":1,"rollback":true})"));

  EXPECT_EQ(format_args(std::map<std::string, zorvik::Json>{{"b", "x y"}, {"a", 1}, {"a.b", true}}),
            "a.b=true\na=1\nb=x y");
  EXPECT_EQ(format_args(std::map<std::string, zorvik::Json>{{"o", zorvik::Json{{"a", 1}}}, {"n", nullptr}}),
            "n=null\no={\"a\":1}");
  EXPECT_EQ(format_args(std::nullopt), "");

  const std::vector<std::pair<std::optional<std::string_view>, std::uint64_t>> limits{
      {std::nullopt, kDefaultModuleCacheMax},
      {"", kDefaultModuleCacheMax},
      {"-5", kDefaultModuleCacheMax},
      {"1k", kDefaultModuleCacheMax},
      {"+1000", 1000},
      {"1000", 1000},
      {"0", 0},
      {"++1", kDefaultModuleCacheMax},
      {" 1", kDefaultModuleCacheMax},
      {"99999999999999999999999", kDefaultModuleCacheMax},
  };
  for (const auto& [text, limit] : limits) EXPECT_EQ(parse_module_cache_limit(text), limit) << text.value_or("unset");
  {
    zorvik::testing::ScopedEnv env;
    env.set("OTA_MODULE_CACHE_MAX", "1000");
    EXPECT_EQ(module_cache_limit(), 1000u);
    zorvik_core::managed_config::set_managed_runtime(true);
    EXPECT_EQ(module_cache_limit(), kDefaultModuleCacheMax) << "a managed runtime does not read the variable";
    zorvik_core::managed_config::set_managed_runtime(false);
  }

  // 64 KiB kept; a character cut at the front is dropped whole.
  const std::string euro = "\xE2\x82\xAC";
  const std::string tail = ring_tail("x" + euro + std::string(kStateStderrLimit - 2, 'a'));
  EXPECT_EQ(tail, std::string(kStateStderrLimit - 2, 'a'));
  EXPECT_EQ(ring_tail("short " + euro), "short " + euro);

  EXPECT_EQ(failed_outcome("nope").exit_code, 1);
  EXPECT_EQ(failed_outcome("nope").stderr_text, "nope");
}

TEST_F(UpdateModulesTest, EvictionGoesLeastRecentlyUsedFirstAndStopsAtTheLimit) {
  env_.set("OTA_MODULE_CACHE_MAX", "1000");
  seed_cache("a", 1, 400, "2026-01-01T00:00:01Z");
  seed_cache("b", 1, 300, "2026-01-01T00:00:02Z");
  seed_cache("c", 1, 300, "2026-01-01T00:00:03Z");
  ASSERT_TRUE(runner().evict_cache_if_needed());
  EXPECT_TRUE(in_cache("a", 1) && in_cache("b", 1) && in_cache("c", 1)) << "exactly at the limit";

  seed_cache("d", 1, 1, "2026-01-01T00:00:04Z");
  ASSERT_TRUE(runner().evict_cache_if_needed());
  EXPECT_FALSE(in_cache("a", 1));
  EXPECT_FALSE(fs::exists(cached("a", 1)));
  EXPECT_TRUE(in_cache("b", 1) && in_cache("c", 1) && in_cache("d", 1));
}

TEST_F(UpdateModulesTest, EvictionKeepsPinnedModulesAndTheOneJustInstalled) {
  env_.set("OTA_MODULE_CACHE_MAX", "1000");
  seed_cache("old", 1, 200, "2020-01-01T00:00:00Z");
  seed_cache("kept", 1, 700, "2020-01-02T00:00:00Z");
  ASSERT_TRUE(store_->pin_module_version("dep-0", "kept", 1));

  const Step step = served_module("fresh", 1);
  auto outcome = run(step);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  EXPECT_EQ(states(), "Supports\nInstall\nCleanup\n");
  ASSERT_GT(fs::file_size(cached("fresh", 1)), 300u) << "with the pinned one, the new module takes the cache over";

  EXPECT_FALSE(in_cache("old", 1));
  EXPECT_TRUE(in_cache("kept", 1));
  EXPECT_TRUE(in_cache("fresh", 1));
  EXPECT_TRUE(*store_->is_module_version_pinned("fresh", 1));
}

TEST_F(UpdateModulesTest, AModuleLargerThanTheCacheLimitIsRefused) {
  env_.set("OTA_MODULE_CACHE_MAX", "+100");
  auto outcome = run(served_module("huge", 1));
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().render().find("larger than the module cache limit of 100 bytes"), std::string::npos)
      << outcome.error().render();
  EXPECT_FALSE(in_cache("huge", 1));
  EXPECT_EQ(*store_->module_cache_total_bytes(), 0);
  EXPECT_EQ(states(), "");
}

TEST_F(UpdateModulesTest, ACachedBinaryThatNoLongerMatchesIsFetchedAgain) {
  const Step step = served_module("tool", 1);
  ASSERT_TRUE(run(step));
  ASSERT_EQ(urls_->requests, 1);
  const std::string original = read_all(cached("tool", 1));

  // A hit costs no request.
  ASSERT_TRUE(run(step));
  EXPECT_EQ(urls_->requests, 1);

  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages{
      {"tampered", [&] { std::ofstream(cached("tool", 1), std::ios::app) << "rm -rf /\n"; }},
      {"deleted", [&] { fs::remove(cached("tool", 1)); }},
      {"replaced by a link",
       [&] {
         write_file(out_ / "elsewhere.sh", original);
         fs::remove(cached("tool", 1));
         fs::create_symlink(out_ / "elsewhere.sh", cached("tool", 1));
       }},
  };
  int expected_requests = 1;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    states();
    d.apply();
    auto outcome = run(step);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_EQ(urls_->requests, ++expected_requests) << "fetched again";
    EXPECT_EQ(states(), "Supports\nInstall\nCleanup\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cached("tool", 1))));
    EXPECT_EQ(read_all(cached("tool", 1)), original);
  }
}

TEST_F(UpdateModulesTest, NamesThatShapePathsMustBeOneSafeComponent) {
  const ArtifactBlock block = serve("mod-art", "module.sh", script({}));
  struct Case {
    const char* what;
    std::string deployment;
    std::function<void(Step&)> change;
  };
  const std::vector<Case> cases{
      {"deployment id with ..", "../escape", [](Step&) {}},
      {"deployment id with /", "a/b", [](Step&) {}},
      {"step id ..", kDeployment, [](Step& s) { s.step_id = ".."; }},
      {"module name with /", kDeployment, [](Step& s) { s.module->name = "x/../../y"; }},
      {"module file name", kDeployment, [](Step& s) { s.module->artifact->file_name = "../module.sh"; }},
      {"payload file name", kDeployment,
       [&](Step& s) {
         s.artifacts = std::vector<ArtifactBlock>{block, block}, (*s.artifacts)[1].file_name = "..";
       }},
      {"system module name", kDeployment, [](Step& s) { s.module->system = true, s.module->name = ".."; }},
      {"empty step id", kDeployment, [](Step& s) { s.step_id = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Step step = module_step("mod", 1, block);
    c.change(step);
    auto outcome = run(step, c.deployment);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().render().find("is not a safe path component"), std::string::npos)
        << outcome.error().render();
    EXPECT_FALSE(fs::exists(root_ / "ota"));
    EXPECT_FALSE(fs::exists(root_ / "modules"));
    EXPECT_FALSE(fs::exists(out_ / "y"));
    EXPECT_EQ(urls_->requests, 0);
    EXPECT_EQ(states(), "");
  }
}

TEST_F(UpdateModulesTest, LinksUnderTheRootAreNeverFollowed) {
  // A link where the deployment's folder should be: nothing lands behind it.
  const fs::path outside = out_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "ota");
  fs::create_symlink(outside, root_ / "ota" / kDeployment);
  auto refused = run(served_module("tool", 1));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().render().find("create artifacts dir"), std::string::npos) << refused.error().render();
  EXPECT_TRUE(fs::is_empty(outside));

  // A link in place of tmp: Cleanup removes the link, not what it points at.
  const Step step = served_module("tool", 1, {}, "dep-2");
  ASSERT_TRUE(run(step, "dep-2"));
  const fs::path tmp = root_ / "ota" / "dep-2" / "step-1" / "tmp";
  fs::remove_all(tmp);
  write_file(outside / "precious", "keep me");
  fs::create_symlink(outside, tmp);
  runner().cleanup_step("dep-2", step);
  EXPECT_EQ(read_all(outside / "precious"), "keep me");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp)));
  EXPECT_TRUE(fs::is_empty(tmp));

  // A link in place of a cache folder: the module is not written through it.
  fs::create_directories(root_ / "modules");
  fs::create_symlink(outside, root_ / "modules" / "other");
  auto cache_refused = run(served_module("other", 1));
  ASSERT_FALSE(cache_refused);
  EXPECT_NE(cache_refused.error().render().find("create module cache dir"), std::string::npos);
  EXPECT_FALSE(fs::exists(outside / "1"));
}

TEST_F(UpdateModulesTest, VerifyRunsInAFolderThatMayNotExistYetAndWritesNothing) {
  Step step = served_module("checker", 1);
  step.role = "verify";
  step.step_id = "verify-1";
  auto outcome = run(step);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(states(), "Verify\nCleanup\n");
  const fs::path workdir = root_ / "ota" / kDeployment / "verify-1";
  EXPECT_TRUE(fs::is_directory(workdir / "tmp")) << "Cleanup makes tmp";
  EXPECT_FALSE(fs::exists(workdir / "args") || fs::exists(workdir / "meta") || fs::exists(workdir / "caps"));
}

TEST_F(UpdateModulesTest, RollbackRunsUnlessTheSavedCapsSayTheModuleCannot) {
  const Step can = served_module("can", 1);
  ASSERT_TRUE(run(can));
  states();
  auto rolled = run_update_module_rollback(runner(), kDeployment, can);
  ASSERT_TRUE(rolled) << rolled.error().render();
  EXPECT_EQ(rolled->exit_code, 0);
  EXPECT_EQ(states(), "Rollback\nCleanup\n");

  ModuleScript no_rollback;
  no_rollback.supports = "abi=1\nrollback=no";
  Step cannot = served_module("cannot", 1, no_rollback, "dep-2");
  ASSERT_TRUE(run(cannot, "dep-2"));
  states();
  auto skipped = run_update_module_rollback(runner(), "dep-2", cannot);
  ASSERT_TRUE(skipped) << skipped.error().render();
  EXPECT_EQ(skipped->exit_code, 0);
  EXPECT_TRUE(skipped->stdout_text.empty() && skipped->stderr_text.empty() && !skipped->timed_out);
  EXPECT_EQ(states(), "") << "nothing runs";

  // Without caps (the step never got past Supports) the rollback goes ahead.
  fs::remove(root_ / "ota" / "dep-2" / "step-1" / "caps");
  ASSERT_TRUE(run_update_module_rollback(runner(), "dep-2", cannot));
  EXPECT_EQ(states(), "Rollback\nCleanup\n");

  Step bare = cannot;
  bare.module.reset();
  auto missing = run_update_module_rollback(runner(), "dep-2", bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "update_module rollback missing module block");
}

TEST_F(UpdateModulesTest, SystemModulesAndTheBuiltInDispatch) {
  // A system module beside the agent executable, under modules/ first.
  write_file(system_dir_ / "modules" / "sysmod", script({}), fs::perms::owner_all);
  Step sys = module_step("sysmod", 1, std::nullopt);
  sys.module->system = true;
  auto outcome = run(sys);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  EXPECT_EQ(states(), "Supports\nInstall\nCleanup\n");
  EXPECT_FALSE(fs::exists(root_ / "modules")) << "system modules are not cached";

  struct Case {
    const char* what;
    std::string name;
    bool system;
    std::string error;
  };
  const std::vector<Case> cases{
      {"missing system module", "absent", true, "system module absent not found in " + system_dir_.string()},
      {"agent module not marked system", "vantrel-agent", false,
       "non-system module vantrel-agent missing artifact block"},
      {"agent module without updater", "vantrel-agent", true, "vantrel-agent updater not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Step step = module_step(c.name, 1, std::nullopt);
    step.module->system = c.system;
    auto result = run(step);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), c.error);
  }
  Step no_module = module_step("x", 1, std::nullopt);
  no_module.module.reset();
  auto refused = run(no_module);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "update_module step missing module block");
  EXPECT_EQ(urls_->requests, 0);

  // The profile module, whatever its system flag: fetched by grant and handed
  // to the profile updater, which refuses a file that is no profile.
  config_path_ = (out_ / "profile.yaml").string();
  write_file(*config_path_, "current profile\n");
  Step config = module_step("zorvik-config", 1, serve("config-1", "profile.yaml", "broker: [unclosed\n"));
  auto swapped = run(config);
  ASSERT_TRUE(swapped) << swapped.error().render();
  EXPECT_EQ(urls_->requests, 1);
  EXPECT_EQ(swapped->exit_code, 1);
  EXPECT_TRUE(swapped->stderr_text.starts_with("config update rejected: new config is not a valid profile: "))
      << swapped->stderr_text;
  EXPECT_EQ(read_all(*config_path_), "current profile\n");
  EXPECT_EQ(states(), "") << "no external module ran";
}

}  // namespace
}  // namespace zorvik_agent::ota::update_modules
