// Installing a placed node plug-in end to end: test plug-ins signed by a key
// the test seeds as the trust set in a real state.db, introspected by the real
// `zorvik-agent __node-introspect` child, moved under the agent root's dll/
// folder and recorded in a real data/registry.db. Also a place_file step with
// register_node through the live step backend, its artefact served over
// loopback HTTPS.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "node/install/install.hpp"
#include "node/install/node_module.hpp"
#include "node/registry/registry.hpp"
#include "ota/backend/live_step_backend.hpp"
#include "ota/download/download.hpp"
#include "support/codesign_fixture.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/error.hpp"

namespace zorvik_agent::ota {
namespace {

using namespace zorvik_agent::node::install;

namespace fs = std::filesystem;
using manifest::ArtifactBlock;
using zorvik::testing::must;

constexpr const char* kFile = "libecho.so";

// The echo plug-in's capabilities as recorded: its own op and the synthesised one.
constexpr const char* kRecordedCapabilities =
    R"({"abi_version":1,"domain":"test.echo","ops":[{"cadence_secs":null,"idempotent":true,"input_schema":null,)"
    R"("name":"echo"},{"cadence_secs":null,"idempotent":true,"input_schema":null,"name":"unregister"}]})";

std::string plugin_bytes(const std::string& variant = "echo") {
  return must(zorvik::read_file(fs::path(ZORVIK_TEST_NODE_DIR) / ("test_node_" + variant + ".so")));
}

// Everything under `dir` (relative paths), to show that nothing was written.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  return out;
}

class NodeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(root_dir_.path());
    env_.set("ZORVIK_ROOT", root_.string())
        .unset("ZORVIK_DATA_DIR")
        .unset("ZORVIK_PROTECTED_PATHS_EXTRA")
        .unset("TEST_NODE_HEALTH")
        .unset("TEST_NODE_CAPABILITIES")
        .unset("TEST_NODE_DOMAIN");
    store_ = must(state::OtaStateStore::open(root_ / "data/state.db"));
    signer_.emplace(must(zorvik::testing::TestSigner::generate()));
    testing::seed_platform_trust(*store_, *signer_);
    block_ = testing::signed_block(*signer_, content_, "art-1", kFile);
    digest_ = zorvik::testing::TestSigner::digest(content_);
  }

  // Where placement leaves a fetched artefact: the staging folder, named by its digest.
  fs::path place(const std::string& name = "") const {
    return root_dir_.write("ota/dep-1/" + (name.empty() ? block_.sha256 : name), content_);
  }

  zorvik::Result<fs::path> install(const fs::path& placed, std::string_view file_name = kFile,
                                   std::string_view version = "1.2.0",
                                   std::optional<std::string_view> expected_domain = std::nullopt) {
    const ProvenanceInputs provenance{*store_->trust(), block_, digest_};
    return register_placed_node_at_dll_default(root_, placed, file_name, root_ / "dll", block_.sha256,
                                               block_.signatures, provenance, version, "dep-1", expected_domain,
                                               zorvik::testing::bin_path("zorvik-agent"));
  }

  zorvik_agent::node::registry::Registry registry() const {
    return must(zorvik_agent::node::registry::Registry::open(root_ / "data/registry.db"));
  }
  std::optional<zorvik_agent::node::registry::NodeRecord> row(const std::string& domain) const {
    return must(registry().get(domain));
  }

  zorvik::testing::TempDir root_dir_;
  zorvik::testing::ScopedEnv env_;
  fs::path root_;
  std::shared_ptr<state::OtaStateStore> store_;
  std::optional<zorvik::testing::TestSigner> signer_;
  const std::string content_ = plugin_bytes();
  ArtifactBlock block_;
  std::string digest_;
};

