// The prestager against a real state.db, artefacts served by a loopback
// HTTPS server and signed by the organisation's "platform" key, with URL
// grants arriving through the engine or straight into its grant registry.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "ota/download/download.hpp"
#include "ota/engine/engine_session_fixture.hpp"
#include "ota/engine/prestager.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/https_server.hpp"
#include "testing/results.hpp"

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

namespace prestage = zorvik_agent::ota::engine::prestage;
namespace manifest = zorvik_agent::ota::manifest;
namespace store = zorvik_agent::ota::state;
using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik::testing::must;

TEST(PrestagePassInterval, FiveToFourteenSecondsByTheDeviceIdsLength) {
  struct Case {
    std::string device_id;
    std::chrono::seconds interval;
  };
  const Case cases[] = {{"", 5s}, {"abcde", 10s}, {std::string(20, 'x'), 5s}, {"123456789", 14s}};
  for (const auto& c : cases) EXPECT_EQ(prestage::pass_interval(c.device_id), c.interval) << c.device_id;
}

class Prestager : public zorvik_agent::testing::EngineSessionTest {
 protected:
  void TearDown() override {
    prestager_.reset();
    EngineSessionTest::TearDown();
  }

  void start() {
    zorvik_agent::ota::download::HttpsDownloaderOptions options;
    options.ca_file = server_->ca_cert_path().string();
    auto downloader = must(zorvik_agent::ota::download::HttpsDownloader::create(options));
    prestager_ = prestage::Prestager::start(store_, downloader, engine_->grants(), root(),
                                            std::string(zorvik_agent::testing::kEngineDevice), false,
                                            {.pass_interval = 20ms, .grant_wait = 50ms});
  }
  // Ends the thread and waits for it.
  void stop() { prestager_.reset(); }

  // A block signed by the platform key for `content`, served at /a/<id>.
  manifest::ArtifactBlock serve(const std::string& id, const std::string& content) {
    server_->handle("GET", "/a/" + id,
                    zorvik::testing::serve_file({.content = std::make_shared<const std::string>(content)}));
    return zorvik_agent::ota::testing::signed_block(*platform_signer_, content, id, id + ".bin");
  }
  std::string url(const std::string& id) const { return server_->url("/a/" + id); }

  std::optional<store::StagedArtifactRow> staged(const manifest::ArtifactBlock& block) {
    return must(store_->get_staged_artifact(block.sha256));
  }
  bool staged_and_protected(const manifest::ArtifactBlock& block) {
    const auto row = staged(block);
    return row && row->gc_protected;
  }
  std::size_t requests_for(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path == "/a/" + id;
    return n;
  }

  std::unique_ptr<zorvik::testing::HttpsServer> server_ = must(zorvik::testing::HttpsServer::start());
  std::unique_ptr<prestage::Prestager> prestager_;
};

TEST_F(Prestager, AQueuedSessionsArtefactsAreStagedVerifiedAndProtectedOnceGranted) {
  auto m = shell_manifest("d1");
  const auto tool = serve("tool", "tool bytes");
  const auto module = serve("module", "module bytes");
  m.components[0].steps[0].artifact = tool;
  auto second = m.components[0].steps[0];
  second.step_id = "s2";
  second.artifact.reset();
  second.primitive = "update_module";
  second.module = manifest::ModuleBlock{"flasher", 1, 1, false, module};
  m.components[0].steps.push_back(second);
  queue(m);

  start();
  // One grant as the cloud sends it on the url topic, one straight into the registry.
  engine_->handle_url_grant(R"({"deployment_id":"d1","artifact_id":"tool","url":")" + url("tool") + R"("})");
  engine_->grants()->grant_with_expiry("d1", "module", url("module"), std::nullopt);

  ASSERT_TRUE(eventually([&] { return staged_and_protected(tool) && staged_and_protected(module); }));
  stop();

  for (const auto& [block, content] : {std::pair{tool, "tool bytes"}, std::pair{module, "module bytes"}}) {
    const auto row = staged(block).value();
    EXPECT_EQ(row.artifact_id, block.artifact_id);
    EXPECT_EQ(zorvik::read_file(row.path).value_or(""), content) << row.path;
    EXPECT_EQ(std::filesystem::path(row.path).parent_path(), root() / "ota" / "staging");
  }
  EXPECT_EQ(requests_for("tool"), 1u) << "a staged artefact is not fetched again";
  EXPECT_EQ(requests_for("module"), 1u);
  EXPECT_EQ(session("d1").status, SessionStatus::queued) << "the session itself is not touched";
  EXPECT_TRUE(rows_of("d1").empty()) << "nothing is reported";
}

