// Download jobs end to end: download_start reserves the job and launches the
// worker, which runs curl against an HTTPS server on 127.0.0.1:443, checks
// the finished file and places it; a transfer refused by the server fails,
// keeps its partial file and is resumed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "jobs_fixture.hpp"
#include "testing/https_server.hpp"
#include "write_fixture.hpp"

namespace lumbra_shell::jobs {
namespace {

using jobs_testing::outcome;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;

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
    install_->write("config/lumbra-download-policy.json", Json{{"schema", 1},
                                                               {"binding_id", shell_testing::kBinding},
                                                               {"enabled", true},
                                                               {"allowed_origins", {"https://localhost"}}}
                                                              .dump());

    // One server on port 443 at a time, whichever test program wants it.
    port_lock_.reset(::open("/tmp/zorvik-test-port-443.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(port_lock_.valid());
    ASSERT_EQ(::flock(port_lock_.get(), LOCK_EX), 0);
    auto started = zorvik::testing::HttpsServer::start({.port = 443});
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    fs::copy_file(server_->ca_cert_path(), ZORVIK_LUMBRA_SHELL_TEST_CA, fs::copy_options::overwrite_existing);
    fs::permissions(ZORVIK_LUMBRA_SHELL_TEST_CA, fs::perms(0644));
    for (const char* method : {"HEAD", "GET"}) {
      server_->handle(method, "/*", [this](const HttpRequest& req) { return answer(req); });
    }
    for (int i = 0; i < 300000; ++i) content_ += static_cast<char>('a' + (i * 7) % 26);
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  // The file with its ETag; a transfer whose If-Match names another ETag
  // than `current_` is refused, as when the file changed after the probe.
  HttpResponse answer(const HttpRequest& req) {
    std::lock_guard lock(mutex_);
    if (req.method == "HEAD") return {200, content_, "application/octet-stream", {{"ETag", "\"v1\""}}};
    if (auto match = req.header("If-Match"); match && *match != current_) return {412, "precondition failed\n"};
    const auto range = req.range();
    const std::size_t first = range ? range->first : 0;
    HttpResponse out{range ? 206 : 200, content_.substr(first), "application/octet-stream", {{"ETag", current_}}};
    if (range)
      out.headers.emplace_back("Content-Range",
                               fmt::format("bytes {}-{}/{}", first, content_.size() - 1, content_.size()));
    return out;
  }
  void set_current(const std::string& etag) {
    std::lock_guard lock(mutex_);
    current_ = etag;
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
  zorvik::UniqueFd port_lock_;
  std::unique_ptr<zorvik::testing::HttpsServer> server_;
  std::mutex mutex_;
  std::string content_;
  std::string current_ = "\"v1\"";
};

TEST_F(JobsDownload, AFinishedDownloadLandsOwnerOnlyAndItsPartialFileGoesWithTheJob) {
  const std::string id = shell_testing::request_id(1);
  auto started = download(id, "out.bin");
  ASSERT_TRUE(started) << outcome(started);
  const Json record = wait_final(id);
  ASSERT_EQ(record["state"], "completed") << execution_auth::decode_base64url(record.value("stderr", "")).value_or("");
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

TEST_F(JobsDownload, ATransferTheServerRefusesFailsAndResumes) {
  const std::string id = shell_testing::request_id(2);
  set_current("\"v2\"");
  auto started = download(id, "later.bin");
  ASSERT_TRUE(started) << outcome(started);
  const Json failed = wait_final(id);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_NE(failed["exit_code"], 0);
  EXPECT_FALSE(fs::exists(approved_ / "later.bin"));
  EXPECT_TRUE(fs::exists(jobs_dir() / (id + ".part"))) << "kept for a resume";

  set_current("\"v1\"");
  auto resumed = op("download_resume", {{"job_id", id}}, caller(shell_testing::request_id(3)));
  ASSERT_TRUE(resumed) << outcome(resumed);
  const Json record = wait_final(id);
  ASSERT_EQ(record["state"], "completed") << execution_auth::decode_base64url(record.value("stderr", "")).value_or("");
  EXPECT_EQ(zorvik::testing::read_all(approved_ / "later.bin"), content_);
}

}  // namespace
}  // namespace lumbra_shell::jobs