TEST_F(NodeInstall, PlacedPluginEndsUnderDllWithItsRowAndStaysDisabledWhenReinstalled) {
  const fs::path placed = place();
  auto installed = install(placed);
  ASSERT_TRUE(installed) << installed.error().render();
  const fs::path final_path = root_ / "dll/test.echo" / kFile;
  EXPECT_EQ(*installed, final_path);
  EXPECT_EQ(zorvik::read_file(final_path).value_or(""), content_);
  EXPECT_EQ(tree(root_ / "ota/dep-1"), std::vector<std::string>{}) << "the staged file was moved, not copied";

  auto r = row("test.echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "1.2.0");
  EXPECT_EQ(r->abi_version, 1u);
  EXPECT_EQ(r->path, final_path.string());
  EXPECT_EQ(r->signer, block_.signatures.front().key_fingerprint);
  EXPECT_EQ(r->capabilities_json, kRecordedCapabilities);
  EXPECT_EQ(r->health, "healthy");
  EXPECT_EQ(r->source, "dep-1");
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->signatures_json,
            R"([{"role":"platform","key_fingerprint":")" + block_.signatures.front().key_fingerprint +
                R"(","subject":"object_sha256","signature":")" + block_.signatures.front().signature + R"("}])");
  auto record = must(registry().install_record("test.echo"));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (zorvik_agent::node::registry::InstallRecord{.sha256 = block_.sha256,
                                                                  .publisher = "",
                                                                  .signers = {signer_->fingerprint()},
                                                                  .trust_list_version_at_install = 0}));

  // Disabled by the operator, installed again from a file already under its
  // own name (and an upper-case digest): still disabled, the new version recorded.
  ASSERT_TRUE(registry().set_enabled("test.echo", false));
  const std::string lower = block_.sha256;
  for (auto& c : block_.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path named = place(kFile);
  auto again = install(named, kFile, "1.3.0");
  ASSERT_TRUE(again) << again.error().render();
  r = row("test.echo");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->version, "1.3.0");
  EXPECT_EQ(must(registry().install_record("test.echo"))->sha256, lower);

  // And removed again: file and rows.
  auto notes = unregister_node(root_, "test.echo");
  ASSERT_TRUE(notes) << notes.error().render();
  EXPECT_TRUE(notes->empty());
  EXPECT_FALSE(fs::exists(final_path));
  EXPECT_FALSE(row("test.echo"));
}

TEST_F(NodeInstall, HealthStatusIsRecordedAsReported) {
  struct Case {
    const char* health;
    const char* recorded;
  };
  for (const Case& c : {Case{R"({"status":"degraded","detail":"slow"})", "degraded"},
                        Case{R"({"detail":"no status"})", "unknown"}, Case{R"({"status":7})", "unknown"}}) {
    env_.set("TEST_NODE_HEALTH", root_dir_.write("health.json", c.health).string());
    auto installed = install(place());
    ASSERT_TRUE(installed) << c.health << ": " << installed.error().render();
    EXPECT_EQ(row("test.echo")->health, c.recorded) << c.health;
  }
}

