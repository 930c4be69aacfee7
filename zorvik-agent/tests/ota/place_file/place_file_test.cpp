// Artefact placement end to end: a signed artefact served by a loopback HTTPS
// server, fetched by the real downloader into a real state.db, checked against
// the trust as it stands, and moved into place on real file systems (/dev/shm
// standing in for a second volume).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "artifact/check_dest.hpp"
#include "artifact/file_placer.hpp"
#include "artifact/trust_gate.hpp"
#include "common/text.hpp"
#include "ota/download/download.hpp"
#include "ota/place_file/place_file.hpp"
#include "ota/state/state_store.hpp"
#include "support/codesign_fixture.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/crypto.hpp"

namespace zorvik_agent::ota::place_file {
namespace {

namespace fs = std::filesystem;
using artifact::check_dest;
using artifact::current_trust;
using artifact::current_verified_trust;
using artifact::FilePlacer;
using artifact::install_provenance;
using artifact::InstallProvenance;
using manifest::ArtifactBlock;
using manifest::PlaceFileBlock;
using manifest::Step;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik_agent::trust::signing::ArtifactSignature;

constexpr const char* kDeployment = "dep-1";

using zorvik::testing::read_all;

void write_all(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The engine's URL grant, as far as placement sees it: one URL per request,
// every request remembered.
class RecordingUrlClient final : public ArtifactUrlClient {
 public:
  std::string url;
  struct Call {
    std::string deployment_id, artifact_id, step_id;
    std::uint32_t attempt;
  };
  std::vector<Call> calls;

  zorvik::Result<std::string> request_artifact_url(std::string_view deployment_id, std::string_view artifact_id,
                                                   std::string_view step_id, std::uint32_t attempt) override {
    calls.push_back({std::string(deployment_id), std::string(artifact_id), std::string(step_id), attempt});
    return url;
  }
};

// Node registration as placement hands over to it; answers with a path under
// the node folder and remembers what it was given.
class RecordingRegistrar final : public PlacedNodeRegistrar {
 public:
  struct Call {
    fs::path root, staged, node_dir;
    std::string file_name, hex, node_version, deployment_id, digest;
    std::vector<ArtifactSignature> signatures;
    bool staged_existed = false;
  };
  std::vector<Call> calls;

  zorvik::Result<fs::path> register_placed_node_at_dll_default(const fs::path& root, const fs::path& staged_file,
                                                               std::string_view file_name, const fs::path& node_dir,
                                                               std::string_view sha256_hex,
                                                               const std::vector<ArtifactSignature>& signatures,
                                                               const NodeVerificationContext& verification,
                                                               std::string_view node_version,
                                                               std::string_view deployment_id) override {
    calls.push_back({root, staged_file, node_dir, std::string(file_name), std::string(sha256_hex),
                     std::string(node_version), std::string(deployment_id), std::string(verification.digest),
                     signatures, fs::exists(staged_file)});
    return node_dir / "example" / std::string(file_name);
  }
};

// A folder on /dev/shm, removed with the object.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/zorvik-place-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class PlaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(root_dir_.path());
    env_.set("ZORVIK_ROOT", root_.string()).unset("ZORVIK_DATA_DIR").unset("ZORVIK_PROTECTED_PATHS_EXTRA");
    for (const char* d : {"config/certs", "data", "tmp", "open"}) fs::create_directories(root_ / d);
    open_ = root_ / "open";
    staging_ = root_ / "ota" / kDeployment;

    auto s = state::OtaStateStore::open(db_dir_.path() / "state.db");
    ASSERT_TRUE(s) << s.error().render();
    store_ = *s;
    auto signer = zorvik::testing::TestSigner::generate();
    ASSERT_TRUE(signer) << signer.error().render();
    signer_.emplace(std::move(*signer));
    seed_trust_set(1);

    auto server = zorvik::testing::HttpsServer::start();
    ASSERT_TRUE(server) << server.error().render();
    server_ = std::move(*server);
    serve(content_);
    zorvik_agent::ota::download::HttpsDownloaderOptions options;
    options.ca_file = server_->ca_cert_path().string();
    auto downloader = download::HttpsDownloader::create(options);
    ASSERT_TRUE(downloader) << downloader.error().render();
    downloader_ = *downloader;
    urls_.url = server_->url("/artifacts/tool.bin");
  }