// A session queued by an earlier process: its manifest is read from state.db,
// however large (module storage, memory only, neither survives a restart
// nor holds an item over 16 KiB).
TEST_F(Prestager, ALargeManifestQueuedBeforeARestartIsStaged) {
  auto m = shell_manifest("d-big");
  const auto block = serve("big", "big bytes");
  m.components[0].steps[0].artifact = block;
  m.components[0].steps[0].params.args.push_back(std::string(20 * 1024, 'x'));
  queue(m);
  ASSERT_GT(must(store_->get_manifest("d-big")).value_or("").size(), 20u * 1024);

  // The restart: a new store over the same file, a new engine, nothing in memory.
  engine_->stop();
  store_ = must(store::OtaStateStore::open(store::default_state_db_path(root())));
  storage_ = std::make_shared<zorvik_core::runtime::MemoryStorage>();
  rebuild_engine([](auto&) {});
  engine_->grants()->grant_with_expiry("d-big", "big", url("big"), std::nullopt);
  start();
  EXPECT_TRUE(eventually([&] { return staged_and_protected(block); }));
}

// Passes remember a session's verified manifest by its stored bytes: bytes
// changed under the same session are verified again, so a tampered manifest
// is never taken for the one verified before it, and a newly signed one is
// staged.
TEST_F(Prestager, AStoredManifestThatChangesIsVerifiedAgain) {
  auto m = shell_manifest("d1");
  const auto first = serve("first", "first bytes");
  m.components[0].steps[0].artifact = first;
  queue(m);
  engine_->grants()->grant_with_expiry("d1", "first", url("first"), std::nullopt);
  start();
  ASSERT_TRUE(eventually([&] { return staged_and_protected(first); }));

  // The same session's manifest, now naming another artefact, with the old
  // signature left in place.
  auto changed = m;
  const auto second = serve("second", "second bytes");
  changed.components[0].steps[0].artifact = second;
  auto tampered = zorvik::Json::parse(signed_manifest(changed));
  tampered["signature"] = zorvik::Json::parse(signed_manifest(m))["signature"];
  ASSERT_TRUE(store_->put_manifest("d1", tampered.dump()));
  engine_->grants()->grant_with_expiry("d1", "second", url("second"), std::nullopt);
  // A session queued after the change: the pass that stages it has read d1's
  // new bytes (d1 comes first in a pass).
  auto later = shell_manifest("d2");
  const auto marker = serve("marker", "marker bytes");
  later.components[0].steps[0].artifact = marker;
  queue(later);
  engine_->grants()->grant_with_expiry("d2", "marker", url("marker"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return staged_and_protected(marker); }));
  EXPECT_EQ(requests_for("second"), 0u) << "a manifest that does not verify stages nothing";

  ASSERT_TRUE(store_->put_manifest("d1", signed_manifest(changed)));
  EXPECT_TRUE(eventually([&] { return staged_and_protected(second); }));
}

TEST_F(Prestager, AWindowGatedSessionIsStagedOnlyWhileItsWindowAllows) {
  store::WindowSet set;
  set.windows_rev = "r1";
  set.computed_at = "2026-01-01T00:00:00Z";
  set.windows.push_back({"always", "UTC", {0, 1, 2, 3, 4, 5, 6}, "00:00", 24 * 60});
  set.windows.push_back({"never", "UTC", {}, "00:00", 60});
  ASSERT_TRUE(store_->replace_window_set(set));

  auto closed = shell_manifest("d-closed");
  closed.window_policy = "window_only";
  closed.window_selection = std::vector<std::string>{"never"};
  const auto closed_block = serve("closed", "closed bytes");
  closed.components[0].steps[0].artifact = closed_block;
  queue(closed);

  auto open = shell_manifest("d-open");
  open.window_policy = "next_window";
  open.window_selection = std::vector<std::string>{"always"};
  const auto open_block = serve("open", "open bytes");
  open.components[0].steps[0].artifact = open_block;
  queue(open);

  engine_->grants()->grant_with_expiry("d-closed", "closed", url("closed"), std::nullopt);
  engine_->grants()->grant_with_expiry("d-open", "open", url("open"), std::nullopt);
  start();

  ASSERT_TRUE(eventually([&] { return staged_and_protected(open_block); }));
  stop();  // the pass that staged it has visited both sessions

  EXPECT_FALSE(staged(closed_block));
  EXPECT_EQ(requests_for("closed"), 0u);
}

}  // namespace