// Each refusal leaves the registry without the node and the node folder empty.
TEST_F(NodeInstall, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::string file_name = kFile;
    std::optional<std::string> expected_domain = std::nullopt;
    std::optional<std::string> domain = std::nullopt;        // what the plug-in reports
    std::optional<std::string> capabilities = std::nullopt;  // what the plug-in reports
    std::optional<std::string> health = std::nullopt;
    std::string error;  // the whole rendered error
    bool verdict = false;
  };
  const std::vector<Case> cases = {
      {.what = "an unregister op",
       .capabilities = R"({"abi_version":1,"domain":"test.echo","ops":[{"name":"unregister","idempotent":true}]})",
       .error = "node test.echo declares op 'unregister', which is reserved for zorvik's synthesized unregister "
                "capability \u2014 rename the op in the DLL"},
      {.what = "unavailable at load",
       .health = R"({"status":"unavailable","detail":"no device"})",
       .error = R"(node test.echo reported unavailable at load: {"detail":"no device","status":"unavailable"})"},
      {.what = "a domain with a slash",
       .domain = "test/../../escape",
       .error = R"(node domain "test/../../escape" is not a single safe path component)"},
      {.what = "a domain of two dots",
       .domain = "..",
       .error = R"(node domain ".." is not a single safe path component)"},
      {.what = "an empty domain", .domain = " ", .error = "node reported empty domain"},
      {.what = "a reserved domain",
       .domain = "rtc",
       .error = "NATIVE_DOMAIN_RESERVED: rtc is implemented by Zorvik, not an external node"},
      {.what = "a file name with a slash",
       .file_name = "../libecho.so",
       .error = R"(artifact file_name "../libecho.so" is not a single safe path component)"},
      {.what = "a file name with a space",
       .file_name = "lib echo.so",
       .error = R"(artifact file_name "lib echo.so" is not a single safe path component)"},
      {.what = "another expected domain",
       .expected_domain = "test.other",
       .error = R"(DLL registers as "test.echo" but was attested for "test.other")"},
  };
  for (const Case& c : cases) {
    env_.unset("TEST_NODE_DOMAIN").unset("TEST_NODE_CAPABILITIES").unset("TEST_NODE_HEALTH");
    if (c.domain) env_.set("TEST_NODE_DOMAIN", *c.domain);
    if (c.capabilities) env_.set("TEST_NODE_CAPABILITIES", root_dir_.write("caps.json", *c.capabilities).string());
    if (c.health) env_.set("TEST_NODE_HEALTH", root_dir_.write("health.json", *c.health).string());
    const fs::path placed = place();
    auto refused = install(placed, c.file_name, "1.0.0",
                           c.expected_domain ? std::optional<std::string_view>(*c.expected_domain) : std::nullopt);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().render(), c.error) << c.what;
    EXPECT_FALSE(zorvik_agent::trust::codesign::code_of(refused.error())) << c.what;
    EXPECT_EQ(tree(root_ / "dll"), std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(must(registry().list()).empty()) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "escape")) << c.what;
  }
}

