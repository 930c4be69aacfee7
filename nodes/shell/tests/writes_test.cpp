// Structured writes in this process with the test user's effective ids over
// a real install root and a real approved folder: the policy and path rules,
// the preconditions, the size limit, unsafe folders and targets, the checks
// right before the rename, the download-destination rule and the placement
// of a finished download.
#include "lumbra_shell/writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "execution_auth/execution_auth.hpp"
#include "lumbra_shell/dispatch.hpp"
#include "write_fixture.hpp"

namespace lumbra_shell::writes {
namespace {

using shell_testing::AsUser;
using shell_testing::read_file;
using shell_testing::request_id;
using shell_testing::write_policy;

constexpr const char* kUnsafe = "Write target could not be opened safely; no replacement was committed.";
constexpr const char* kOverwrite =
    "WRITE_CONFLICT: existing file requires its exact expected_sha256 and explicit overwrite.";
constexpr const char* kTooLarge = "Existing file is foreign-owned or exceeds the structured edit limit.";

std::pair<int, std::string> outcome(const Answer& a) {
  if (!a) return {a.error().code, a.error().message};
  return {0, a->dump()};
}

template <class T>
std::pair<int, std::string> outcome(const Expected<T>& a) {
  if (!a) return {a.error().code, a.error().message};
  return {0, ""};
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in `dir` that start with a dot (temporary files).
std::vector<std::string> dot_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with('.')) out.push_back(e.path().filename().string());
  }
  return out;
}

class ShellWrites : public shell_testing::WriteFixture {
 protected:
  // One operation as the test user, with a deadline a minute away unless given.
  Answer run(const std::string& op, const Json& params, unsigned id = 1, std::optional<std::uint64_t> deadline = {}) {
    AsUser as(*user_);
    return execute(root(), op, params, shell_testing::kBinding, request_id(id), deadline.value_or(now_ + 60));
  }
  Answer write_new(const std::string& rel, const std::string& content = "x") {
    return run("write_file", {{"path", (approved() / rel).string()}, {"content", content}});
  }
};

TEST_F(ShellWrites, PolicyMembers) {
  const std::string a = approved().string();
  const std::string off = "Structured writes are disabled on this device.";
  const std::string choose = "Enable structured writes and choose write folders in Mac Settings.";
  const std::string malformed = "Write folder policy is malformed.";
  auto with = [&](const char* name, Json value) { return shell_testing::with_member(write_policy({a}), name, value); };
  struct Case {
    const char* name;
    Json policy;
    std::string message;  // empty: the write goes through
  };
  std::vector<std::string> nine(9, a);
  const std::vector<Case> cases = {
      {"valid", write_policy({a}), ""},
      {"eight roots", write_policy(std::vector<std::string>(8, a)), ""},
      {"no roots", write_policy({}), choose},
      {"nine roots", write_policy(nine), choose},
      {"roots not an array", with("approved_roots", a), choose},
      {"not an object", Json::array({1}), choose},
      {"a fifth member", with("extra", 1), off},
      {"schema 2", with("schema", 2), off},
      {"schema 1.0", with("schema", 1.0), off},
      {"another binding", with("binding_id", "bind-2"), off},
      {"switched off", with("enabled", false), off},
      {"switch as text", with("enabled", "true"), off},
      {"a relative root", write_policy({a, "srv/x"}), malformed},
      {"a root with ..", write_policy({a, a + "/../x"}), malformed},
      {"a root that is no text", with("approved_roots", Json::array({a, 7})), malformed},
  };
  unsigned n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_write_policy(c.policy);
    const std::string name = fmt::format("f{}", ++n);
    const auto got = write_new(name);
    bool on = false;
    {
      AsUser as(*user_);
      on = enabled(root(), shell_testing::kBinding);
    }
    if (c.message.empty()) {
      EXPECT_EQ(got.value_or(Json())["created"], true);
      EXPECT_TRUE(on);
    } else {
      EXPECT_EQ(outcome(got), std::make_pair(4, c.message));
      EXPECT_FALSE(on);
      EXPECT_FALSE(fs::exists(approved() / name));
    }
  }

  fs::remove(root() / kPolicyFile);
  EXPECT_EQ(outcome(write_new("g")),
            std::make_pair(4, std::string("Local policy or execution record could not be opened safely.")));
}

