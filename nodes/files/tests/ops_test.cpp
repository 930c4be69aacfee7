#include "lumbra_files/ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tree_fixture.hpp"

namespace lumbra_files {
namespace {

using testing::ok_json;
using testing::Tree;
using zorvik::Json;

// What an open handle points at.
ino_t inode_of_fd(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.dir("a/src/lib");
    t.dir("b/src/lib");
    t.file("a/f.txt", "hello");
    t.file("a/hl.txt", "two names");
    t.hardlink("a/hl.txt", "a/hl2.txt");
    t.fifo("a/pipe");
    t.symlink("f.txt", "a/link-file");
    t.symlink("src", "a/link-dir");
    t.file("a/.git/config");
    t.file("a/node_modules/.env");
    t.file("a/node_modules/pkg.js", "module");
    t.file("a/Library/Keychains/login");
    t.file("a/zroot/x");
    t.file("c/f.txt");
  }
  Tree t;
};

TEST_F(ResolveTest, RefusesWithTheCodeAndMessageOfEachRule) {
  const auto grant = t.grant({"a", "b"}, policy::Scope::Folders, "a/zroot");
  const std::string a = t / "a";
  const std::string sensitive = "SENSITIVE_PATH_DENIED: credential and sensitive names are excluded";
  struct Case {
    std::string path;
    bool dir;
    ops::FailKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", false, ops::FailKind::BadRequest, "path must be 1 to 4096 bytes"},
      {"/" + std::string(4096, 'x'), false, ops::FailKind::BadRequest, "path must be 1 to 4096 bytes"},
      // ".." is refused as written, even where cleaning would land inside a root.
      {a + "/../a/f.txt", false, ops::FailKind::Forbidden,
       "PATH_OUTSIDE_SCOPE: '..' and drive prefixes are not accepted"},
      {"src/..", true, ops::FailKind::Forbidden, "PATH_OUTSIDE_SCOPE: '..' and drive prefixes are not accepted"},
      {t / "c/f.txt", false, ops::FailKind::Forbidden, "PATH_OUTSIDE_SCOPE: path is outside the approved roots"},
      {t.path().string() + "/a-sibling", true, ops::FailKind::Forbidden,
       "PATH_OUTSIDE_SCOPE: path is outside the approved roots"},
      {a + "/zroot/x", false, ops::FailKind::Forbidden, "SENSITIVE_PATH_DENIED: the agent root is excluded from reads"},
      {a + "/.git/config", false, ops::FailKind::Forbidden, sensitive},
      {a + "/.ssh", true, ops::FailKind::Forbidden, sensitive},
      {"node_modules/.env", false, ops::FailKind::Forbidden, sensitive},
      {a + "/Library/Keychains/login", false, ops::FailKind::Forbidden, sensitive},
      {a + "/hl.txt", false, ops::FailKind::Forbidden, "SAFE_OPEN_DENIED: hard-linked files are not read"},
      {a + "/pipe", false, ops::FailKind::Forbidden, "SPECIAL_FILE_DENIED: only regular files are read"},
      {a + "/link-file", false, ops::FailKind::Forbidden, "SAFE_OPEN_DENIED: symlinks are not followed"},
      {a + "/link-dir", true, ops::FailKind::Forbidden, "SAFE_OPEN_DENIED: symlinks are not followed"},
      {a + "/link-dir/lib", true, ops::FailKind::Forbidden, "SAFE_OPEN_DENIED: symlinks are not followed"},
      {a, false, ops::FailKind::WrongType, "path is not a regular file"},
      {a + "/src", false, ops::FailKind::Forbidden, "SPECIAL_FILE_DENIED: only regular files are read"},
      {a + "/f.txt", true, ops::FailKind::WrongType, "path is not the expected file or directory"},
      {a + "/f.txt/x", false, ops::FailKind::WrongType, "path is not the expected file or directory"},
      {a + "/missing.txt", false, ops::FailKind::Unreadable, "path does not exist"},
  };
  for (const auto& c : cases) {
    auto r = ops::resolve(grant, c.path, c.dir);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), (ops::Fail{c.kind, c.message})) << c.path;
  }
  EXPECT_EQ(ops::code_of(ops::FailKind::BadRequest), 2);
  EXPECT_EQ(ops::code_of(ops::FailKind::Forbidden), 4);
  EXPECT_EQ(ops::code_of(ops::FailKind::WrongType), 5);
  EXPECT_EQ(ops::code_of(ops::FailKind::Unreadable), 6);
  EXPECT_EQ(ops::code_of(ops::FailKind::TooLarge), 7);
}

