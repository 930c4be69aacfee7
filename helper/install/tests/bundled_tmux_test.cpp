// The tmux carried in the app: which shell plug-in uses the placed copy,
// where a usable tmux is, and its placement as bin/tmux by the test user
// over links, loose modes and a folder that is not owner-only. Debian's own
// /usr/bin/tmux is the system one.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "install/bundled_tmux.hpp"
#include "root_builder.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;
using testing::asTestUser;

TEST(BundledTmuxUse, ShellPlugInFromVersion120) {
  auto listing = [](const std::string& domain, const std::string& version) {
    NodeListing l;
    l.nodes[domain] = NodeListing::Node{version, "ok", true};
    return std::optional<NodeListing>(l);
  };
  EXPECT_FALSE(BundledTmux::used(std::nullopt));
  EXPECT_FALSE(BundledTmux::used(listing("lumbra-files", "9.0.0")));
  const std::pair<const char*, bool> cases[] = {{"1.1.9", false},        {"1.2.0", true}, {"1.10.0", true},
                                                {"1.2.0-beta.1", false}, {"2.0.0", true}, {"1.2", false},
                                                {"latest", false},       {"", false}};
  for (const auto& [version, used] : cases)
    EXPECT_EQ(BundledTmux::used(listing("lumbra-shell", version)), used) << version;
}

class CarriedTmux : public testing::LumbraRoot {
 protected:
  void SetUp() override {
    LumbraRoot::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::is_regular_file("/usr/bin/tmux")) << "Debian's tmux is the system one here";
    app_ = base_ / "Zorvik Lumbra.app";
    resources_ = app_ / "Contents/Resources";
    fs::create_directories(resources_);
    for (fs::path p = resources_; p != base_; p = p.parent_path()) fs::permissions(p, fs::perms(0755));
    install();
  }

  void carry(const std::string& bytes) const {
    std::ofstream(resources_ / "tmux", std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(resources_ / "tmux", fs::perms(0755));
  }

  LumbraEnvironment env() const {
    auto e = environment();
    e.helperPath = (app_ / "Contents/Helpers/zorvik-lumbra-helper").string();
    return e;
  }

  // Places the carried tmux as the test user, then answers
  // "<found own>/<found not own>".
  std::string placeThenFind(
      bool placeFirst = true, const std::function<void()>& opened = [] {}) const {
    return asTestUser([&] {
      auto layout = InstallLayout::open(root_, env(), false);
      opened();
      if (placeFirst) BundledTmux::place(env(), *layout);
      return BundledTmux::found(*layout, true) + "/" + BundledTmux::found(*layout, false);
    });
  }

  fs::path placed() const { return root_ / "bin/tmux"; }
  mode_t modeOf(const fs::path& path) const { return fileStat(path).st_mode & 07777; }
  std::string content(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path app_;
  fs::path resources_;
};

TEST_F(CarriedTmux, PlacedAsAFreshOwnerFileOverLinksAndLooseModes) {
  const std::string bytes = "#!/bin/sh\necho carried tmux\n";
  carry(bytes);
  EXPECT_TRUE(asTestUser([&] { return std::string(BundledTmux::carried(env()) ? "yes" : "no"); }) == "yes");
  EXPECT_EQ(placeThenFind(), "bundled/system");
  EXPECT_EQ(content(placed()), bytes);
  EXPECT_EQ(modeOf(placed()), 0755u);

  // In place already: left alone.
  const auto inode = fileStat(placed()).st_ino;
  EXPECT_EQ(placeThenFind(), "bundled/system");
  EXPECT_EQ(fileStat(placed()).st_ino, inode);

  // A link to the system tmux does not count, and is replaced by a file.
  fs::remove(placed());
  fs::create_symlink("/usr/bin/tmux", placed());
  EXPECT_EQ(placeThenFind(false), "system/system");
  EXPECT_EQ(placeThenFind(), "bundled/system");
  EXPECT_FALSE(fs::is_symlink(placed()));
  EXPECT_EQ(content(placed()), bytes);
  EXPECT_EQ(content("/usr/bin/tmux").substr(0, 4),
            "\x7f"
            "ELF")
      << "the link's target was not written";

  // Group-writable: not "bundled"; rewritten with 0755.
  fs::permissions(placed(), fs::perms(0775));
  EXPECT_EQ(placeThenFind(false), "system/system");
  EXPECT_EQ(placeThenFind(), "bundled/system");
  EXPECT_EQ(modeOf(placed()), 0755u);

  // Another carried tmux replaces the placed one.
  carry("#!/bin/sh\necho newer\n");
  placeThenFind();
  EXPECT_EQ(content(placed()), "#!/bin/sh\necho newer\n");
}

TEST_F(CarriedTmux, NothingPlacedWhenBinIsNotOwnerOnlyOrTheCopyTooLarge) {
  carry("#!/bin/sh\n");
  // A bin folder that others may read (opened the layout, it was still
  // owner-only): the placement stops.
  EXPECT_EQ(placeThenFind(true, [&] { fs::permissions(root_ / "bin", fs::perms(0755)); }), "system/system");
  EXPECT_FALSE(fs::exists(placed()));

  // With bin owner-only again (made afresh by the layout) it is placed.
  fs::remove_all(root_ / "bin");
  EXPECT_EQ(placeThenFind(), "bundled/system");
  EXPECT_EQ(modeOf(root_ / "bin"), 0700u);

  // Over 16 MiB is never placed.
  fs::remove(placed());
  { std::ofstream(resources_ / "tmux") << "#!/bin/sh\n"; }
  fs::resize_file(resources_ / "tmux", BundledTmux::kLimit + 1);
  EXPECT_EQ(placeThenFind(), "system/system");
  EXPECT_FALSE(fs::exists(placed()));
  fs::resize_file(resources_ / "tmux", BundledTmux::kLimit);
  EXPECT_EQ(placeThenFind(), "bundled/system") << "16 MiB exactly is placed";
}

TEST_F(CarriedTmux, NotCarriedUnlessARegularFile) {
  const auto carried = [&] {
    return asTestUser([&] { return std::string(BundledTmux::carried(env()) ? "yes" : "no"); });
  };
  EXPECT_EQ(carried(), "no");
  EXPECT_EQ(placeThenFind(), "system/system");
  EXPECT_FALSE(fs::exists(placed()));
  fs::create_symlink("/usr/bin/tmux", resources_ / "tmux");
  EXPECT_EQ(carried(), "no");
  EXPECT_EQ(placeThenFind(), "system/system");
  EXPECT_FALSE(fs::exists(placed()));
}

}  // namespace
}  // namespace zorvik::lumbra
