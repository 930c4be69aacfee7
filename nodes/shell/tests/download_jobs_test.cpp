// Download jobs from start to end where they go wrong: download_start
// through the job store, the real worker running curl against the HTTPS test
// server; a refused start, the checks of a finished transfer, and a resume
// against a changed and an unchanged source.
#include <sys/stat.h>

#include <fstream>

#include <vector>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "download_source.hpp"
#include "jobs_fixture.hpp"
#include "lumbra_shell/downloads.hpp"
#include "write_fixture.hpp"

namespace lumbra_shell {
namespace {

using jobs_testing::outcome;
using shell_testing::AsUser;
using shell_testing::request_id;

class DownloadJobs : public jobs_testing::JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    if (IsSkipped()) return;
    approved_ = tree().dir("approved", 0755);
    tree().give(*user_, "approved");
    install_->write("config/lumbra-write-policy.json", shell_testing::write_policy({approved_.string()}).dump());
    install_->write("config/lumbra-download-policy.json", shell_testing::download_policy({"https://localhost"}).dump());
    auto started = source_.start();
    ASSERT_TRUE(started) << started.error().message();
  }

  Answer start_download(const std::string& id, const std::string& path, const std::string& content) const {
    return op("download_start",
              {{"url", "https://localhost" + path},
               {"path", destination(path)},
               {"expected_sha256", zorvik::sha256_hex(content)},
               {"cwd", "/"}},
              caller(id));
  }

  std::string destination(const std::string& path) const { return (approved_ / path.substr(1)).string(); }
  fs::path part_path(const std::string& id) const { return downloads::part(root(), id); }

  // The final record's standard error, decoded.
  static std::string stderr_of(const Json& record) {
    return zorvik::base64url_decode(record.value("stderr", "")).value_or("?");
  }

  fs::path approved_;
  shell_testing::LoopbackSource source_;
};

TEST_F(DownloadJobs, ARefusedPreparationLeavesNothing) {
  source_.serve("/weak", {"x", "W/\"1\""});
  const std::string id = request_id(2);
  EXPECT_EQ(outcome(start_download(id, "/weak", "x")), "2 Resumable downloads require a strong ETag.");
  install_->write("config/lumbra-download-policy.json",
                  shell_testing::download_policy({"https://other.example"}).dump());
  EXPECT_EQ(outcome(start_download(id, "/weak", "x")),
            "4 This HTTPS download origin has not been explicitly allowed in Mac Settings.");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(jobs_dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"lock"});
  EXPECT_FALSE(fs::exists(destination("/weak")));
}

TEST_F(DownloadJobs, FailedChecksKeepThePartialFileAndLeaveTheDestinationAlone) {
  const std::string content = "the promised bytes\n";
  struct Case {
    const char* name;
    shell_testing::Served served;
    std::string message;
  };
  std::vector<Case> cases = {
      {"another digest",
       {content, "\"v1\"", {}, 200, {}, "the promised bytez\n"},
       "DOWNLOAD_CHECKSUM_MISMATCH: destination unchanged."},
      {"fewer bytes",
       {content, "\"v1\"", {}, 200, {}, "the promised"},
       "DOWNLOAD_LENGTH_MISMATCH: partial bytes retained; destination unchanged."},
      {"a destination that appears meanwhile",
       {content},
       "DOWNLOAD_DESTINATION_EXISTS: choose a new filename; downloads do not overwrite existing files."},
  };
  cases[2].served.on_transfer = [&] {
    // On the server's thread, while the test's thread may be acting as the user.
    std::lock_guard root(shell_testing::credentials_lock());
    const fs::path taken = tree().file("approved/c3", "someone else's", 0600);
    ASSERT_EQ(::chown(taken.c_str(), user_->uid, user_->gid), 0);
  };
  unsigned n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/c{}", ++n);
    source_.serve(path, c.served);
    const std::string id = request_id(10 + n);
    ASSERT_EQ(outcome(start_download(id, path, content)), "ok");
    const Json record = wait_final(id);
    EXPECT_EQ(record["state"], "failed");
    EXPECT_EQ(record["exit_code"], 1);
    EXPECT_EQ(stderr_of(record), c.message);
    EXPECT_TRUE(fs::exists(part_path(id)));
  }
  EXPECT_FALSE(fs::exists(destination("/c1")));
  EXPECT_FALSE(fs::exists(destination("/c2")));
  EXPECT_EQ(shell_testing::read_file(destination("/c3")), "someone else's");
}

TEST_F(DownloadJobs, AResumeContinuesOnlyAnUnchangedSource) {
  const std::string content(100000, 'r');
  // The transfer is refused: the source changed between probe and transfer.
  source_.serve("/r", {content, "\"v1\"", "\"v2\""});
  const std::string id = request_id(20);
  ASSERT_EQ(outcome(start_download(id, "/r", content)), "ok");
  Json record = wait_final(id);
  EXPECT_EQ(record["state"], "failed");
  EXPECT_NE(stderr_of(record).find("412"), std::string::npos) << stderr_of(record);

  // Resumed while the source reports another ETag: nothing is fetched.
  {
    AsUser as(*user_);
    std::ofstream(part_path(id)) << content.substr(0, 4000);
  }
  source_.serve("/r", {content, "\"v2\""});
  wait_worker_left(id);
  ASSERT_EQ(outcome(on("download_resume", id)), "ok");
  record = wait_for(id, [](const Json& s) { return s.value("state", "") == "failed"; });
  EXPECT_EQ(
      stderr_of(record),
      "DOWNLOAD_SOURCE_CHANGED: ETag or length changed; partial bytes were preserved and not joined to a new source.");
  EXPECT_EQ(fs::file_size(part_path(id)), 4000u);

  // Back to the ETag it was started with: the transfer continues from 4000.
  source_.serve("/r", {content});
  source_.server().clear_requests();
  wait_worker_left(id);
  ASSERT_EQ(outcome(on("download_resume", id)), "ok");
  record = wait_for(id, [](const Json& s) { return s.value("state", "") == "completed"; });
  EXPECT_TRUE(shell_testing::read_file(destination("/r")) == content);
  const auto seen = source_.server().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=4000-");
}

}  // namespace
}  // namespace lumbra_shell