TEST_F(ResolveTest, OpensCleanPathsAndRelativePathsUnderTheFirstRoot) {
  const auto grant = t.grant({"a", "b"});
  const std::string a = t / "a";
  struct Case {
    std::string path;
    bool dir;
    std::string resolved;
  };
  const std::vector<Case> cases = {
      {".", true, a},
      {"src/lib", true, a + "/src/lib"},  // b holds src/lib too; the first root wins
      {"./src//lib/", true, a + "/src/lib"},
      {a + "/./src", true, a + "/src"},
      {t / "b/src", true, t / "b/src"},
      {"f.txt", false, a + "/f.txt"},
      {a + "/node_modules", true, a + "/node_modules"},
      {a + "/node_modules/pkg.js", false, a + "/node_modules/pkg.js"},
  };
  for (const auto& c : cases) {
    auto r = ops::resolve(grant, c.path, c.dir);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message;
    EXPECT_EQ(r->path, c.resolved);
    EXPECT_EQ(inode_of_fd(r->fd.get()), inode_of(c.resolved)) << c.path;
  }
}

TEST_F(ResolveTest, MountPointsBelowARootAreRefusedExceptUnderTheDiskScope) {
  if (!t.mount_tmpfs("a/mnt")) GTEST_SKIP() << "mounting is not allowed here";
  t.file("a/mnt/f.txt", "on tmpfs");
  const std::string mounted = t / "a/mnt/f.txt";
  const std::string refused = "PATH_OUTSIDE_SCOPE: mount points under an approved root are not followed";
  for (auto scope : {policy::Scope::Folders, policy::Scope::Home}) {
    const auto grant = t.grant({"a"}, scope);
    for (const auto& [path, dir] : {std::pair{mounted, false}, std::pair{t / "a/mnt", true}}) {
      auto r = ops::resolve(grant, path, dir);
      ASSERT_FALSE(r.has_value()) << path;
      EXPECT_EQ(r.error(), (ops::Fail{ops::FailKind::Forbidden, refused}));
    }
  }
  const auto disk = t.grant({"/"}, policy::Scope::Disk);
  auto r = ops::resolve(disk, mounted, false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(inode_of_fd(r->fd.get()), inode_of(mounted));
  auto off = ops::resolve(disk, "/proc/self/status", false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().message, "PATH_OUTSIDE_SCOPE: other volumes and network mounts are not this computer's disk");
}

TEST_F(ResolveTest, AnEntryOfAResolvedFolderResolvesAsItsFullPathWould) {
  t.file("a/Library/Cookies");
  t.file("a/Library/notes.txt", "n");
  t.file("a/sub/Cookies", "c");
  // Where mounting is allowed, a mount point is among the entries too.
  (void)t.mount_tmpfs("a/sub/mnt");
  for (auto scope : {policy::Scope::Folders, policy::Scope::Disk}) {
    const auto grant =
        scope == policy::Scope::Disk ? t.grant({"/"}, scope, "a/zroot") : t.grant({"a", "b"}, scope, "a/zroot");
    for (const std::string folder : {"a", "a/Library", "a/sub", "a/node_modules"}) {
      auto opened = ops::resolve(grant, t / folder, true);
      ASSERT_TRUE(opened.has_value()) << folder << ": " << opened.error().message;
      for (const std::string name : {"f.txt", "hl.txt", "pipe", "link-file", "link-dir", "src", ".git", "zroot",
                                     "Cookies", "Keychains", "notes.txt", "mnt", ".env", "pkg.js", "nothing"}) {
        for (bool dir : {false, true}) {
          auto direct = ops::resolve(grant, t / folder + "/" + name, dir);
          auto entry = ops::resolve_in(grant, *opened, name, dir);
          const std::string what = folder + "/" + name + (dir ? " as folder" : " as file");
          ASSERT_EQ(direct.has_value(), entry.has_value()) << what;
          if (direct) {
            EXPECT_EQ(entry->path, direct->path) << what;
            EXPECT_EQ(inode_of_fd(entry->fd.get()), inode_of_fd(direct->fd.get())) << what;
          } else {
            EXPECT_EQ(entry.error(), direct.error()) << what;
          }
        }
      }
    }
  }
}

TEST(ParamsTest, RulesGiveTheirMessages) {
  const Json p = Json::parse(R"({"depth":0,"big":5,"frac":2.5,"neg":-1,"text":"2","nul":null,"ok":4,"s":"x"})");
  struct Case {
    std::string name;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> usize = {
      {"depth", "'depth' must be from 1 to 4"},
      {"big", "'big' must be from 1 to 4"},
      {"frac", "'frac' must be an integer from 1 to 4"},
      {"neg", "'neg' must be an integer from 1 to 4"},
      {"text", "'text' must be an integer"},
      {"nul", "'nul' must be an integer"},
      {"ok", ""},
      {"absent", ""},
  };
  for (const auto& c : usize) {
    auto r = ops::optional_usize(p, c.name, 3, 4);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, c.name == "ok" ? 4u : 3u);
    } else {
      EXPECT_EQ(r, std::unexpected(c.message)) << c.name;
    }
  }
  EXPECT_EQ(ops::required_str(p, "absent"), std::unexpected(std::string("'absent' is required")));
  EXPECT_EQ(ops::required_str(p, "ok"), std::unexpected(std::string("'ok' must be a string")));
  EXPECT_EQ(ops::optional_str(p, "nul", "."), std::unexpected(std::string("'nul' must be a string")));
  EXPECT_EQ(ops::optional_str(p, "absent", "."), std::string("."));
  EXPECT_EQ(ops::optional_str(p, "s", "."), std::string("x"));
  // The first unknown member in byte order is named.
  EXPECT_EQ(ops::unexpected(p, {"depth", "frac", "neg", "nul", "ok", "s", "text"}), "unknown parameter 'big'");
  EXPECT_EQ(ops::unexpected(p, {"big", "depth", "frac", "neg", "nul", "ok", "s", "text"}), std::nullopt);
}