TEST_F(ShellWrites, PathRule) {
  const std::string a = approved().string();
  folder("b");
  folder("bc");
  folder("Library/Application Support");
  set_write_policy(write_policy({a + "/b"}));
  const std::string outside = "Target is outside the explicitly approved write folders.";
  const std::string sensitive = "Writing credentials, Lumbra state and sensitive paths is refused.";
  struct Case {
    std::string path;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {a + "/b/../etc/x", 2, "Write path must be absolute without parent traversal."},
      {"b/x", 2, "Write path must be absolute without parent traversal."},
      {a + "/b", 4, outside},
      {a + "/b/", 4, outside},
      {a + "/bc/x", 4, outside},
      {a + "/x", 4, outside},
      {a + "/b/.env.local", 4, sensitive},
      {a + "/b/server.key", 4, sensitive},
      {a + "/b/id_ed25519", 4, sensitive},
      {a + "/b/.git/config", 4, sensitive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(run("write_file", {{"path", c.path}, {"content", "x"}})), std::make_pair(c.code, c.message));
  }
  set_write_policy(write_policy({a}));
  EXPECT_EQ(outcome(write_new("Library/Application Support/x")), std::make_pair(4, sensitive));

  // "." components are dropped, and the clean path is answered.
  set_write_policy(write_policy({a + "/./b"}));
  auto done = run("write_file", {{"path", a + "/b/./new.txt"}, {"content", "hello"}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, (Json{{"path", a + "/b/new.txt"},
                         {"sha256", zorvik::sha256_hex("hello")},
                         {"bytes_written", 5},
                         {"created", true}}));
  EXPECT_EQ(read_file(approved() / "b/new.txt"), "hello");
  EXPECT_EQ(mode_of(approved() / "b/new.txt"), 0600u);
}

TEST_F(ShellWrites, Preconditions) {
  const std::string old_text = "old\n";
  const std::string digest = zorvik::sha256_hex(old_text);
  const std::string missing_file = "WRITE_CONFLICT: expected file does not exist.";
  struct Case {
    const char* name;
    bool exists;
    std::string op;
    Json extra;
    int code;
    std::string message;  // empty: done
  };
  const std::vector<Case> cases = {
      {"new file with a digest", false, "write_file", {{"expected_sha256", digest}}, 2, missing_file},
      {"patch without a file", false, "apply_patch", {{"expected_sha256", digest}}, 2, missing_file},
      {"existing file without a digest", true, "write_file", {{"overwrite", true}}, 2, kOverwrite},
      {"right digest without overwrite", true, "write_file", {{"expected_sha256", digest}}, 2, kOverwrite},
      {"right digest, overwrite false",
       true,
       "write_file",
       {{"expected_sha256", digest}, {"overwrite", false}},
       2,
       kOverwrite},
      {"upper-case digest",
       true,
       "write_file",
       {{"expected_sha256", upper(digest)}, {"overwrite", true}},
       2,
       kOverwrite},
      {"wrong digest for a patch",
       true,
       "apply_patch",
       {{"expected_sha256", zorvik::sha256_hex("other")}},
       2,
       kOverwrite},
      {"right digest and overwrite", true, "write_file", {{"expected_sha256", digest}, {"overwrite", true}}, 0, ""},
      {"right digest for a patch", true, "apply_patch", {{"expected_sha256", digest}}, 0, ""},
  };
  unsigned n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("t{}", ++n);
    const fs::path target = approved() / name;
    if (c.exists) place(name, old_text, 0640);
    Json params = c.extra;
    params["path"] = target.string();
    if (c.op == "write_file") params["content"] = "new\n";
    if (c.op == "apply_patch") params["unified_diff"] = "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n";
    auto got = run(c.op, params, n);
    if (!c.message.empty()) {
      EXPECT_EQ(outcome(got), std::make_pair(c.code, c.message));
      EXPECT_EQ(fs::exists(target), c.exists);
      if (c.exists) {
        EXPECT_EQ(read_file(target), old_text);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["created"], false);
    EXPECT_EQ((*got)["sha256"], zorvik::sha256_hex("new\n"));
    EXPECT_EQ(read_file(target), "new\n");
    // The permission bits stay, and so does the owner.
    EXPECT_EQ(mode_of(target), 0640u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user_->uid);
  }
  EXPECT_TRUE(dot_files(approved()).empty());
}

TEST_F(ShellWrites, SizeLimitAndForeignFiles) {
  const std::string limit(kEditLimit, 'a');
  auto full = write_new("full", limit);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ((*full)["bytes_written"], kEditLimit);
  EXPECT_EQ(outcome(write_new("over", limit + "a")), std::make_pair(2, std::string("Patched file exceeds 64KiB.")));
  EXPECT_FALSE(fs::exists(approved() / "over"));

  // A patch that grows a file past the limit.
  const std::string almost(kEditLimit - 2, 'b');
  place("grows", almost + "\n");
  auto grown = run("apply_patch", {{"path", (approved() / "grows").string()},
                                   {"expected_sha256", zorvik::sha256_hex(almost + "\n")},
                                   {"unified_diff", fmt::format("--- a\n+++ b\n@@ -1 +1,2 @@\n {}\n+c\n", almost)}});
  EXPECT_EQ(outcome(grown), std::make_pair(2, std::string("Patched file exceeds 64KiB.")));

  place("big", limit + "a");
  EXPECT_EQ(outcome(run("write_file", {{"path", (approved() / "big").string()},
                                       {"content", ""},
                                       {"expected_sha256", zorvik::sha256_hex(limit + "a")},
                                       {"overwrite", true}})),
            std::make_pair(4, std::string(kTooLarge)));

  const auto other = shell_testing::other_user();
  if (!other) GTEST_SKIP() << "needs the zorvik-test2 user";
  place("foreign", "theirs", 0666, other);
  EXPECT_EQ(outcome(run("write_file", {{"path", (approved() / "foreign").string()},
                                       {"content", "mine"},
                                       {"expected_sha256", zorvik::sha256_hex("theirs")},
                                       {"overwrite", true}})),
            std::make_pair(4, std::string(kTooLarge)));
  EXPECT_EQ(read_file(approved() / "foreign"), "theirs");
}

TEST_F(ShellWrites, UnsafeFoldersAndTargets) {
  folder("real");
  install_->tree().link("approved/linked", approved() / "real");
  folder("shared", 0770);
  place("file", "f");
  place("real/hard", "h");
  fs::create_hard_link(approved() / "real/hard", approved() / "real/hard2");
  install_->tree().link("approved/real/link", approved() / "file");
  folder("real/dir");
  const auto other = shell_testing::other_user();
  const fs::path theirs = install_->tree().dir("approved/theirs", 0755);
  if (other) install_->tree().give(*other, "approved/theirs");

  struct Case {
    std::string rel;
    int code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"linked/x", 4, kUnsafe},  {"shared/x", 4, kUnsafe}, {"missing/x", 4, kUnsafe}, {"file/x", 4, kUnsafe},
      {"real/link", 4, kUnsafe}, {"real/dir", 4, kUnsafe}, {"real/hard", 4, kUnsafe},
  };
  if (other) cases.push_back({"theirs/x", 4, kUnsafe});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(outcome(run("write_file", {{"path", (approved() / c.rel).string()},
                                         {"content", "x"},
                                         {"expected_sha256", zorvik::sha256_hex("f")}})),
              std::make_pair(c.code, c.message));
  }
  EXPECT_EQ(read_file(approved() / "file"), "f");
  EXPECT_FALSE(fs::exists(approved() / "real/x"));

  // The machine-wide write lock must be this user's alone.
  install_->tree().dir("root/nodes/lumbra-shell/executions", 0700);
  install_->write("nodes/lumbra-shell/executions/structured-write.lock", "", 0644);
  EXPECT_EQ(outcome(write_new("locked")), std::make_pair(4, std::string(kUnsafe)));
  fs::permissions(root() / "nodes/lumbra-shell/executions/structured-write.lock", fs::perms(0600));
  EXPECT_TRUE(write_new("locked"));
}

