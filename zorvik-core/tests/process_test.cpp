#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/process.hpp"
#include "testing/env.hpp"

using namespace zorvik_core::platform;
using zorvik::testing::TempDir;

namespace {
std::vector<std::string> sh(const std::string& script) {
  return {"-c", script};
}
}  // namespace

TEST(RunCommand, CapturesTrimmedStdoutAndIgnoresStderrOnSuccess) {
  auto r = run_command("/bin/sh", sh("printf '  hello\\n'; echo noise >&2"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, "hello");
}

TEST(RunCommand, FailureNamesProgramAndStderrElseStdout) {
  auto r = run_command("/bin/sh", sh("echo out; echo ' oops ' >&2; exit 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/bin/sh: oops");
  r = run_command("sh", sh("echo only-out; exit 3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sh: only-out");
  r = run_command("/bin/sh", sh("kill -9 $$"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/bin/sh: ");
}

TEST(RunCommand, CombinedJoinsStdoutThenStderr) {
  auto r = run_command_combined("/bin/sh", sh("printf a; printf b >&2"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, "ab");
  r = run_command_combined("/bin/sh", sh("printf a; printf 'b\\n' >&2; exit 2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/bin/sh: ab");
}

TEST(RunCommand, SpawnFailureText) {
  auto r = run_command("zorvik-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "run zorvik-no-such-program: No such file or directory");
  r = run_command_combined("/nonexistent/prog", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "run /nonexistent/prog: No such file or directory");
}

TEST(RunCommand, ReplacesBytesThatAreNotUtf8) {
  auto r = run_command("/bin/sh", sh("printf 'a\\377b'"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(path_to_string(std::filesystem::path("/x/\xC3(y")), "/x/\xEF\xBF\xBD(y");
}

TEST(RunTool, StartsFromAbsolutePathOnlyAndStopsAtTheLimit) {
  ToolCommand rel{"sh", "sh", std::chrono::seconds(5)};
  EXPECT_FALSE(run_tool(rel, sh("true")));
  ToolCommand slow{"sleepy", "/bin/sh", std::chrono::milliseconds(300)};
  // The grandchild keeps the pipes open; the whole group must be killed.
  auto r = run_tool(slow, sh("sleep 30 & sleep 30"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "run sleepy: timed out after 300ms");
  ToolCommand ok{"echoer", "/bin/sh", std::chrono::seconds(30)};
  auto out = run_tool_combined(ok, sh("echo x; echo y >&2; exit 1"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "echoer: x\ny");
}

TEST(RunTool, CapturedRunKeepsOutputsAndExitStateApart) {
  ToolCommand tool{"raw", "/bin/sh", std::chrono::seconds(30)};
  auto r = run_tool_captured(tool, sh("printf ' a\\n\\303('; printf 'e ' >&2; exit 4"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, " a\n\xC3(");  // neither trimmed nor repaired
  EXPECT_EQ(r->err, "e ");
  EXPECT_FALSE(r->succeeded());
  EXPECT_TRUE(run_tool_captured(tool, sh("true"))->succeeded());
  EXPECT_FALSE(run_tool_captured(tool, sh("kill -9 $$"))->succeeded());
  // A run past its limit is killed with its group and is no success.
  ToolCommand slow{"sleepy", "/bin/sh", std::chrono::milliseconds(300)};
  auto timed_out = run_tool_captured(slow, sh("sleep 30 & sleep 30"));
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->timed_out);
  EXPECT_FALSE(timed_out->succeeded());
  EXPECT_FALSE(run_tool_captured(ToolCommand{"missing", "/nonexistent/tool", std::chrono::seconds(5)}, {}));
}

TEST(FilePlacement, DestPathTable) {
  struct Case {
    const char* path;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"/etc/x", nullptr},
      {"/", nullptr},
      {"/a/./b", nullptr},
      {"etc/x", "dest_path must be absolute: etc/x"},
      {"", "dest_path must be absolute: "},
      // A drive form is relative here and must not slip through.
      {"C:x", "dest_path must be absolute: C:x"},
      {"/a/../b", "dest_path must not contain .. segments: /a/../b"},
      {"/a/b/..", "dest_path must not contain .. segments: /a/b/.."},
  };
  for (const auto& c : cases) {
    auto r = validate_dest_path(c.path);
    if (!c.error) {
      EXPECT_TRUE(r) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(FilePlacement, OctalModeTable) {
  struct Case {
    const char* text;
    int mode;  // -1: rejected
  } cases[] = {{"644", 0644}, {"0644", 0644}, {" 0755 ", 0755}, {"00", 0},    {"7", 7},      {"0", -1},
               {"", -1},      {"8", -1},      {"0o644", -1},    {"1777", -1}, {"01777", -1}, {"-1", -1}};
  for (const auto& c : cases) {
    auto r = parse_octal_mode(c.text);
    if (c.mode >= 0) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, static_cast<std::uint32_t>(c.mode)) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), std::string("invalid octal mode: ") + c.text);
    }
  }
  EXPECT_EQ(*parse_octal_mode("0755"), 493u);
  EXPECT_EQ(*parse_octal_mode("644"), 420u);
}

TEST(FilePlacement, ModeIsSetAndNeverThroughALink) {
  TempDir dir;
  auto file = dir.write("f", "x");
  ASSERT_TRUE(apply_file_mode(file, std::nullopt));
  ASSERT_TRUE(apply_file_mode(file, 0640));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto link = dir / "link";
  std::filesystem::create_symlink(file, link);
  auto r = apply_file_mode(link, 0777);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chmod 777 " + link.string());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  r = apply_file_mode(dir / "missing", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "chmod 644 " + (dir / "missing").string() + ": No such file or directory");
}

TEST(FilePlacement, OwnerTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  auto other = zorvik::testing::unprivileged_user();
  ASSERT_TRUE(other);
  uid_t other_uid = *nix_user_id(*other);
  TempDir dir;
  auto file = dir.write("f", "x");
  struct Case {
    std::string owner;
    const char* error;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {*other + ":root", nullptr, other_uid, 0},
      {"root", nullptr, 0, 0},
      {*other, nullptr, other_uid, 0},  // group untouched
      {"root:wheel", nullptr, 0, 0},    // no wheel group here: gid 0
      {"root:zorvik-no-group", "unknown group zorvik-no-group", 0, 0},
      {"zorvik-no-user", "unknown user zorvik-no-user", 0, 0},
      {std::string("ro\0ot", 5), "user name", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = apply_file_owner(file, c.owner);
    if (c.error) {
      ASSERT_FALSE(r) << c.owner;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.owner << ": " << r.error().render();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid) << c.owner;
    EXPECT_EQ(st.st_gid, c.gid) << c.owner;
  }
}

TEST(FilePlacement, OwnerChangeDoesNotFollowLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  auto other = zorvik::testing::unprivileged_user();
  ASSERT_TRUE(other);
  TempDir dir;
  auto target = dir.write("target", "x");
  auto link = dir / "link";
  std::filesystem::create_symlink(target, link);
  ASSERT_TRUE(apply_file_owner(link, *other));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, *nix_user_id(*other));

  auto r = nix_chown(dir / "missing", 0, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "chown " + (dir / "missing").string() + " uid=0 gid=4294967295: No such file or directory");
}

TEST(ServiceName, Table) {
  struct Case {
    const char* name;
    bool allow_at;
    bool valid;
  } cases[] = {{"agent", false, true},    {"org.example-agent_2", false, true},
               {"", false, false},        {"a b", false, false},
               {"a/b", false, false},     {"user@host", false, false},
               {"user@host", true, true}, {"agént", false, false},
               {"agent\n", false, false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_service_name(c.name, c.allow_at), c.valid) << c.name;
}

// Output past the cap (both streams counted) ends the run at once: the tool
// is killed, with the group it leads, what was read is kept and the run is
// no success; output up to the cap is taken whole.
TEST(RunTool, OutputPastTheByteCapKillsTheRun) {
  constexpr std::size_t kCap = 1 << 20;
  // 700 MB without a line feed, and a grandchild that would write on.
  const std::string endless = "head -c 700000000 /dev/zero | tr '\\0' x";
  struct Case {
    const char* what;
    std::string script;
    bool too_large;
    std::size_t out;
  };
  const Case cases[] = {
      {"one endless line", endless, true, 0},
      {"endless from a grandchild", "(" + endless + ") & wait", true, 0},
      {"endless on stderr", endless + " >&2", true, 0},
      {"half on each stream, over", "head -c 600000 /dev/zero; head -c 600000 /dev/zero >&2", true, 0},
      {"exactly the cap", "head -c 1048576 /dev/zero", false, kCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolCommand tool{"cargo", "/bin/sh", std::chrono::seconds(120), kCap};
    auto r = run_tool_captured(tool, sh(c.script));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->too_large, c.too_large);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->succeeded(), !c.too_large);
    if (c.too_large) {
      EXPECT_GT(r->out.size() + r->err.size(), kCap);
      EXPECT_LE(r->out.size() + r->err.size(), kCap + 65536);
    } else {
      EXPECT_EQ(r->out.size(), c.out);
    }
  }
  // The plain runners fail with the cap in their message; the default cap
  // holds for a tool found through PATH too.
  auto plain = run_tool({"cargo", "/bin/sh", std::chrono::seconds(120), kCap}, sh(endless));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "run cargo: output exceeds 1048576 bytes");
  auto found = run_command("sh", sh(endless));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "run sh: output exceeds 16777216 bytes");
  auto captured = run_program_captured("sh", sh(endless), std::chrono::seconds(120));
  ASSERT_TRUE(captured);
  EXPECT_TRUE(captured->too_large);
  EXPECT_LE(captured->out.size(), kToolOutputLimit + 65536);
}