TEST(GetStatusTest, AnswersTheGrantOrNamesTheFirstParameter) {
  Tree t;
  t.dir("a");
  t.dir("b");
  const auto grant = t.grant({"a", "b"});
  EXPECT_EQ(ops::get_status(grant, Json::parse(R"({"zeta":1,"alpha":2})")),
            (ops::Outcome{2, "get_status takes no parameters; remove 'alpha'"}));
  EXPECT_EQ(ops::get_status(grant, Json::object()),
            (ops::Outcome{0, R"({"approved_roots":[")" + (t / "a") + R"(",")" + (t / "b") +
                                 R"("],"binding_id":"bind-1","domain":"lumbra-files","policy_schema":1,)"
                                 R"("read_approved":true,"read_only":true,"shell_enabled":false})"}));
}

// (path relative to the tree, type) of each entry, in answer order.
std::vector<std::pair<std::string, std::string>> listed(const Tree& t, const Json& answer) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string prefix = t / "r/";
  for (const auto& e : answer["entries"]) {
    const std::string path = e["path"];
    EXPECT_TRUE(path.starts_with(prefix)) << path;
    EXPECT_EQ(e["name"], path.substr(path.rfind('/') + 1));
    out.emplace_back(path.substr(prefix.size()), e["type"]);
  }
  return out;
}