TEST_F(ShellWrites, ChecksRightBeforeTheRename) {
  const std::string digest = zorvik::sha256_hex("v1\n");
  auto overwrite = [&](const std::string& name, unsigned id, std::optional<std::uint64_t> deadline = {}) {
    return run(
        "write_file",
        {{"path", (approved() / name).string()}, {"content", "v2\n"}, {"expected_sha256", digest}, {"overwrite", true}},
        id, deadline);
  };

  // The deadline has come.
  place("late", "v1\n");
  EXPECT_EQ(outcome(overwrite("late", 1, now_)),
            std::make_pair(4, std::string("Write authorization expired before commit; destination unchanged.")));
  EXPECT_EQ(read_file(approved() / "late"), "v1\n");

  // The file is edited in place, or replaced, after it was read.
  struct Change {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Change> changes = {
      {"edited", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more\n"; }},
      {"replaced",
       [&](const fs::path& p) {
         const fs::path fresh = p.string() + ".fresh";
         std::ofstream(fresh) << "v1\n";
         fs::rename(fresh, p);
       }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
  };
  unsigned id = 10;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const fs::path target = place(c.name, "v1\n");
    shell_testing::sync_hook() = shell_testing::SyncHook{".lumbra-edit-", [&] { c.change(target); }};
    EXPECT_EQ(outcome(overwrite(c.name, ++id)),
              std::make_pair(2, std::string("WRITE_CONFLICT: target changed before commit.")));
    EXPECT_FALSE(shell_testing::sync_hook());
    if (fs::exists(target)) {
      EXPECT_NE(read_file(target), "v2\n");
    }
  }

  // A new file's name taken meanwhile is not replaced.
  shell_testing::sync_hook() = shell_testing::SyncHook{".lumbra-edit-", [&] { place("taken", "someone else's"); }};
  EXPECT_EQ(outcome(write_new("taken")),
            std::make_pair(2, std::string("WRITE_CONFLICT: atomic file replacement was refused.")));
  EXPECT_EQ(read_file(approved() / "taken"), "someone else's");

  // The policy is read again: switched off meanwhile.
  shell_testing::sync_hook() = shell_testing::SyncHook{".lumbra-edit-", [&] {
                                                         Json p = write_policy({approved().string()});
                                                         p["enabled"] = false;
                                                         set_write_policy(p);
                                                       }};
  EXPECT_EQ(outcome(write_new("switched")),
            std::make_pair(4, std::string("Structured writes are disabled on this device.")));
  EXPECT_FALSE(fs::exists(approved() / "switched"));
  set_write_policy(write_policy({approved().string()}));

  // The folder is swapped for another of the same name.
  folder("swap");
  shell_testing::sync_hook() = shell_testing::SyncHook{".lumbra-edit-", [&] {
                                                         fs::rename(approved() / "swap", approved() / "swapped");
                                                         folder("swap");
                                                       }};
  EXPECT_EQ(outcome(write_new("swap/x")),
            std::make_pair(4, std::string("Write directory changed before commit; destination unchanged.")));
  EXPECT_TRUE(fs::is_empty(approved() / "swap"));
  EXPECT_TRUE(fs::is_empty(approved() / "swapped"));

  // Every refusal took its temporary file away.
  EXPECT_TRUE(dot_files(approved()).empty());

  // A temporary file left by a crash stops that request id only.
  place(".lumbra-edit-" + request_id(50), "left");
  EXPECT_EQ(outcome(run("write_file", {{"path", (approved() / "again").string()}, {"content", "x"}}, 50)),
            std::make_pair(4, std::string(kUnsafe)));
  EXPECT_TRUE(run("write_file", {{"path", (approved() / "again").string()}, {"content", "x"}}, 51));
}

TEST_F(ShellWrites, SignedRequestsThroughTheDispatcher) {
  const fs::path target = approved() / "notes.txt";
  const Json args = {{"path", target.string()}, {"content", "a\nb\n"}};
  const std::string id = request_id(90);
  const Json params = shell_testing::signed_params("write_file", args, id, now_);
  auto call = [&](const std::string& op, const Json& p) {
    AsUser as(*user_);
    return invoke(root(), op, p.dump(), now_, execution_auth::built_in_key_text());
  };
  auto first = call("write_file", params);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["created"], true);
  // The same request again answers the recorded result and writes nothing.
  fs::remove(target);
  EXPECT_EQ(call("write_file", params), first);
  EXPECT_FALSE(fs::exists(target));

  place("notes.txt", "a\nb\n");
  const Json patch_args = {{"path", target.string()},
                           {"expected_sha256", zorvik::sha256_hex("a\nb\n")},
                           {"unified_diff", "--- a\n+++ b\n@@ -2 +2 @@\n-b\n+c\n"}};
  auto patched = call("apply_patch", shell_testing::signed_params("apply_patch", patch_args, request_id(91), now_));
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ(read_file(target), "a\nc\n");
}

TEST_F(ShellWrites, DownloadDestinationRule) {
  const std::string a = approved().string();
  folder("dir");
  install_->tree().link("approved/dangling", approved() / "nowhere");
  place("present", "p");
  folder("shared", 0775);
  const std::string exists =
      "DOWNLOAD_DESTINATION_EXISTS: choose a new filename; downloads do not overwrite existing files.";
  const std::string outside = "Download destination is outside the enabled write scope.";
  struct Case {
    std::string path;
    int code;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {a + "/new.bin", 0, ""},
      {a + "/./new.bin", 0, ""},
      {a + "/../x", 2, "Download destination must be absolute without parent traversal."},
      {a, 4, outside},
      {"/srv/elsewhere", 4, outside},
      {a + "/.ssh/x", 4, "Sensitive download destinations are refused."},
      {a + "/cert.pem", 4, "Sensitive download destinations are refused."},
      {a + "/missing/x", 4, kUnsafe},
      {a + "/shared/x", 4, kUnsafe},
      {a + "/dir", 2, exists},
      {a + "/dangling", 2, exists},
      {a + "/present", 2, exists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AsUser as(*user_);
    EXPECT_EQ(outcome(validate_download_destination(root(), c.path, shell_testing::kBinding)),
              std::make_pair(c.code, c.message));
  }

  // A malformed root is skipped here, not refused; a switched-off policy is out of scope.
  set_write_policy(write_policy({"relative", a}));
  {
    AsUser as(*user_);
    EXPECT_TRUE(validate_download_destination(root(), a + "/new.bin", shell_testing::kBinding));
  }
  Json off = write_policy({a});
  off["enabled"] = false;
  set_write_policy(off);
  {
    AsUser as(*user_);
    EXPECT_EQ(outcome(validate_download_destination(root(), a + "/new.bin", shell_testing::kBinding)),
              std::make_pair(4, outside));
  }
  set_write_policy(write_policy({}));
  AsUser as(*user_);
  EXPECT_EQ(outcome(validate_download_destination(root(), a + "/new.bin", shell_testing::kBinding)),
            std::make_pair(4, std::string("Choose approved write folders before downloading files.")));
}

TEST_F(ShellWrites, FinishedDownloadsArePlacedWithoutReplacing) {
  const fs::path partial = place("staging.part", "downloaded bytes", 0600);
  const std::string job = request_id(7);
  auto commit = [&](const std::string& rel) {
    AsUser as(*user_);
    return commit_download(root(), (approved() / rel).string(), shell_testing::kBinding, partial, job);
  };

  ASSERT_TRUE(commit("file.bin"));
  EXPECT_EQ(read_file(approved() / "file.bin"), "downloaded bytes");
  EXPECT_EQ(mode_of(approved() / "file.bin"), 0600u);
  EXPECT_TRUE(fs::exists(partial));

  // An existing destination, or one that appears just before the rename, stays as it was.
  EXPECT_EQ(outcome(commit("file.bin")),
            std::make_pair(2, std::string("DOWNLOAD_DESTINATION_EXISTS: choose a new filename; downloads do not "
                                          "overwrite existing files.")));
  shell_testing::sync_hook() = shell_testing::SyncHook{".lumbra-download-", [&] { place("late.bin", "theirs"); }};
  EXPECT_EQ(
      outcome(commit("late.bin")),
      std::make_pair(2, std::string("DOWNLOAD_DESTINATION_EXISTS: atomic completion refused; destination unchanged.")));
  EXPECT_EQ(read_file(approved() / "late.bin"), "theirs");
  EXPECT_EQ(dot_files(approved()), std::vector<std::string>{});

  // A temporary file left by a crash stops this job's completions while it is there.
  place(".lumbra-download-" + job, "left");
  EXPECT_EQ(outcome(commit("other.bin")), std::make_pair(4, std::string(kUnsafe)));
  EXPECT_FALSE(fs::exists(approved() / "other.bin"));

  // A partial file reached through a link is not copied.
  fs::remove(approved() / (".lumbra-download-" + job));
  fs::rename(partial, approved() / "real.part");
  install_->tree().link("approved/staging.part", approved() / "real.part");
  EXPECT_EQ(outcome(commit("linked.bin")), std::make_pair(4, std::string(kUnsafe)));
  EXPECT_FALSE(fs::exists(approved() / "linked.bin"));
}

}  // namespace
}  // namespace lumbra_shell::writes
