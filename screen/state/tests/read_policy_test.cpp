// The helper's read policy as the screen host reads it: the helper's own
// bytes read back as enrolled with their roots, and each defect of the file,
// its schema, its strict types, its binding and its roots against the scope
// reads as not enrolled or as no folder approved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "screen_state/files.hpp"
#include "screen_state/read_policy.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;
using Roots = std::vector<std::string>;

constexpr const char* kHome = "/home/ana";

class ReadPolicyFile : public ::testing::Test {
 protected:
  fs::path config() const { return dir_.path(); }
  void put(const std::string& bytes, mode_t mode = 0600) const {
    fs::path p = dir_.write(kReadPolicyName, bytes);
    ::chmod(p.c_str(), mode);
  }
  zorvik::testing::TempDir dir_;
};

// The helper writes its policy compact with sorted keys, as here (its own
// tests pin these bytes).
std::string helper_policy(const std::string& roots, const std::string& scope, bool approved = true) {
  return R"({"approvedRoots":)" + roots + R"(,"bindingId":"bind-1","readApproved":)" + (approved ? "true" : "false") +
         R"(,"schema":1,)" + (scope.empty() ? "" : R"("scope":")" + scope + "\",") + R"("shellEnabled":false})";
}

TEST_F(ReadPolicyFile, TheHelpersPolicyReadsBackEnrolledWithItsRoots) {
  struct Case {
    std::string bytes;
    Roots folders;
  } cases[] = {
      {helper_policy(R"(["/home/ana/Projects","/srv/notes"])", ""), {"/home/ana/Projects", "/srv/notes"}},
      {helper_policy(R"(["/home/ana"])", "home"), {"/home/ana"}},
      {helper_policy(R"(["/"])", "disk"), {"/"}},
      {helper_policy("[]", "", false), {}},
  };
  for (const auto& c : cases) {
    put(c.bytes);
    auto policy = readPolicy(config());
    ASSERT_TRUE(policy) << c.bytes;
    EXPECT_TRUE(policy->enrolled()) << c.bytes;
    EXPECT_EQ(policy->bindingId, "bind-1");
    EXPECT_EQ(policy->approvedFolders(kHome), c.folders) << c.bytes;
    EXPECT_TRUE(rtcStillEnrolled(config(), "bind-1"));
  }
}

TEST_F(ReadPolicyFile, FileDefectsMeanNotEnrolledAndNoFolder) {
  const std::string good = helper_policy(R"(["/srv"])", "");
  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
  } cases[] = {
      {"loose mode", good, 0644},
      {"read-only mode", good, 0400},
      {"empty", "", 0600},
      {"oversized", good + std::string(kReadPolicyLimit, ' '), 0600},
      {"not JSON", "{", 0600},
      {"duplicate member", R"({"schema":1,"schema":1})", 0600},
      {"an array", "[" + good + "]", 0600},
      {"invalid UTF-8", "{\"bindingId\":\"\xFF\"}", 0600},
  };
  for (const auto& c : cases) {
    put(c.bytes, c.mode);
    EXPECT_FALSE(readPolicy(config())) << c.what;
    EXPECT_FALSE(rtcStillEnrolled(config(), "bind-1")) << c.what;
  }
  fs::remove(config() / kReadPolicyName);
  EXPECT_FALSE(readPolicy(config())) << "missing";
  zorvik::testing::TempDir elsewhere;
  fs::path target = elsewhere.write("policy", good);
  ::chmod(target.c_str(), 0600);
  fs::create_symlink(target, config() / kReadPolicyName);
  EXPECT_FALSE(readPolicy(config())) << "a link";
  EXPECT_FALSE(rtcStillEnrolled(config(), "bind-1"));
}

TEST_F(ReadPolicyFile, MemberDefects) {
  // enrolled, folders approved
  struct Case {
    std::string bytes;
    bool enrolled;
    bool folders;
  } cases[] = {
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":["/srv"]})", true, true},
      {R"({"schema":1.0,"readApproved":true,"bindingId":"b","approvedRoots":["/srv"],"other":[1]})", true, true},
      {R"({"schema":2,"readApproved":true,"bindingId":"b","approvedRoots":["/srv"]})", false, true},
      {R"({"schema":"1","readApproved":true,"bindingId":"b","approvedRoots":["/srv"]})", false, true},
      {R"({"schema":true,"readApproved":true,"bindingId":"b","approvedRoots":["/srv"]})", false, true},
      {R"({"readApproved":true,"bindingId":"b","approvedRoots":["/srv"]})", false, true},
      {R"({"schema":1,"readApproved":1,"bindingId":"b","approvedRoots":["/srv"]})", false, false},
      {R"({"schema":1,"bindingId":"b","approvedRoots":["/srv"]})", false, false},
      {R"({"schema":1,"readApproved":false,"bindingId":"b","approvedRoots":["/srv"]})", true, false},
      {R"({"schema":1,"readApproved":true,"bindingId":"a b","approvedRoots":["/srv"]})", false, true},
      {R"({"schema":1,"readApproved":true,"bindingId":"","approvedRoots":["/srv"]})", false, true},
      {R"({"schema":1,"readApproved":true,"binding_id":"b","approvedRoots":["/srv"]})", false, true},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":[]})", true, false},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":"/srv"})", true, false},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":["/srv",1]})", true, false},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":["/srv","/"]})", true, false},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":["/home/ana"]})", true, false},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":["/srv"],"scope":7})", true, true},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":["/srv"],"scope":"disk"})", true, false},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":["/","/srv"],"scope":"disk"})", true, false},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":["/srv"],"scope":"home"})", true, false},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":["/home/ana/"],"scope":"home"})", true,
       false},
      {R"({"schema":1,"readApproved":true,"bindingId":"b","approvedRoots":["/srv"],"scope":"folders"})", true, false},
  };
  for (const auto& c : cases) {
    put(c.bytes);
    auto policy = readPolicy(config());
    ASSERT_TRUE(policy) << c.bytes;
    EXPECT_EQ(policy->enrolled(), c.enrolled) << c.bytes;
    EXPECT_EQ(!policy->approvedFolders(kHome).empty(), c.folders) << c.bytes;
  }
}

TEST_F(ReadPolicyFile, StillEnrolledComparesTheBindingExactly) {
  put(R"({"bindingId":"Bind-1"})");
  EXPECT_TRUE(rtcStillEnrolled(config(), "Bind-1"));
  EXPECT_FALSE(rtcStillEnrolled(config(), "bind-1"));
  EXPECT_FALSE(rtcStillEnrolled(config(), ""));
  put(R"({"binding_id":"Bind-1"})");
  EXPECT_FALSE(rtcStillEnrolled(config(), "Bind-1"));
  put(R"({"bindingId":"Bind-1"})", 0644);
  EXPECT_FALSE(rtcStillEnrolled(config(), "Bind-1"));
}

}  // namespace
}  // namespace zorvik::screen
