// Bundled node plug-ins: the index beside the agent, the per-node decisions
// of a pass, and the worker that waits for trust, over a real state.db and
// data/registry.db, with test plug-ins introspected by the real
// `zorvik-agent __node-introspect` child.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "node/bundled/bundled_nodes.hpp"
#include "node/install/node_module.hpp"
#include "node/registry/registry.hpp"
#include "support/platform_trust_fixture.hpp"
#include "support/trust_store_fixture.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"

namespace zorvik_agent::ota {
namespace {

using namespace zorvik_agent::node::bundled;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::must;
using zorvik_agent::artifact::ArtifactBlock;
using Kind = Outcome::Kind;
using Outcomes = std::vector<std::pair<std::string, Outcome>>;

}  // namespace

// Outcomes in failure messages as Kind("text").
void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << outcome.name() << "(" << zorvik::quoted(outcome.text) << ")";
}

namespace {

std::string plugin_bytes(const std::string& variant) {
  return must(zorvik::read_file(fs::path(ZORVIK_TEST_NODE_DIR) / ("test_node_" + variant + ".so")));
}

std::string node_json(const std::string& domain, const std::string& version, const ArtifactBlock& artifact) {
  zorvik::JsonWriter w;
  w.begin_object().member("domain", domain).member("node_version", version).key("artifact");
  artifact.write(w);
  w.end_object();
  return w.take();
}

std::string index_json(const std::vector<std::string>& nodes) {
  std::string out = R"({"schema":1,"nodes":[)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + nodes[i];
  return out + "]}";
}

// An index without nodes, padded with white space to `size` bytes.
std::string padded(std::size_t size) {
  std::string text = R"({"schema":1,"nodes":[]})";
  return text + std::string(size - text.size(), ' ');
}

class BundledNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(root_dir_.path());
    env_.set("ZORVIK_ROOT", root_.string())
        .unset("ZORVIK_DATA_DIR")
        .unset("ZORVIK_PROTECTED_PATHS_EXTRA")
        .unset("TEST_NODE_HEALTH")
        .unset("TEST_NODE_CAPABILITIES")
        .unset("TEST_NODE_DOMAIN");
    trust_ = zorvik_agent::testing::open_trust_store(root_ / "data/state.db");
    ASSERT_TRUE(trust_);
    bundled_ = std::make_shared<BundledNodeStore>(trust_->database(), trust_);
    signer_.emplace(must(zorvik::testing::TestSigner::generate()));
    options_.agent_executable = zorvik::testing::bin_path("zorvik-agent");
  }

  void write_index(const std::string& text) const { root_dir_.write("bundled-nodes/index.json", text); }

  // A signed block for `content`, the file placed in bundled-nodes/ when `place`.
  ArtifactBlock bundled(const std::string& content, const std::string& file_name, bool place = true) const {
    if (place) root_dir_.write("bundled-nodes/" + file_name, content);
    return zorvik_agent::testing::signed_block(*signer_, content, "art-" + file_name, file_name);
  }

  zorvik::Result<Outcomes> pass() {
    return run_pass_with(
        *bundled_, root_, [this] { ++installed_; }, options_);
  }

  std::optional<BundledNodeRow> recorded(const ArtifactBlock& b) const {
    return must(bundled_->get_bundled_node(b.sha256));
  }

  zorvik_agent::node::registry::Registry registry() const {
    return must(zorvik_agent::node::registry::Registry::open(root_ / "data/registry.db"));
  }

  // Registers `domain` at `version` with an install record for `sha`.
  void register_node(const std::string& domain, const std::string& version, const std::string& sha) const {
    zorvik_agent::node::registry::NodeRecord row;
    row.domain = domain;
    row.version = version;
    row.path = (root_ / "dll" / domain / "lib.so").string();
    row.source = "dep-0";
    zorvik_agent::node::registry::InstallRecord install;
    install.sha256 = sha;
    ASSERT_TRUE(registry().upsert_preserving_enabled_with_install(row, install));
  }

  zorvik::testing::TempDir root_dir_;
  zorvik::testing::ScopedEnv env_;
  fs::path root_;
  std::shared_ptr<zorvik_agent::trust::TrustStore> trust_;
  std::shared_ptr<BundledNodeStore> bundled_;
  std::optional<zorvik::testing::TestSigner> signer_;
  InstallOptions options_;
  int installed_ = 0;
};

