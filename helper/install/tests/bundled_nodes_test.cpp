// The hand-over of the node plug-ins the app carries: the index rules, the
// check of the carried files, the copy into the install root as the test
// user (skipped when already there, repaired when not, never half done),
// the declaration asked of the bundled agent, and one pass of the agent's
// own bundled-node installer over what was handed over.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "install/bundled_nodes.hpp"
#include "node/bundled/bundled_nodes.hpp"
#include "root_builder.hpp"
#include "store/database.hpp"
#include "support/files.hpp"
#include "support/platform_trust_fixture.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;
using testing::asTestUser;

using zorvik::testing::must;

struct Carried {
  std::string domain;
  std::string version;
  std::string fileName;
  std::string content;
};

std::string record(const Carried& node, const std::string& digest) {
  return R"({"domain":")" + node.domain + R"(","node_version":")" + node.version + R"(","artifact":{"file_name":")" +
         node.fileName + R"(","sha256":")" + digest + R"("}})";
}

std::string indexOf(const std::vector<std::string>& records) {
  std::string out = R"({"schema":1,"nodes":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}

void writeFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

TEST(BundledNodesIndex, RulesOfTheIndex) {
  zorvik::testing::TempDir dir;
  const Carried shell{"lumbra-shell", "1.2.0", "liblumbra_shell.dylib", "shell"};
  const std::string digest = sha256Hex("shell");
  const std::string good = record(shell, digest);
  auto node = [&](const std::string& domain, const std::string& file, const std::string& sha) {
    return record(Carried{domain, "1.0.0", file, ""}, sha);
  };
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(node("lumbra-n" + std::to_string(i), "f" + std::to_string(i), digest));
  auto seventeen = sixteen;
  seventeen.push_back(node("lumbra-last", "last", digest));
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"one node", indexOf({good}), true},
      {"sixteen nodes", indexOf(sixteen), true},
      {"other members ignored",
       R"({"schema":1,"extra":true,"nodes":[{"domain":"lumbra-shell","node_version":"1.2.0","x":1,)"
       R"("artifact":{"file_name":"liblumbra_shell.dylib","signatures":[],"sha256":")" +
           digest + R"("}}]})",
       true},
      {"seventeen nodes", indexOf(seventeen), false},
      {"no nodes", indexOf({}), false},
      {"same domain twice", indexOf({good, node("lumbra-shell", "other", digest)}), false},
      {"same file twice", indexOf({good, node("lumbra-files", "liblumbra_shell.dylib", digest)}), false},
      {"a path as file name", indexOf({node("lumbra-shell", "../x", digest)}), false},
      {"a hidden file name", indexOf({node("lumbra-shell", ".x", digest)}), false},
      {"a slash in the file name", indexOf({node("lumbra-shell", "a/b", digest)}), false},
      {"a domain outside lumbra-", indexOf({node("other-shell", "x", digest)}), false},
      {"a short digest", indexOf({node("lumbra-shell", "x", digest.substr(1))}), false},
      {"schema 1.0", R"({"schema":1.0,"nodes":[)" + good + "]}", false},
      {"schema true", R"({"schema":true,"nodes":[)" + good + "]}", false},
      {"schema 2", R"({"schema":2,"nodes":[)" + good + "]}", false},
      {"a node that is no object", indexOf({"[]"}), false},
      {"a version starting with a letter", indexOf({record(Carried{"lumbra-shell", "v1", "x", ""}, digest)}), false},
      {"not JSON", "{", false},
      {"an array", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "index.json", c.text);
    const auto read = BundledNodes::index(dir.path());
    ASSERT_EQ(read.has_value(), c.valid);
    if (read) {
      EXPECT_EQ(read->first, c.text);
    }
  }
  // A digest written in upper case is kept in lower case.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  writeFile(dir / "index.json", indexOf({record(shell, upper)}));
  const auto read = BundledNodes::index(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->second, (std::vector<BundledNode>{{"lumbra-shell", "1.2.0", "liblumbra_shell.dylib", digest}}));
  // An index over 1 MiB is not read at all.
  writeFile(dir / "index.json", indexOf({good}) + std::string(BundledNodes::kIndexLimit, ' '));
  EXPECT_FALSE(BundledNodes::index(dir.path()));
}

TEST(BundledNodesIndex, PresentOnlyWhenEveryFileIsIntact) {
  zorvik::testing::TempDir dir;
  writeFile(dir / "a", "alpha");
  writeFile(dir / "b", "beta");
  const std::string index = indexOf({record(Carried{"lumbra-aa", "1.0.0", "a", ""}, sha256Hex("alpha")),
                                     record(Carried{"lumbra-bb", "1.0.0", "b", ""}, sha256Hex("beta"))});
  writeFile(dir / "index.json", index);
  EXPECT_EQ(BundledNodes::present(dir.path()).size(), 2u);

  writeFile(dir / "b", "betb");
  EXPECT_TRUE(BundledNodes::present(dir.path()).empty()) << "a changed file";
  fs::remove(dir / "b");
  EXPECT_TRUE(BundledNodes::present(dir.path()).empty()) << "a missing file";
  fs::create_symlink(dir / "a", dir / "b");
  EXPECT_TRUE(BundledNodes::present(dir.path()).empty()) << "a link";
  fs::remove(dir / "b");
  // Over 64 MiB: refused on its size, before anything is hashed.
  { std::ofstream(dir / "b") << ""; }
  fs::resize_file(dir / "b", BundledNodes::kFileLimit + 1);
  EXPECT_TRUE(BundledNodes::present(dir.path()).empty()) << "a file of 64 MiB and one byte";
}

