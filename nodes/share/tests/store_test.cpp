// The share store's primitives on real files and sockets: owner-only
// records, private folders, atomic replacement beside other writers, the
// control socket's path, stale sockets, programs safe to run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "share_fixture.hpp"

namespace lumbra_share {
namespace {

using share_testing::Layout;
using share_testing::outcome;
using share_testing::uuid;
using zorvik::Json;

class ShareStore : public ::testing::Test {
 protected:
  Layout layout_;
};

TEST_F(ShareStore, OwnerOnlyRecords) {
  const std::string owner_only = "4 Local policy or share record must be owner-only.";
  // A JSON string of exactly `size` bytes.
  const auto record = [](std::size_t size) { return fmt::format("\"{}\"", std::string(size - 2, 'x')); };
  const auto at_limit = layout_.tree.file("limit.json", record(196608), 0600);
  const auto over = layout_.tree.file("over.json", record(196609), 0600);
  const auto open = layout_.tree.file("open.json", "{}", 0644);
  const auto linked = layout_.tree.file("linked.json", "{}", 0600);
  fs::create_hard_link(linked, layout_.tree / "second.json");
  const auto good = layout_.tree.file("good.json", "{}", 0600);
  const auto link = layout_.tree.link("link.json", good);
  const auto broken = layout_.tree.file("broken.json", "{", 0600);

  auto read = secure_json(at_limit);
  ASSERT_TRUE(read) << outcome(read);
  EXPECT_EQ(read->get<std::string>().size(), 196606u);
  EXPECT_EQ(outcome(secure_json(over)), owner_only);
  EXPECT_EQ(outcome(secure_json(open)), owner_only);
  EXPECT_EQ(outcome(secure_json(linked)), owner_only);
  EXPECT_EQ(outcome(secure_json(link)), "4 Local policy or share record could not be opened safely.");
  EXPECT_EQ(outcome(secure_json(layout_.tree / "missing.json")),
            "4 Local policy or share record could not be opened safely.");
  EXPECT_EQ(outcome(secure_json(broken)), "4 Local policy or share record is invalid.");
}

TEST_F(ShareStore, PrivateFolders) {
  ASSERT_EQ(outcome(dir(layout_.root())), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(layout_.shares().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::permissions(layout_.shares(), fs::perms(0775));
  EXPECT_EQ(outcome(dir(layout_.root())), "4 Share directory is not private.");
  fs::permissions(layout_.shares(), fs::perms(0755));
  EXPECT_EQ(outcome(dir(layout_.root())), "ok");

  // A linked plug-in folder is not followed.
  Layout other;
  other.tree.dir("root/nodes", 0700);
  other.tree.dir("elsewhere", 0700);
  other.tree.link("root/nodes/lumbra-share", other.tree / "elsewhere");
  EXPECT_EQ(outcome(run_dir(other.root())), "4 Unsafe share directory.");
  if (auto user = nodes_testing::test_user()) {
    other.tree.dir("root2/nodes", 0700);
    other.tree.give(*user, "root2/nodes");
    EXPECT_EQ(outcome(node_dir(other.tree / "root2")), "4 Share directory belongs to another user.");
  }
}

TEST_F(ShareStore, AtomicReplacementKeepsToItself) {
  ASSERT_EQ(outcome(dir(layout_.root())), "ok");
  const fs::path target = layout_.shares() / (uuid(1) + ".status");
  // Another writer's temporary file under the shared name stays untouched.
  const fs::path theirs = layout_.shares() / (uuid(1) + ".new");
  layout_.tree.file("root/nodes/lumbra-share/shares/" + uuid(1) + ".new", "half", 0600);

  ASSERT_TRUE(atomic(target, Json{{"b", 1}, {"a", "x"}}));
  EXPECT_EQ(zorvik::read_file(target).value(), R"({"a":"x","b":1})");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(zorvik::read_file(theirs).value(), "half");

  // A replacement the target's current content no longer wants is dropped.
  std::optional<Json> seen;
  auto kept = atomic(target, Json{{"c", 2}}, [&](const std::optional<Json>& current) {
    seen = current;
    return false;
  });
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(seen, (Json{{"a", "x"}, {"b", 1}}));
  EXPECT_EQ(zorvik::read_file(target).value(), R"({"a":"x","b":1})");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(layout_.shares())) ++files;
  EXPECT_EQ(files, 2u) << "no temporary file of ours is left";
}

TEST_F(ShareStore, ControlSocketPathLimit) {
  const std::string id = uuid(7);
  // The shares folder path plus "/<12>.sock" (18 bytes) makes the whole.
  const auto root_of_length = [&](std::size_t total) {
    const std::size_t fixed =
        layout_.tree.path().string().size() + 1 + std::string("/nodes/lumbra-share/shares").size() + 18;
    const std::string name(total - fixed, 'r');
    layout_.tree.dir(name, 0700);
    return layout_.tree / name;
  };
  const fs::path fits = root_of_length(103);
  auto at_limit = control_path(fits, id);
  ASSERT_TRUE(at_limit) << outcome(at_limit);
  EXPECT_EQ(at_limit->string().size(), 103u);
  EXPECT_EQ(at_limit->filename(), "000000070000.sock");
  EXPECT_EQ(outcome(control_path(root_of_length(104), id)), "2 State path is too long for sharing.");
}

TEST_F(ShareStore, StaleSockets) {
  const std::string id = uuid(8);
  const fs::path socket = control_path(layout_.root(), id).value();
  EXPECT_EQ(outcome(check_free(layout_.root(), id)), "ok");
  {
    share_testing::Listener served(socket);
    EXPECT_TRUE(alive(layout_.root(), id).value());
    EXPECT_EQ(outcome(check_free(layout_.root(), id)), "4 Share control collision; nothing was started.");
    EXPECT_EQ(outcome(clear_stale(layout_.root(), id)), "4 Share control collision; nothing was started.");
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
  }
  // A socket file nobody listens on any more.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_FALSE(alive(layout_.root(), id).value());
  EXPECT_EQ(outcome(cancel(layout_.root(), id)),
            "8 OUTCOME_UNKNOWN: share control disconnected; no unrelated process was signalled.");
  EXPECT_EQ(outcome(clear_stale(layout_.root(), id)), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_EQ(outcome(clear_stale(layout_.root(), id)), "ok") << "nothing there is fine";
}

TEST_F(ShareStore, SafePrograms) {
  const auto good = layout_.tree.file("bin/good", "#!/bin/sh\n", 0755);
  EXPECT_TRUE(safe_program(good));
  EXPECT_FALSE(safe_program(layout_.tree.file("bin/group-writable", "#!/bin/sh\n", 0775)));
  EXPECT_FALSE(safe_program(layout_.tree.file("bin/not-executable", "#!/bin/sh\n", 0644)));
  EXPECT_FALSE(safe_program(layout_.tree.link("bin/link", good)));
  EXPECT_FALSE(safe_program("bin/good"));
  const auto twice = layout_.tree.file("bin/twice", "#!/bin/sh\n", 0755);
  fs::create_hard_link(twice, layout_.tree / "bin/twice-again");
  EXPECT_FALSE(safe_program(twice));
  EXPECT_FALSE(safe_program(layout_.tree.dir("bin/folder")));
}

TEST_F(ShareStore, FreeBytes) {
  EXPECT_TRUE(free_bytes(layout_.root()).has_value());
  EXPECT_FALSE(free_bytes(layout_.tree / "missing").has_value());
}

}  // namespace
}  // namespace lumbra_share