TEST_F(BundledNodes, IndexRulesDecideTheWholePass) {
  // No index: nothing to do, and no worker.
  EXPECT_EQ(must(pass()), Outcomes{});
  EXPECT_FALSE(spawn(bundled_, root_, [] {}));

  const ArtifactBlock a = bundled("a", "a.so", false);
  const std::string node = node_json("test.a", "1.0.0", a);
  std::vector<std::string> many(65, node);
  struct Case {
    const char* what;
    std::string index;
    std::string error;  // rendered, up to the position of a parse error
  };
  const std::vector<Case> refused = {
      {"an extra top-level key", R"({"schema":1,"nodes":[],"extra":1})",
       "parse bundled node index: unknown field `extra`, expected `schema` or `nodes`"},
      {"an extra node key", R"({"schema":1,"nodes":[{"domain":"d","node_version":"1","artifact":{},"x":1}]})",
       "parse bundled node index: unknown field `x`, expected one of `domain`, `node_version`, `artifact`"},
      {"a longer array form", "[1,[],2]", "parse bundled node index: invalid length 3, expected at most 2 elements"},
      {"a missing key", R"({"schema":1})", "parse bundled node index: missing field `nodes`"},
      {"another schema", R"({"schema":2,"nodes":[]})", "bundled node index schema 2 is not supported"},
      {"65 nodes", index_json(many), "bundled node index lists more than 64 nodes"},
      {"one byte over 1 MiB", padded(kMaxIndexBytes + 1), "bundled node index is larger than 1048576 bytes"},
  };
  for (const Case& c : refused) {
    write_index(c.index);
    auto failed = pass();
    ASSERT_FALSE(failed) << c.what;
    EXPECT_TRUE(failed.error().render().starts_with(c.error)) << c.what << ": " << failed.error().render();
  }
  EXPECT_FALSE(recorded(a)) << "a failed pass records nothing";

  // At the limits, and in the array form, the index is read and its nodes decided.
  write_index(padded(kMaxIndexBytes));
  EXPECT_EQ(must(pass()), Outcomes{});
  many.pop_back();
  write_index(index_json(many));
  auto sixty_four = must(pass());
  ASSERT_EQ(sixty_four.size(), 64u);
  EXPECT_EQ(sixty_four.back(), (std::pair<std::string, Outcome>{
                                   "test.a", Outcome{Kind::WaitingForTrust, "no trust set has been received yet"}}));
  zorvik::JsonWriter w;
  a.write(w);
  write_index(R"([1,[["test.a","1.0.0",)" + w.take() + "]]]");
  EXPECT_EQ(must(pass()).size(), 1u);
}

TEST_F(BundledNodes, EachNodeIsDecidedOnItsOwn) {
  ArtifactBlock bad_sha = bundled("x", "x.so", false);
  bad_sha.sha256 = "xyz";
  const ArtifactBlock in_sub = bundled("sub", "sub/plug.so", false);
  const ArtifactBlock dots = bundled("dots", "..", false);
  const ArtifactBlock settled = bundled("settled", "settled.so", false);
  const ArtifactBlock same = bundled("same-1.2.0", "same.so", false);
  const ArtifactBlock same_short = bundled("same-1.2", "same.so", false);
  const ArtifactBlock newer = bundled("same-1.10.0", "same.so", false);
  const ArtifactBlock already = bundled("already", "already.so", false);

  ASSERT_TRUE(bundled_->put_bundled_node(settled.sha256, "test.settled", "1.0.0", "installed", ""));
  const auto settled_row = recorded(settled);
  register_node("test.same", "1.2.0", std::string(64, 'a'));
  std::string upper = already.sha256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  register_node("test.already", "0.1.0", upper);

  write_index(index_json({node_json("test.bad", "1.0.0", bad_sha), node_json("test.sub", "1.0.0", in_sub),
                          node_json("test.dots", "1.0.0", dots), node_json("test.settled", "1.0.0", settled),
                          node_json("test.same", "1.2.0", same), node_json("test.same", "1.2", same_short),
                          node_json("test.same", "1.10.0", newer), node_json("test.already", "0.0.1", already)}));
  const Outcomes expected = {
      {"test.bad", {Kind::Rejected, "artifact sha256 is not 64 hex characters"}},
      {"test.sub", {Kind::Rejected, R"(artifact file_name "sub/plug.so" must be a plain file name, not a path)"}},
      {"test.dots", {Kind::Rejected, R"(artifact file_name ".." must be a plain file name, not a path)"}},
      {"test.settled", {Kind::Settled, ""}},
      {"test.same", {Kind::NewerInstalled, ""}},
      {"test.same", {Kind::NewerInstalled, ""}},
      // Newer: installation proceeds, as far as the missing trust lets it.
      {"test.same", {Kind::WaitingForTrust, "no trust set has been received yet"}},
      {"test.already", {Kind::AlreadyInstalled, ""}},
  };
  EXPECT_EQ(must(pass()), expected);
  EXPECT_EQ(installed_, 0);

  EXPECT_EQ(must(bundled_->get_bundled_node("xyz"))->state, "rejected");
  EXPECT_EQ(recorded(in_sub)->detail, expected[1].second.text);
  EXPECT_EQ(recorded(settled), settled_row);
  EXPECT_FALSE(recorded(same));
  EXPECT_FALSE(recorded(same_short));
  EXPECT_EQ(recorded(newer)->state, "waiting_for_trust");
  EXPECT_EQ(recorded(already)->state, "installed");
  EXPECT_EQ(recorded(already)->domain, "test.already");
  EXPECT_FALSE(fs::exists(root_ / "dll"));
}