TEST(ListDirectoryTest, ExpandsTheGreatestSubfolderFirstAndLeavesOutWhatIsNeverShown) {
  Tree t;
  t.file("r/a/x.txt");
  t.file("r/a/deeper/z.txt");
  t.file("r/b/y.txt");
  t.file("r/f.txt", std::string(1234, 'f'));
  t.file("r/.env", "SECRET=1");
  t.file("r/.git/HEAD");
  t.file("r/node_modules/m/deep.txt");
  t.file("r/zagent/config");
  t.file(std::string("r/bad-\xff-name"));
  t.symlink("f.txt", "r/link");
  t.fifo("r/pipe");
  const auto grant = t.grant({"r"}, policy::Scope::Folders, "r/zagent");

  const Json depth2 = ok_json(ops::list_directory(grant, Json::parse(R"({"depth":2})")));
  EXPECT_EQ(depth2["path"], t / "r");
  EXPECT_EQ(depth2["truncated"], false);
  EXPECT_EQ(depth2["read_only"], true);
  using E = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(listed(t, depth2), (E{{"a", "directory"},
                                  {"b", "directory"},
                                  {"f.txt", "file"},
                                  {"link", "symlink"},
                                  {"node_modules", "directory"},
                                  {"pipe", "special"},
                                  {"b/y.txt", "file"},
                                  {"a/deeper", "directory"},
                                  {"a/x.txt", "file"}}));
  EXPECT_EQ(depth2["entries"][2]["size_bytes"], 1234);

  // Depth 1 lists the folder alone; node_modules is listable itself.
  const Json nm = ok_json(ops::list_directory(grant, Json::parse(R"({"path":"node_modules","depth":4})")));
  EXPECT_EQ(listed(t, nm), (E{{"node_modules/m", "directory"}, {"node_modules/m/deep.txt", "file"}}));
  const Json depth1 = ok_json(ops::list_directory(grant, Json::object()));
  EXPECT_EQ(depth1["entries"].size(), 6u);
}

TEST(ListDirectoryTest, KeepsExactlyMaxEntriesAndTruncatesOnlyWhenMoreExist) {
  Tree t;
  for (char c = 'a'; c <= 'e'; ++c) t.file(std::string("r/") + c);
  t.file("r/.env");  // left out, so not counted
  const auto grant = t.grant({"r"});
  struct Case {
    int max_entries;
    std::size_t count;
    bool truncated;
  };
  for (const auto& c : std::vector<Case>{{5, 5, false}, {6, 5, false}, {4, 4, true}, {1, 1, true}}) {
    const Json answer = ok_json(ops::list_directory(grant, Json{{"max_entries", c.max_entries}}));
    EXPECT_EQ(answer["entries"].size(), c.count) << c.max_entries;
    EXPECT_EQ(answer["truncated"], c.truncated) << c.max_entries;
  }
}

TEST(ListDirectoryTest, AnAnswerOverTheCapComesBackHalvedNotAsAnError) {
  Tree t;
  for (int i = 0; i < 500; ++i) t.file("r/" + std::to_string(1000 + i) + std::string(246, 'n'));
  const auto grant = t.grant({"r"});
  const auto outcome = ops::list_directory(grant, Json{{"max_entries", 500}});
  ASSERT_EQ(outcome.first, 0) << outcome.second;
  EXPECT_LE(outcome.second.size(), ops::kResultCap);
  const Json answer = Json::parse(outcome.second);
  EXPECT_EQ(answer["entries"].size(), 250u);
  EXPECT_EQ(answer["entries"][0]["name"], "1000" + std::string(246, 'n'));
  EXPECT_EQ(answer["truncated"], true);
}

TEST(ListDirectoryTest, RefusesBadParametersAndPaths) {
  Tree t;
  t.file("r/f.txt");
  const auto grant = t.grant({"r"});
  const std::vector<std::pair<std::string, ops::Outcome>> cases = {
      {R"({"depth":0})", {2, "'depth' must be from 1 to 4"}},
      {R"({"depth":5})", {2, "'depth' must be from 1 to 4"}},
      {R"({"depth":2.5})", {2, "'depth' must be an integer from 1 to 4"}},
      {R"({"depth":"2"})", {2, "'depth' must be an integer"}},
      {R"({"max_entries":501})", {2, "'max_entries' must be from 1 to 500"}},
      {R"({"path":5})", {2, "'path' must be a string"}},
      {R"({"path":".","recursive":true,"all":1})", {2, "unknown parameter 'all'"}},
      {R"({"path":"f.txt"})", {5, "path is not the expected file or directory"}},
      {R"({"path":"/etc"})", {4, "PATH_OUTSIDE_SCOPE: path is outside the approved roots"}},
  };
  for (const auto& [params, expected] : cases)
    EXPECT_EQ(ops::list_directory(grant, Json::parse(params)), expected) << params;
}