  void seed_trust_set(std::int32_t version) {
    zorvik_core::enrollment::OtaTrustKeyWire k;
    k.key_id = "platform-1";
    k.fingerprint = signer_->fingerprint();
    k.algorithm = "ecdsa-p256";
    k.pem = signer_->public_key_pem();
    zorvik_core::enrollment::OtaTrustSetWire set;
    set.trust_version = version;
    set.keys = {k};
    zorvik_agent::trust::signing::TrustSetChecks checks;
    checks.verify_policy_ratchet = [](auto, auto&, auto&, auto&) -> zorvik::Status { return {}; };
    checks.verify_continuity_for_apply = [](auto, auto&, auto&, bool) -> zorvik::Status { return {}; };
    auto seeded = store_->trust()->seed_trust_set_if_empty(set, std::string("org-1"), checks);
    ASSERT_TRUE(seeded) << seeded.error().render();
  }

  void serve(const std::string& body) {
    server_->handle("GET", "/artifacts/tool.bin", [body](const HttpRequest&) {
      return HttpResponse{.status = 200, .body = body, .content_type = "application/octet-stream"};
    });
  }

  // The block the cloud signs for `content`: its digest, signed by the
  // organisation's platform key.
  ArtifactBlock block_for(const std::string& content, const std::string& file_name = "tool.bin") const {
    const std::string digest = zorvik::testing::TestSigner::digest(content);
    ArtifactBlock b;
    b.artifact_id = "art-1";
    b.file_name = file_name;
    b.sha256 = zorvik::hex_lower(digest);
    b.signatures = {ArtifactSignature{.role = "platform",
                                      .key_fingerprint = upper(signer_->fingerprint()),
                                      .subject = "object_sha256",
                                      .signature = *signer_->sign_digest_hex(digest)}};
    return b;
  }

  Step step_with(PlaceFileBlock params, std::optional<ArtifactBlock> artifact = std::nullopt) const {
    Step s;
    s.step_id = "step-7";
    s.primitive = "place_file";
    s.artifact = artifact ? std::move(artifact) : block_for(content_);
    s.place_file = std::move(params);
    return s;
  }

  PlaceFileStepContext context(const fs::path& staging) {
    return PlaceFileStepContext{.downloader = *downloader_,
                                .store = *store_,
                                .trust = *trust_,
                                .urls = urls_,
                                .nodes = nodes_,
                                .staging_dir = staging,
                                .deployment_id = kDeployment,
                                .attempt = 2,
                                .allow_insecure_http = false,
                                .root = root_};
  }

  zorvik::Result<std::string> run(const Step& step) { return run(step, staging_); }
  zorvik::Result<std::string> run(const Step& step, const fs::path& staging) {
    auto trust = store_->trust()->load_trust_set();
    if (!trust) return std::unexpected(trust.error());
    trust_ = std::move(*trust);
    return run_place_file_step(context(staging), step);
  }

  static PlaceFileBlock into(const fs::path& dir) {
    PlaceFileBlock p;
    p.dest_dir = dir.string();
    return p;
  }

  std::string hex() const { return zorvik::hex_lower(zorvik::testing::TestSigner::digest(content_)); }