class BundledHandOver : public testing::LumbraRoot {
 protected:
  void SetUp() override {
    LumbraRoot::SetUp();
    if (IsSkipped()) return;
    app_ = base_ / "Zorvik Lumbra.app";
    nodes_ = app_ / "Contents/Resources/nodes";
    fs::create_directories(nodes_);
    for (fs::path p = nodes_; p != base_; p = p.parent_path()) fs::permissions(p, fs::perms(0755));
    install();
  }

  LumbraEnvironment env() const {
    auto e = environment();
    e.helperPath = (app_ / "Contents/Helpers/zorvik-lumbra-helper").string();
    return e;
  }

  // The carried set: the files and an index naming them.
  void carry(const std::vector<Carried>& nodes) const {
    std::vector<std::string> records;
    for (const auto& node : nodes) {
      writeFile(nodes_ / node.fileName, node.content);
      fs::permissions(nodes_ / node.fileName, fs::perms(0644));
      records.push_back(record(node, sha256Hex(node.content)));
    }
    writeFile(nodes_ / "index.json", indexOf(records));
    fs::permissions(nodes_ / "index.json", fs::perms(0644));
  }

  void handOver() const {
    ASSERT_EQ(asTestUser([&] {
                auto layout = InstallLayout::open(root_, env(), false);
                BundledNodes::handOver(env(), *layout);
                return std::string("ok");
              }),
              "ok");
  }

  fs::path handed() const { return root_ / "bundled-nodes"; }
  ino_t inode(const fs::path& path) const { return fileStat(path).st_ino; }

  fs::path app_;
  fs::path nodes_;
  const std::vector<Carried> set_{{"lumbra-shell", "1.2.0", "liblumbra_shell.dylib", std::string(70000, 's')},
                                  {"lumbra-files", "1.0.0", "liblumbra_files.dylib", "files"}};
};

TEST_F(BundledHandOver, CopiesTheCarriedSetOnceAndRepairsIt) {
  carry(set_);
  handOver();
  EXPECT_EQ(fileStat(handed()).st_mode & 07777, 0700u);
  std::map<std::string, std::string> expected;
  for (const auto& name : {"index.json", "liblumbra_shell.dylib", "liblumbra_files.dylib"}) {
    EXPECT_EQ(must(zorvik::read_file(handed() / name)), must(zorvik::read_file(nodes_ / name))) << name;
    EXPECT_EQ(fileStat(handed() / name).st_mode & 07777, 0600u) << name;
  }
  EXPECT_FALSE(fs::exists(root_ / "bundled-nodes.new"));

  // The same set again: nothing is copied.
  const auto before = inode(handed() / "liblumbra_shell.dylib");
  handOver();
  EXPECT_EQ(inode(handed() / "liblumbra_shell.dylib"), before);

  // A file gone, or cut short, makes the next hand-over copy everything again.
  fs::remove(handed() / "liblumbra_files.dylib");
  handOver();
  EXPECT_EQ(must(zorvik::read_file(handed() / "liblumbra_files.dylib")), "files");
  fs::resize_file(handed() / "liblumbra_shell.dylib", 100);
  handOver();
  EXPECT_EQ(must(zorvik::read_file(handed() / "liblumbra_shell.dylib")), set_[0].content);

  // The layout still opens: nothing unknown was left in the root.
  EXPECT_EQ(withLayout([](InstallLayout&) { return std::string("ok"); }), "ok");
}

TEST_F(BundledHandOver, AFaultySetKeepsTheOldOne) {
  carry(set_);
  handOver();
  const auto before = testing::snapshot(handed());

  // One carried file whose digest differs from the index: nothing copied.
  auto changed = set_;
  changed[1].version = "1.0.1";
  carry(changed);
  writeFile(nodes_ / "liblumbra_files.dylib", "filez");
  handOver();
  EXPECT_EQ(testing::snapshot(handed()), before);
  EXPECT_FALSE(fs::exists(root_ / "bundled-nodes.new"));

  // An index that breaks a rule: nothing either.
  writeFile(nodes_ / "index.json", R"({"schema":1,"nodes":[]})");
  handOver();
  EXPECT_EQ(testing::snapshot(handed()), before);

  // No app bundle around the helper: nothing.
  carry(changed);
  ASSERT_EQ(asTestUser([&] {
              auto layout = InstallLayout::open(root_, env(), false);
              auto elsewhere = env();
              elsewhere.helperPath = (base_ / "zorvik-lumbra-helper").string();
              BundledNodes::handOver(elsewhere, *layout);
              return std::string("ok");
            }),
            "ok");
  EXPECT_EQ(testing::snapshot(handed()), before);
}