TEST(FinishTest, EncodesShrinksOrFails) {
  EXPECT_EQ(ops::finish(Json{{"b", 1}, {"a", "x"}}), (ops::Outcome{0, R"({"a":"x","b":1})"}));
  EXPECT_EQ(ops::finish(std::unexpected(ops::Fail{ops::FailKind::TooLarge, "big"})), (ops::Outcome{7, "big"}));
  EXPECT_EQ(ops::finish(Json{{"name", std::string("\xff")}}), (ops::Outcome{6, "result could not be encoded"}));
  // Nothing that can shrink: too large at once.
  EXPECT_EQ(ops::finish(Json{{"blob", std::string(ops::kResultCap, 'x')}}),
            (ops::Outcome{7, "result exceeds 262144 bytes; narrow the request"}));
  // Entries are halved before results; an empty array does not count.
  Json both{{"entries", Json::array()}, {"results", Json::array()}};
  for (int i = 0; i < 4; ++i) both["results"].push_back(std::string(100000, 'r'));
  const Json halved = Json::parse(ops::finish(both).second);
  EXPECT_EQ(halved["results"].size(), 2u);
  EXPECT_EQ(halved["truncated"], true);
  // A single element too large on its own halves away to nothing.
  Json lone{{"results", Json::array({std::string(ops::kResultCap, 's')})}};
  EXPECT_EQ(ops::finish(lone), (ops::Outcome{0, R"({"results":[],"truncated":true})"}));
  // Content is cut by characters, and its line count follows.
  std::string text;
  for (int i = 0; i < 4; ++i) text += std::string(40000, 'a') + "\u00e9\n";
  Json content{{"content", text}, {"returned_lines", 4}, {"truncated", false}, {"has_more", false}, {"next_offset", 4}};
  content["content"] = std::string(content["content"]) + std::string(ops::kResultCap, 'z');
  const Json cut = Json::parse(ops::finish(content).second);
  const std::string kept = cut["content"];
  EXPECT_TRUE(ops::valid_utf8(kept));
  EXPECT_EQ(cut["returned_lines"], ops::count_lines(kept));
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["has_more"], true);
  EXPECT_TRUE(cut["next_offset"].is_null());
}

TEST(MapOpenTest, EachRefusedOpenHasItsCodeAndMessage) {
  using K = fsutil::OpenFail::Kind;
  const std::vector<std::pair<fsutil::OpenFail, ops::Fail>> cases = {
      {fsutil::OpenFail::of(K::Symlink), {ops::FailKind::Forbidden, "SAFE_OPEN_DENIED: symlinks are not followed"}},
      {fsutil::OpenFail::of(K::HardLink),
       {ops::FailKind::Forbidden, "SAFE_OPEN_DENIED: hard-linked files are not read"}},
      {fsutil::OpenFail::of(K::Special),
       {ops::FailKind::Forbidden, "SPECIAL_FILE_DENIED: only regular files are read"}},
      {fsutil::OpenFail::of(K::UnsafeDirMode),
       {ops::FailKind::Forbidden, "SAFE_OPEN_DENIED: directory mode is not acceptable"}},
      {fsutil::OpenFail::of(K::Missing), {ops::FailKind::Unreadable, "path does not exist"}},
      {fsutil::OpenFail::of(K::WrongKind), {ops::FailKind::WrongType, "path is not the expected file or directory"}},
      {fsutil::OpenFail::of(K::SystemDenied),
       {ops::FailKind::Forbidden,
        "SYSTEM_DENIED: this computer's privacy settings did not allow the read. Allow Full Disk Access for "
        "Zorvik Lumbra to read here."}},
      {fsutil::OpenFail::other("Permission denied"),
       {ops::FailKind::Unreadable, "path could not be opened: Permission denied"}},
  };
  for (const auto& [failure, expected] : cases) EXPECT_EQ(ops::map_open(failure), expected) << failure.text;
}

TEST(SkipDirTest, PackageAndBuildFoldersAndSensitiveNames) {
  for (const char* name : {"node_modules", "vendor", "target", ".next", ".venv", ".git", ".SSH"})
    EXPECT_TRUE(ops::skip_dir(name)) << name;
  for (const char* name : {"Vendor", "src", "targets", "next", "venv"}) EXPECT_FALSE(ops::skip_dir(name)) << name;
}

}  // namespace
}  // namespace lumbra_files