  zorvik::testing::TempDir root_dir_;
  zorvik::testing::TempDir db_dir_;
  zorvik::testing::ScopedEnv env_;
  fs::path root_, open_, staging_;
  std::shared_ptr<state::OtaStateStore> store_;
  std::optional<zorvik::testing::TestSigner> signer_;
  std::unique_ptr<zorvik::testing::HttpsServer> server_;
  std::shared_ptr<download::HttpsDownloader> downloader_;
  std::optional<zorvik_agent::trust::signing::TrustSet> trust_;
  RecordingUrlClient urls_;
  RecordingRegistrar nodes_;
  const std::string content_ = std::string("artefact payload\n") + std::string(5000, 'x');
};

TEST_F(PlaceFileTest, PlacesTheVerifiedArtefactAndReportsWhatItDid) {
  auto params = into(open_ / "bin");
  params.mode = "0640";
  auto log = run(step_with(params));
  ASSERT_TRUE(log) << log.error().render();

  const fs::path dest = open_ / "bin/tool.bin";
  EXPECT_EQ(read_all(dest), content_);
  EXPECT_EQ(mode_of(dest), 0640u);
  EXPECT_EQ(*log, "placed tool.bin -> " + dest.string() + " (" + std::to_string(content_.size()) +
                      " bytes, sha256=" + hex() + ")\nmode 0640\n");
  ASSERT_EQ(urls_.calls.size(), 1u);
  EXPECT_EQ(urls_.calls[0].deployment_id, kDeployment);
  EXPECT_EQ(urls_.calls[0].artifact_id, "art-1");
  EXPECT_EQ(urls_.calls[0].step_id, "step-7");
  EXPECT_EQ(urls_.calls[0].attempt, 2u);
  EXPECT_FALSE(fs::exists(staging_ / hex())) << "the staged copy moved, not copied";
}

TEST_F(PlaceFileTest, WithoutDestDirTheFileLandsInTheStagingFolderUnderItsName) {
  PlaceFileBlock params;
  auto log = run(step_with(params));
  ASSERT_TRUE(log) << log.error().render();
  EXPECT_EQ(read_all(staging_ / "tool.bin"), content_);
  EXPECT_TRUE(log->starts_with("placed tool.bin -> " + (staging_ / "tool.bin").string() + " ("));

  // Named by its digest, the file is already where it is staged: only its mode changes.
  params.mode = "600";
  auto again = run(step_with(params, block_for(content_, hex())));
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(read_all(staging_ / hex()), content_);
  EXPECT_EQ(mode_of(staging_ / hex()), 0600u);
}

TEST_F(PlaceFileTest, AFileNameWithASlashFailsBeforeAnyUrlRequest) {
  for (const std::string name : {"a/b", "dir/", "/etc/passwd", "", ".", ".."}) {
    auto r = run(step_with(into(open_), block_for(content_, name)));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().render(),
              "artifact file_name " + zorvik::quoted(name) + " must be a plain file name, not a path");
  }
  EXPECT_TRUE(urls_.calls.empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(PlaceFileTest, AProtectedDestDirFailsBeforeAnyUrlRequest) {
  auto r = run(step_with(into(root_ / "config")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "destination " + (root_ / "config/tool.bin").string() +
                                    " resolves inside a protected path \u2014 refusing to write");
  EXPECT_TRUE(urls_.calls.empty());
}

TEST_F(PlaceFileTest, MissingBlocksAreRefused) {
  Step no_artifact = step_with(into(open_));
  no_artifact.artifact.reset();
  EXPECT_EQ(run(no_artifact).error().render(), "place_file step missing artifact");
  Step no_params = step_with(into(open_));
  no_params.place_file.reset();
  EXPECT_EQ(run(no_params).error().render(), "place_file step missing place_file params");
}

TEST_F(PlaceFileTest, OtherContentWithOverwriteFalseIsRefusedAndTheSameDigestSucceeds) {
  const fs::path dest = open_ / "tool.bin";
  auto params = into(open_);
  params.overwrite = false;
  params.mode = "0604";

  write_all(dest, "someone else's file");
  auto refused = run(step_with(params));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "destination already exists and overwrite is false: " + dest.string());
  EXPECT_EQ(read_all(dest), "someone else's file");

  write_all(dest, content_);
  ::chmod(dest.c_str(), 0600);
  auto kept = run(step_with(params));
  ASSERT_TRUE(kept) << kept.error().render();
  EXPECT_EQ(read_all(dest), content_);
  EXPECT_EQ(mode_of(dest), 0604u) << "mode applied to the file already in place";
  EXPECT_FALSE(fs::exists(staging_ / hex())) << "the staged copy is removed";

  write_all(dest, "old version");
  params.overwrite = true;
  auto replaced = run(step_with(params));
  ASSERT_TRUE(replaced) << replaced.error().render();
  EXPECT_EQ(read_all(dest), content_);
}

TEST_F(PlaceFileTest, AStagedFileOnDevShmIsCopiedBesideTheDestinationAndRenamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(shm.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(open_.c_str(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev) << "the test needs two file systems";

  auto params = into(open_ / "deep/er");
  params.mode = "0640";
  params.owner = "nobody:nogroup";
  auto log = run(step_with(params), shm.path() / kDeployment);
  ASSERT_TRUE(log) << log.error().render();

  const fs::path dest = open_ / "deep/er/tool.bin";
  EXPECT_EQ(read_all(dest), content_);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_FALSE(fs::exists(shm.path() / kDeployment / hex())) << "the staged source is removed";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tool.bin"}) << "no temporary file is left";
  EXPECT_EQ(*log, "placed tool.bin -> " + dest.string() + " (" + std::to_string(content_.size()) +
                      " bytes, sha256=" + hex() + ")\nmode 0640\nowner nobody:nogroup\n");
}

TEST_F(PlaceFileTest, RegisterNodeWithDestDirFailsAfterTheDownload) {
  auto params = into(open_);
  params.register_node = true;
  auto r = run(step_with(params));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_invalid_plan(r.error()));
  EXPECT_EQ(r.error().render(),
            "place_file_dest_dir_not_allowed_for_register_node: a register_node step must not set dest_dir \u2014 a "
            "node DLL always installs to the device's dll/{domain}/ directory, which is only known after the node "
            "is introspected. Remove dest_dir from this step.");
  EXPECT_EQ(server_->requests().size(), 1u) << "refused only after the download";
  EXPECT_TRUE(fs::exists(staging_ / hex())) << "the downloaded artefact stays staged";
  EXPECT_TRUE(nodes_.calls.empty());
  EXPECT_FALSE(fs::exists(open_ / "tool.bin"));
}

TEST_F(PlaceFileTest, RegisterNodeHandsTheStagedLibraryToNodeRegistration) {
  PlaceFileBlock params;
  params.register_node = true;
  params.mode = "0755";
  params.owner = "nobody";
  const Step step = step_with(params);
  auto log = run(step);
  ASSERT_TRUE(log) << log.error().render();

  ASSERT_EQ(nodes_.calls.size(), 1u);
  const auto& c = nodes_.calls[0];
  EXPECT_EQ(c.root, root_);
  EXPECT_EQ(c.staged, staging_ / hex());
  EXPECT_TRUE(c.staged_existed);
  EXPECT_EQ(c.file_name, "tool.bin");
  EXPECT_EQ(c.node_dir, root_ / "dll");
  EXPECT_EQ(c.hex, hex());
  EXPECT_EQ(c.digest, zorvik::testing::TestSigner::digest(content_));
  EXPECT_EQ(c.signatures, step.artifact->signatures);
  EXPECT_EQ(c.node_version, "0");
  EXPECT_EQ(c.deployment_id, kDeployment);
  // Mode and owner are echoed, not applied, on this path.
  EXPECT_EQ(*log, "placed tool.bin -> " + (root_ / "dll/example/tool.bin").string() + " (0 bytes, sha256=" + hex() +
                      ")\nmode 0755\nowner nobody\nregistered node version 0\n");
  EXPECT_NE(mode_of(staging_ / hex()), 0755u);
}

TEST_F(PlaceFileTest, AnInvalidModeFailsAfterTheDownload) {
  auto params = into(open_);
  params.mode = "0888";
  auto r = run(step_with(params));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "parse mode: invalid octal mode: 0888");
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_FALSE(fs::exists(open_ / "tool.bin"));
}

TEST_F(PlaceFileTest, ARemoteTrustListVersionAheadRefusesArtefactUse) {
  ASSERT_TRUE(store_->trust()->set_remote_trust_list_version(1));
  auto r = run(step_with(into(open_)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "trust is stale; synchronize before artifact use");
  EXPECT_FALSE(fs::exists(open_ / "tool.bin"));
  EXPECT_TRUE(fs::exists(staging_ / hex())) << "the downloaded artefact stays staged";
}

TEST_F(PlaceFileTest, AnArtefactThatDoesNotVerifyIsNeverPlaced) {
  serve("tampered bytes");
  auto r = run(step_with(into(open_)));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(open_ / "tool.bin"));
}

// ---------------------------------------------------------------------------
// The trust gate

TEST_F(PlaceFileTest, CurrentTrustRefusesWhileTheDeviceKnowsItIsBehind) {
  ASSERT_TRUE(current_trust(*store_->trust()));

  ASSERT_TRUE(store_->trust()->set_remote_trust_version(1));  // equal to the local set: fine
  ASSERT_TRUE(current_trust(*store_->trust()));
  ASSERT_TRUE(store_->trust()->set_remote_trust_version(2));
  auto org_behind = current_trust(*store_->trust());
  ASSERT_FALSE(org_behind);
  EXPECT_EQ(org_behind.error().render(), "trust is stale; synchronize before artifact use");

  ASSERT_TRUE(store_->trust()->set_remote_trust_version(1));
  ASSERT_TRUE(store_->trust()->set_remote_trust_list_version(0));  // no effective list counts as version 0
  ASSERT_TRUE(current_trust(*store_->trust()));
  ASSERT_TRUE(store_->trust()->set_remote_trust_list_version(1));
  auto list_behind = current_trust(*store_->trust());
  ASSERT_FALSE(list_behind);
  EXPECT_EQ(list_behind.error().render(), "trust is stale; synchronize before artifact use");
}

TEST_F(PlaceFileTest, ProvenanceWithoutCodeSigningStateNamesTheSignatureKeys) {
  const ArtifactBlock block = block_for(content_);
  const std::string digest = zorvik::testing::TestSigner::digest(content_);
  auto p = install_provenance(*store_->trust(), block, digest);
  ASSERT_TRUE(p) << p.error().render();
  EXPECT_EQ(*p, (InstallProvenance{.publisher = "",
                                   .node_domain = "",
                                   .signers = {signer_->fingerprint()},  // lower case
                                   .trust_list_version = 0}));

  auto wrong = install_provenance(*store_->trust(), block, zorvik::testing::TestSigner::digest("other"));
  EXPECT_FALSE(wrong);
  auto verified = current_verified_trust(*store_->trust(), block, digest);
  ASSERT_TRUE(verified) << verified.error().render();
  EXPECT_EQ(verified->trust_version, 1);
}

TEST_F(PlaceFileTest, ProvenanceWithCodeSigningStateTakesTheAttestation) {
  namespace fx = zorvik_agent::testing;
  auto maker = fx::MakerPki::create("Placement Test");
  ASSERT_TRUE(maker) << maker.error().render();
  ASSERT_TRUE(store_->trust()->set_codesign_anchors(maker->anchors()));

  // A block the maker attests for the node domain "example", without chunks.
  const std::string digest = zorvik::testing::TestSigner::digest(content_);
  auto attestation = fx::maker_attestation(*maker, zorvik::hex_lower(digest), "", "example");
  ASSERT_TRUE(attestation) << attestation.error().render();
  ArtifactBlock block = block_for(content_);
  block.signatures.clear();  // the attestation stands for the platform role
  block.attestation = *attestation;

  auto p = install_provenance(*store_->trust(), block, digest);
  ASSERT_TRUE(p) << p.error().render();
  EXPECT_EQ(p->publisher, "vantrel");
  EXPECT_EQ(p->node_domain, "example");
  ASSERT_FALSE(p->signers.empty());
  auto leaf = zorvik_agent::trust::codesign::crypto::b64(maker->release.chain.front());
  ASSERT_TRUE(leaf);
  EXPECT_EQ(p->signers.front(), zorvik::hex_lower(zorvik::testing::TestSigner::digest(*leaf)));
  EXPECT_EQ(p->trust_list_version, 0u);

  // The code-signing state holds no trust list: any recorded remote list is ahead.
  ASSERT_TRUE(store_->trust()->set_remote_trust_list_version(1));
  auto stale = install_provenance(*store_->trust(), block, digest);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().render(), "trust is stale; synchronize before artifact use");
}

// ---------------------------------------------------------------------------
// The file placer's last checks

TEST_F(PlaceFileTest, ALinkPlantedBeforeTheRenameIsCaughtByTheLastCheck) {
  const fs::path src = staging_ / "staged.bin";
  write_all(src, content_);
  const fs::path dest = open_ / "drop/tool.bin";
  int checks = 0;
  // Between the first check and the move, someone swaps the folder for a link into config.
  auto planted = FilePlacer::write_with_check(src, dest, std::nullopt, std::nullopt, true, std::nullopt, [&] {
    ++checks;
    fs::remove_all(open_ / "drop");
    fs::create_directory_symlink(root_ / "config", open_ / "drop");
    return check_dest(dest);
  });
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().render(),
            "destination " + dest.string() + " resolves inside a protected path \u2014 refusing to write");
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(fs::exists(root_ / "config/tool.bin"));
  EXPECT_EQ(read_all(src), content_);
}