TEST_F(BundledNodes, WaitingNodesAreInstalledOnceTrustArrives) {
  const ArtifactBlock echo = bundled(plugin_bytes("echo"), "libecho.so");
  const ArtifactBlock big = bundled(plugin_bytes("big"), "libbig.so");
  const ArtifactBlock missing = bundled("never placed", "libmissing.so", false);
  write_index(index_json({node_json("test.echo", "1.0.0", echo), node_json("test.other", "1.0.0", big),
                          node_json("test.missing", "1.0.0", missing)}));

  WorkerOptions options;
  options.install = options_;
  std::vector<std::string> waiting;  // what the echo node's row says between passes
  options.pause = [&] {
    waiting.push_back(recorded(echo)->state + ": " + recorded(echo)->detail);
    if (waiting.size() == 2) zorvik_agent::testing::seed_platform_trust(*trust_, *signer_);  // trust arrives
  };
  auto on_installed = [&] { ++installed_; };
  EXPECT_EQ(run_worker(*bundled_, root_, on_installed, options), 3u);
  EXPECT_EQ(waiting, std::vector<std::string>(2, "waiting_for_trust: no trust set has been received yet"));
  EXPECT_EQ(installed_, 1);

  const fs::path final_path = root_ / "dll/test.echo/libecho.so";
  EXPECT_EQ(zorvik::read_file(final_path).value_or(""), plugin_bytes("echo"));
  EXPECT_TRUE(fs::exists(root_ / "bundled-nodes/libecho.so")) << "the bundled file stays";
  EXPECT_TRUE(fs::is_empty(root_ / "ota/bundled-nodes")) << "no staging folder is left";
  auto row = must(registry().get("test.echo"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->source, "bundled");
  EXPECT_EQ(row->version, "1.0.0");
  EXPECT_EQ(row->path, final_path.string());
  EXPECT_EQ(recorded(echo)->state, "installed");
  EXPECT_EQ(recorded(echo)->detail, "");

  // A plug-in registering as another domain than listed, and a missing file.
  EXPECT_EQ(recorded(big)->state, "rejected");
  EXPECT_EQ(recorded(big)->detail, R"(DLL registers as "test.big" but was attested for "test.other")");
  EXPECT_FALSE(fs::exists(root_ / "dll/test.big"));
  EXPECT_FALSE(must(registry().get("test.other")));
  EXPECT_EQ(recorded(missing)->detail, "open bundled artifact " + (root_ / "bundled-nodes/libmissing.so").string() +
                                           ": No such file or directory");

  // Later passes leave it: installed, then, once removed, settled for good.
  EXPECT_EQ(must(pass()).front().second, (Outcome{Kind::AlreadyInstalled, ""}));
  ASSERT_TRUE(node::install::unregister_node(root_, "test.echo"));
  EXPECT_EQ(must(pass()).front().second, (Outcome{Kind::Settled, ""}));
  EXPECT_FALSE(fs::exists(final_path));
  EXPECT_EQ(installed_, 1);
}

TEST_F(BundledNodes, TheWorkerStopsAtItsPassLimitOrAFailedPass) {
  const ArtifactBlock echo = bundled(plugin_bytes("echo"), "libecho.so");
  write_index(index_json({node_json("test.echo", "1.0.0", echo)}));
  WorkerOptions options;
  options.install = options_;
  int pauses = 0;
  options.pause = [&] { ++pauses; };
  options.max_passes = 3;
  EXPECT_EQ(run_worker(
                *bundled_, root_, [] {}, options),
            3u);
  EXPECT_EQ(pauses, 2);

  write_index("{");
  EXPECT_EQ(run_worker(
                *bundled_, root_, [] {}, options),
            1u);
}

TEST_F(BundledNodes, SpawnedWorkerInstallsAndNotifies) {
  zorvik_agent::testing::seed_platform_trust(*trust_, *signer_);
  const ArtifactBlock echo = bundled(plugin_bytes("echo"), "libecho.so");
  write_index(index_json({node_json("test.echo", "2.0.0", echo)}));
  std::promise<void> installed;
  WorkerOptions options;
  options.install = options_;
  const auto worker = spawn(
      bundled_, root_, [&installed] { installed.set_value(); }, options);
  ASSERT_TRUE(worker);
  ASSERT_EQ(installed.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(fs::exists(root_ / "dll/test.echo/libecho.so"));
  EXPECT_EQ(must(registry().get("test.echo"))->version, "2.0.0");
}

}  // namespace
}  // namespace zorvik_agent::ota