TEST_F(NodeInstall, TheAttestedDomainMustMatchExactly) {
  auto maker = must(zorvik_agent::testing::MakerPki::create("Node Install Test"));
  ASSERT_TRUE(store_->trust()->set_codesign_anchors(maker.anchors()));
  block_.signatures.clear();  // the attestation stands for the platform role

  // Attested for "test.echo"; the plug-in says "Test.echo".
  block_.attestation = must(zorvik_agent::testing::maker_attestation(maker, block_.sha256, "", "test.echo"));
  env_.set("TEST_NODE_DOMAIN", "Test.echo");
  auto refused = install(place());
  ASSERT_FALSE(refused);
  EXPECT_EQ(zorvik_agent::trust::codesign::code_of(refused.error()),
            zorvik_agent::trust::codesign::Code::DomainNotAllowed);
  EXPECT_EQ(refused.error().render(),
            R"(DOMAIN_NOT_ALLOWED: DLL registers as "Test.echo" but was attested for "test.echo")");
  EXPECT_EQ(tree(root_ / "dll"), std::vector<std::string>{});
  EXPECT_TRUE(must(registry().list()).empty());

  env_.unset("TEST_NODE_DOMAIN");
  auto installed = install(place());
  ASSERT_TRUE(installed) << installed.error().render();
  auto record = must(registry().install_record("test.echo"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->publisher, "vantrel");
  EXPECT_EQ(row("test.echo")->signer, "") << "no signatures beside the attestation";
}

TEST_F(NodeInstall, ADigestThatDoesNotMatchStopsBeforeIntrospection) {
  env_.set("TEST_NODE_MARKERS", root_.string());
  block_.sha256 = zorvik::hex_lower(zorvik::testing::TestSigner::digest("other"));
  auto refused = install(place("staged"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "checksum mismatch: got " + zorvik::hex_lower(digest_) + ", want " + block_.sha256);
  EXPECT_FALSE(fs::exists(root_ / "echo.loaded")) << "the library was never loaded";
  EXPECT_TRUE(fs::exists(root_ / "ota/dep-1" / kFile)) << "left where staging put it";
}

TEST_F(NodeInstall, PlacementFollowsNoLinkOutOfTheNodeFolder) {
  zorvik::testing::TempDir elsewhere;
  for (const char* link : {"dll", "dll/test.echo"}) {
    fs::remove_all(root_ / "dll");
    fs::create_directories((root_ / link).parent_path());
    fs::create_directory_symlink(elsewhere.path(), root_ / link);
    auto refused = install(place());
    ASSERT_FALSE(refused) << link;
    EXPECT_EQ(refused.error().render(),
              "node folder " + (root_ / link).string() + " is not a directory (links are not followed)")
        << link;
    EXPECT_EQ(tree(elsewhere.path()), std::vector<std::string>{}) << link;
    EXPECT_FALSE(row("test.echo")) << link;
  }
}

// ---------------------------------------------------------------------------
// Through the live step backend

class FixedUrl final : public place_file::ArtifactUrlClient {
 public:
  explicit FixedUrl(std::string url) : url_(std::move(url)) {}
  zorvik::Result<std::string> request_artifact_url(std::string_view, std::string_view, std::string_view,
                                                   std::uint32_t) override {
    return url_;
  }

 private:
  std::string url_;
};

TEST_F(NodeInstall, PlaceFileStepWithRegisterNodeInstallsThroughTheLiveBackend) {
  auto server = must(zorvik::testing::HttpsServer::start());
  const std::string body = content_;
  server->handle("GET", "/a/plugin", [body](const zorvik::testing::HttpRequest&) {
    return zorvik::testing::HttpResponse{.status = 200, .body = body, .content_type = "application/octet-stream"};
  });
  download::HttpsDownloaderOptions options;
  options.ca_file = server->ca_cert_path().string();

  backend::LiveStepBackendFields f;
  f.root_dir = root_;
  f.system_modules_dir = root_ / "agent";
  f.staging_dir = root_ / "staging";
  f.device_id = "dev-1";
  f.downloader = must(download::HttpsDownloader::create(options));
  f.process_runner = std::make_shared<process::CommandProcessRunner>();
  f.url_client = std::make_shared<FixedUrl>(server->url("/a/plugin"));
  f.store = store_;
  f.node_registrar = std::make_shared<NodeInstaller>(zorvik::testing::bin_path("zorvik-agent"));

  manifest::Step step;
  step.step_id = "step-n";
  step.primitive = "place_file";
  step.artifact = block_;
  step.place_file = manifest::PlaceFileBlock{};
  step.place_file->register_node = true;
  step.place_file->node_version = "2.0.0";
  auto ran = backend::LiveStepBackend(f).run_step("dep-1", step, 1);
  ASSERT_TRUE(ran) << ran.error().render();
  EXPECT_EQ(ran->exit_code, 0);
  const fs::path final_path = root_ / "dll/test.echo" / kFile;
  EXPECT_NE(ran->stdout_text.find("placed libecho.so -> " + final_path.string()), std::string::npos)
      << ran->stdout_text;
  EXPECT_EQ(zorvik::read_file(final_path).value_or(""), content_);
  auto r = row("test.echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "2.0.0");
  EXPECT_EQ(r->source, "dep-1");

  // A refused plug-in fails the step with the placement's context.
  env_.set("TEST_NODE_DOMAIN", "rtc");
  auto refused = backend::LiveStepBackend(f).run_step("dep-1", step, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "register placed node at default dll destination: NATIVE_DOMAIN_RESERVED: rtc is implemented by Zorvik, "
            "not an external node");
}

}  // namespace
}  // namespace zorvik_agent::ota