TEST_F(PlaceFileTest, AFailedLastCheckAcrossFileSystemsRemovesTheTemporaryCopy) {
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  const fs::path src = shm.path() / "staged.bin";
  write_all(src, content_);
  const fs::path dest = open_ / "x/tool.bin";
  int checks = 0;
  auto r = FilePlacer::write_with_check(src, dest, 0644, std::nullopt, true, std::nullopt, [&]() -> zorvik::Status {
    // The first run comes before the rename that finds another device; the
    // second right before the copy is renamed into place.
    if (++checks == 2) return zorvik::fail("trust changed");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "trust changed");
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(fs::is_empty(open_ / "x")) << "neither the destination nor a temporary copy";
  EXPECT_EQ(read_all(src), content_);
}

TEST_F(PlaceFileTest, FilePlacerRefusesDestinationsThatAreNotAbsoluteAndPlain) {
  const fs::path src = staging_ / "staged.bin";
  write_all(src, content_);
  struct Case {
    fs::path dest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relative/tool.bin", "dest_path must be absolute: relative/tool.bin"},
      {open_ / "a/../tool.bin", "dest_path must not contain .. segments: " + (open_ / "a/../tool.bin").string()},
      {root_ / "tmp/tool.bin", "destination " + (root_ / "tmp/tool.bin").string() +
                                   " resolves inside a protected path \u2014 refusing to write"},
  };
  for (const auto& c : cases) {
    auto r = FilePlacer::write(src, c.dest, std::nullopt, std::nullopt, true, std::nullopt);
    ASSERT_FALSE(r) << c.dest;
    EXPECT_EQ(r.error().render(), c.error);
  }
  EXPECT_EQ(read_all(src), content_);
}

TEST(InvalidPlanError, DisplaysItsMessageAndIsFoundUnderContext) {
  const InvalidPlanError e{"bad \"plan\""};
  EXPECT_EQ(e.debug(), "InvalidPlanError(\"bad \\\"plan\\\"\")");
  const auto wrapped = e.to_error().context("step execution error");
  EXPECT_EQ(wrapped.render(), "step execution error: bad \"plan\"");
  EXPECT_TRUE(is_invalid_plan(wrapped));
  EXPECT_FALSE(is_invalid_plan(zorvik::Error("bad \"plan\"")));
}

}  // namespace
}  // namespace zorvik_agent::ota::place_file
