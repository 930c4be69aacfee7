// Download jobs end to end: download_start reserves the job and launches the
// worker, which runs curl against an HTTPS server on 127.0.0.1:443, checks
// the finished file and places it; a transfer refused by the server fails,
// keeps its partial file and is resumed.
#include <sys/stat.h>

#include <cstdlib>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "download_source.hpp"
#include "jobs_fixture.hpp"
#include "lumbra_shell/dispatch.hpp"
#include "write_fixture.hpp"

namespace lumbra_shell::jobs {
namespace {

using jobs_testing::AsUser;
using jobs_testing::outcome;

class JobsDownload : public jobs_testing::JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    if (IsSkipped()) return;
    // The job's working folder is the user's home when none is given.
    const fs::path home = tree().dir("home", 0755);
    tree().give(*user_, "home");
    ::setenv("HOME", home.c_str(), 1);
    approved_ = tree().dir("approved", 0755);
    tree().give(*user_, "approved");
    install_->write("config/lumbra-write-policy.json", shell_testing::write_policy({approved_.string()}).dump());
    install_->write("config/lumbra-download-policy.json", shell_testing::download_policy({"https://localhost"}).dump());

    for (int i = 0; i < 300000; ++i) content_ += static_cast<char>('a' + (i * 7) % 26);
    auto started = source_.start();
    ASSERT_TRUE(started) << started.error().message();
    serve_with(std::nullopt);
  }

  // The file with its ETag "v1"; with `current`, a transfer's If-Match must
  // name that one instead, as when the file changed after the probe.
  void serve_with(std::optional<std::string> current) {
    source_.serve("/file.bin", {.content = content_, .current_etag = std::move(current)});
  }

  Answer download(const std::string& id, const std::string& name) const {
    std::string digest = zorvik::sha256_hex(content_);
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return op(
        "download_start",
        {{"url", "https://localhost/file.bin"}, {"path", (approved_ / name).string()}, {"expected_sha256", digest}},
        caller(id));
  }

  fs::path approved_;
  shell_testing::LoopbackSource source_;
  std::string content_;
};

TEST_F(JobsDownload, AFinishedDownloadLandsOwnerOnlyAndItsPartialFileGoesWithTheJob) {
  const std::string id = shell_testing::request_id(1);
  auto started = download(id, "out.bin");
  ASSERT_TRUE(started) << outcome(started);
  const Json record = wait_final(id);
  ASSERT_EQ(record["state"], "completed") << zorvik::base64url_decode(record.value("stderr", "")).value_or("");
  EXPECT_EQ(record["exit_code"], 0);
  const fs::path destination = approved_ / "out.bin";
  EXPECT_EQ(zorvik::testing::read_all(destination), content_);
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, user_->uid);
  EXPECT_EQ(record["download_progress"],
            (Json{{"bytes_received", 300000}, {"path", destination.string()}, {"total_bytes", 300000}}));
  auto status = on("job_status", id);
  ASSERT_TRUE(status) << outcome(status);
  EXPECT_EQ((*status)["download_progress"], record["download_progress"]);

  EXPECT_TRUE(fs::exists(jobs_dir() / (id + ".part")));
  ASSERT_TRUE(on("job_forget", id));
  EXPECT_FALSE(fs::exists(jobs_dir() / (id + ".part")));
  EXPECT_TRUE(fs::exists(destination));
}

TEST_F(JobsDownload, StatusReportsTheThreeSwitches) {
  auto status = [&] {
    AsUser as(*user_);
    return invoke(root(), "get_status", "{}", shell_testing::wall_now(), execution_auth::built_in_key_text());
  };
  auto on_all = status();
  ASSERT_TRUE(on_all) << outcome(on_all);
  EXPECT_EQ((*on_all)["managed_jobs_available"], true);
  EXPECT_EQ((*on_all)["downloads_enabled"], true);
  EXPECT_EQ((*on_all)["writes_enabled"], true);
  fs::remove(root() / "config/lumbra-download-policy.json");
  fs::remove(root() / "config/lumbra-write-policy.json");
  fs::remove(root() / "config/lumbra-shell-runtime.json");
  auto off = status();
  ASSERT_TRUE(off) << outcome(off);
  EXPECT_EQ((*off)["managed_jobs_available"], false);
  EXPECT_EQ((*off)["downloads_enabled"], false);
  EXPECT_EQ((*off)["writes_enabled"], false);
}

TEST_F(JobsDownload, ATransferTheServerRefusesFailsAndResumes) {
  const std::string id = shell_testing::request_id(2);
  serve_with("\"v2\"");
  auto started = download(id, "later.bin");
  ASSERT_TRUE(started) << outcome(started);
  const Json failed = wait_final(id);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_NE(failed["exit_code"], 0);
  EXPECT_FALSE(fs::exists(approved_ / "later.bin"));
  EXPECT_TRUE(fs::exists(jobs_dir() / (id + ".part"))) << "kept for a resume";

  serve_with(std::nullopt);
  wait_worker_left(id);
  auto resumed = op("download_resume", {{"job_id", id}}, caller(shell_testing::request_id(3)));
  ASSERT_TRUE(resumed) << outcome(resumed);
  const Json record = wait_final(id);
  ASSERT_EQ(record["state"], "completed") << zorvik::base64url_decode(record.value("stderr", "")).value_or("");
  EXPECT_EQ(zorvik::testing::read_all(approved_ / "later.bin"), content_);
}

}  // namespace
}  // namespace lumbra_shell::jobs
