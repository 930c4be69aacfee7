// Paged reads of a job's output from status records written into the store:
// where a read starts, what it counts as lost, and the signed cursors that
// continue it, which no other job, client session or stream can use.
#include "lumbra_shell/job_tail.hpp"
#include "common/base64.hpp"
#include "jobs_fixture.hpp"

namespace lumbra_shell::jobs {
namespace {

using jobs_testing::AsUser;
using jobs_testing::manifest;
using jobs_testing::outcome;
using jobs_testing::status;
using shell_testing::request_id;
using shell_testing::wall_now;

const std::string kUndecodable = "2 cursor must be the next_cursor of an earlier read of this job.";
const std::string kChanged = "4 Output cursor was changed or belongs to another job.";
const std::string kElsewhere = "4 Output cursor belongs to another job, client or stream.";

class JobTail : public jobs_testing::JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    if (IsSkipped()) return;
    // 50 two-byte characters; the last 49 bytes are kept, so the window
    // begins inside a character.
    for (int i = 0; i < 50; ++i) text_ += "\xC3\xA9";
    job_ = manifest(id_, wall_now() + 600);
    put(job_, status(id_, "completed", text_.substr(51), 100));
  }
  std::string cursor(const Json& m, const std::string& stream, std::uint64_t offset) const {
    AsUser as(*user_);
    return *encode_cursor(m, stream, offset);
  }
  Answer read(Json args) const { return on("job_tail", id_, std::move(args)); }

  const std::string id_ = request_id(1);
  std::string text_;
  Json job_;
};

TEST_F(JobTail, ReadsStartAtTheOldestWholeCharacterAndChain) {
  auto first = read({{"max_bytes", 10}});
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ((*first)["output"], text_.substr(52, 10));
  EXPECT_EQ((*first)["lost_bytes"], 52) << "the window start, moved past a continuation byte";
  EXPECT_EQ((*first)["total_bytes"], 100);
  EXPECT_EQ((*first)["state"], "completed");
  EXPECT_EQ((*first)["exit_code"], 0);
  EXPECT_EQ((*first)["output_complete"], true);
  EXPECT_EQ((*first)["discarded"], false);
  EXPECT_EQ((*first)["stream"], "stdout");

  auto rest = read({{"cursor", (*first)["next_cursor"]}, {"max_bytes", 16384}});
  ASSERT_TRUE(rest) << outcome(rest);
  EXPECT_EQ((*rest)["output"], text_.substr(62));
  EXPECT_EQ((*rest)["lost_bytes"], 0);
  auto end = read({{"cursor", (*rest)["next_cursor"]}});
  ASSERT_TRUE(end) << outcome(end);
  EXPECT_EQ((*end)["output"], "");
  EXPECT_EQ((*end)["next_cursor"], cursor(job_, "stdout", 100));

  // Characters wider than the page are skipped and counted as lost.
  auto narrow = read({{"cursor", cursor(job_, "stdout", 60)}, {"max_bytes", 1}});
  ASSERT_TRUE(narrow) << outcome(narrow);
  EXPECT_EQ((*narrow)["output"], "");
  EXPECT_EQ((*narrow)["lost_bytes"], 40);
  EXPECT_EQ((*narrow)["next_cursor"], cursor(job_, "stdout", 100));

  auto discarded = read({{"discard", true}});
  ASSERT_TRUE(discarded) << outcome(discarded);
  EXPECT_EQ((*discarded)["output"], "");
  EXPECT_EQ((*discarded)["discarded"], true);
  EXPECT_EQ((*discarded)["lost_bytes"], 52);
  EXPECT_EQ((*discarded)["next_cursor"], cursor(job_, "stdout", 100));

  auto other_stream = read({{"stream", "stderr"}});
  ASSERT_TRUE(other_stream) << outcome(other_stream);
  EXPECT_EQ((*other_stream)["total_bytes"], 0);
  EXPECT_EQ((*other_stream)["stream"], "stderr");
}

TEST_F(JobTail, CursorsOfAnythingElseAreRefused) {
  const std::string good = cursor(job_, "stdout", 60);
  const auto dot = good.find('.');
  auto changed = [&](std::size_t at) {
    std::string c = good;
    c[at] = c[at] == 'A' ? 'B' : 'A';
    return c;
  };
  Json other_job = manifest(request_id(2), wall_now() + 600, "true", shell_testing::kSession, std::string(32, 'x'));
  Json same_key_other_job = manifest(request_id(2), wall_now() + 600);
  Json other_client = manifest(id_, wall_now() + 600, "true", std::string(64, 'e'));
  struct Case {
    const char* name;
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"good", {{"cursor", good}}, "ok"},
      {"no dot", {{"cursor", good.substr(0, dot)}}, kUndecodable},
      {"padding", {{"cursor", good + "="}}, kUndecodable},
      {"short signature", {{"cursor", good.substr(0, good.size() - 3)}}, kUndecodable},
      {"changed payload", {{"cursor", changed(0)}}, kChanged},
      {"changed signature", {{"cursor", changed(dot + 1)}}, kChanged},
      {"other job", {{"cursor", cursor(other_job, "stdout", 60)}}, kChanged},
      {"same key, other job", {{"cursor", cursor(same_key_other_job, "stdout", 60)}}, kElsewhere},
      {"other client", {{"cursor", cursor(other_client, "stdout", 60)}}, kElsewhere},
      {"other stream", {{"cursor", good}, {"stream", "stderr"}}, kElsewhere},
      {"ahead of the output", {{"cursor", cursor(job_, "stdout", 101)}}, "2 cursor is ahead of this job's output."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read(c.args)), c.expected);
  }

  // A manifest without a usable key verifies nothing.
  Json keyless = job_;
  keyless["cursor_key"] = "c2hvcnQ";
  put(keyless, status(id_, "completed", text_.substr(51), 100));
  EXPECT_EQ(outcome(read({{"cursor", good}})), "4 Job cursor key unavailable.");
}

TEST_F(JobTail, ARecordThatCannotHoldItsOutputIsRefused) {
  struct Case {
    const char* name;
    Json changes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no total", {{"stdout_bytes", nullptr}}, "4 Job output accounting invalid."},
      {"negative total", {{"stdout_bytes", -1}}, "4 Job output accounting invalid."},
      {"not base64url", {{"stdout", "w6k="}}, "4 Job output storage invalid."},
      {"more than the total", {{"stdout_bytes", 10}}, "4 Job output storage bounds invalid."},
      {"more than the window",
       {{"stdout", zorvik::base64url_encode(std::string(kRetained + 1, 'x'))}, {"stdout_bytes", 100000}},
       "4 Job output storage bounds invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = status(id_, "completed", text_.substr(51), 100);
    for (const auto& [k, v] : c.changes.items()) s[k] = v;
    put(job_, s);
    EXPECT_EQ(outcome(read(Json::object())), c.expected);
  }
}

}  // namespace
}  // namespace lumbra_shell::jobs