TEST_F(BundledHandOver, ASwapThatCannotFinishLeavesACompleteSet) {
  carry(set_);
  handOver();
  // Something in the old set the user cannot remove: the old set cannot be
  // cleared away, yet the new one must stand complete in its place.
  const auto stuck = handed() / "stuck";
  fs::create_directories(stuck);
  writeFile(stuck / "file", "root's");
  fs::permissions(stuck, fs::perms(0755));
  auto changed = set_;
  changed[0].content = std::string(80000, 't');
  changed[0].version = "1.2.1";
  carry(changed);
  handOver();
  for (const auto& name : {"index.json", "liblumbra_shell.dylib", "liblumbra_files.dylib"})
    EXPECT_EQ(must(zorvik::read_file(handed() / name)), must(zorvik::read_file(nodes_ / name))) << name;
  EXPECT_FALSE(fs::exists(handed() / "stuck"));
  // What was left of the old set sits under the staging name, which the
  // layout allows and the next copying hand-over clears first.
  EXPECT_TRUE(fs::exists(root_ / "bundled-nodes.new/stuck/file"));
  EXPECT_EQ(withLayout([](InstallLayout&) { return std::string("ok"); }), "ok");
  fs::remove_all(root_ / "bundled-nodes.new/stuck");
  changed[1].content = "files 2";
  carry(changed);
  handOver();
  EXPECT_FALSE(fs::exists(root_ / "bundled-nodes.new"));
  EXPECT_EQ(must(zorvik::read_file(handed() / "liblumbra_files.dylib")), "files 2");
}

TEST_F(BundledHandOver, DeclarationNeedsTheSetAndAnAgentThatLists) {
  carry(set_);
  const auto agent = app_ / "Contents/Resources/zorvik-agent";
  fs::copy_file(zorvik::testing::bin_path("zorvik-agent"), agent);
  fs::permissions(agent, fs::perms(0755));
  const auto declare = [&] { return asTestUser([&] { return BundledNodes::declaration(env()).value_or("none"); }); };
  EXPECT_EQ(declare(), "lumbra-shell@1.2.0,lumbra-files@1.0.0");

  // An agent that cannot list its nodes: no declaration.
  writeFile(agent, "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(declare(), "none");

  fs::copy_file(zorvik::testing::bin_path("zorvik-agent"), agent, fs::copy_options::overwrite_existing);
  writeFile(nodes_ / "liblumbra_files.dylib", "changed");
  EXPECT_EQ(declare(), "none") << "a carried file that is not intact";
}

// What the helper hands over is what the agent's bundled-node installer
// installs: one of its passes over the install root, with the platform
// trust in place, installs the carried shell plug-in.
TEST_F(BundledHandOver, TheAgentsInstallerInstallsWhatWasHandedOver) {
  const std::string plugin = must(zorvik::read_file(ZORVIK_LUMBRA_SHELL));
  auto signer = must(zorvik::testing::TestSigner::generate());
  const auto block = zorvik_agent::testing::signed_block(signer, plugin, "art-shell", "liblumbra_shell.dylib");
  zorvik::JsonWriter w;
  w.begin_object().member("domain", "lumbra-shell").member("node_version", "1.2.0").key("artifact");
  block.write(w);
  w.end_object();
  writeFile(nodes_ / "liblumbra_shell.dylib", plugin);
  writeFile(nodes_ / "index.json", indexOf({w.take()}));
  for (const char* name : {"liblumbra_shell.dylib", "index.json"}) fs::permissions(nodes_ / name, fs::perms(0644));
  handOver();
  ASSERT_TRUE(fs::is_regular_file(handed() / "liblumbra_shell.dylib"));

  zorvik::testing::ScopedEnv scoped;
  scoped.set("ZORVIK_ROOT", root_.string()).unset("ZORVIK_DATA_DIR").unset("ZORVIK_PROTECTED_PATHS_EXTRA");
  // state.db and the trust store as the agent's root opens them.
  auto database = must(zorvik_agent::store::Database::open(root_ / "data/state.db"));
  auto trust = std::make_shared<zorvik_agent::trust::TrustStore>(database);
  zorvik_agent::testing::seed_platform_trust(*trust, signer);
  zorvik_agent::node::bundled::BundledNodeStore bundled(database, trust);
  zorvik_agent::node::bundled::InstallOptions options;
  options.agent_executable = zorvik::testing::bin_path("zorvik-agent");
  const auto outcomes = must(zorvik_agent::node::bundled::run_pass_with(
      bundled, root_, [] {}, options));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].first, "lumbra-shell");
  EXPECT_EQ(outcomes[0].second.kind, zorvik_agent::node::bundled::Outcome::Kind::Installed) << outcomes[0].second.text;
}

}  // namespace
}  // namespace zorvik::lumbra
