// The worker's checks before anything runs: its command line, its identity,
// the manifest, the deadline and the permissions, the control socket, and
// the record it leaves when it refuses.
#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "jobs_fixture.hpp"
#include "testing/env.hpp"

namespace lumbra_shell::jobs {
namespace {

using jobs_testing::AsUser;
using jobs_testing::manifest;
using jobs_testing::outcome;
using shell_testing::request_id;
using shell_testing::wall_now;

class WorkerChecks : public jobs_testing::JobsTest {
 protected:
  // Runs the installed worker as the test user with `args` after its name.
  zorvik::testing::ProcessResult run_worker(const std::vector<std::string>& args) const {
    zorvik::testing::RunOptions o;
    o.args.push_back(worker_.string());
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.run_as_user = user_->name;
    return zorvik::testing::run_process(o);
  }
  // A job reserved as the plug-in leaves it: manifest and first record.
  void reserve(const Json& m) const { put(m, initial_status(m["job_id"].get<std::string>())); }
  // The same under `id`, whatever the manifest says.
  void reserve_as(const std::string& id, const Json& m) const {
    AsUser as(*user_);
    ASSERT_TRUE(atomic(*manifest_path(root(), id), m));
    ASSERT_TRUE(atomic(*status_path(root(), id), initial_status(id)));
  }

  // The record's state, exit code and standard error.
  std::string told(const std::string& id) const {
    const Json s = stored(id);
    return fmt::format("{} {} {}", s.value("state", "?"), s.value("exit_code", 99),
                       zorvik::base64url_decode(s.value("stderr", "")).value_or("<invalid>"));
  }
};

TEST_F(WorkerChecks, AnyOtherArgumentCountExitsTwoTouchingNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{root().string()}, {root().string(), request_id(1), "extra"}, {}}) {
    SCOPED_TRACE(args.size());
    const auto r = run_worker(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_FALSE(fs::exists(root() / "nodes"));
}

TEST_F(WorkerChecks, IdentityAndManifestAreCheckedFirst) {
  const std::string id = request_id(1);
  Json other_schema = manifest(id, wall_now() + 600);
  other_schema["schema"] = 2;
  reserve(other_schema);
  const std::string upper = "ABCDEF01-0000-4000-8000-00000000000A";
  Json other_job = manifest(upper, wall_now() + 600);
  other_job["job_id"] = request_id(2);
  reserve_as(upper, other_job);
  const std::string missing = request_id(3);
  struct Case {
    std::string id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"0000000-10000-4000-8000-000000000001", "4 Invalid worker identity."},
      {"", "4 Invalid worker identity."},
      {id, "4 Invalid job manifest."},
      {upper, "4 Invalid job manifest."},
      {missing, "4 Local policy or execution record could not be opened safely."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    AsUser as(*user_);
    EXPECT_EQ(outcome(worker(root(), c.id)), c.expected);
  }
  EXPECT_EQ(outcome(worker(root(), id)), "4 Invalid worker identity.") << "as the administrator";
  EXPECT_EQ(stored(id), initial_status(id)) << "the record is left as it is";
  EXPECT_EQ(run_worker({root().string(), id}).status, 1);
  EXPECT_EQ(run_worker({"/nonexistent", id}).status, 1);
}

TEST_F(WorkerChecks, RefusalsBeforeTheStartLeaveAFailedRecord) {
  const std::uint64_t now = wall_now();
  const std::string expired = request_id(1), no_folder = request_id(2), switched_off = request_id(3);
  reserve(manifest(expired, now));
  Json elsewhere = manifest(no_folder, now + 600);
  elsewhere["cwd"] = "/nonexistent";
  reserve(elsewhere);
  reserve(manifest(switched_off, now + 600));

  EXPECT_EQ(run_worker({root().string(), expired}).status, 0);
  EXPECT_EQ(told(expired), "failed 1 Launch authorization expired before the companion started; no command started.")
      << "a deadline equal to the current second has passed";
  EXPECT_EQ(run_worker({root().string(), no_folder}).status, 0);
  EXPECT_EQ(told(no_folder), "failed 1 Managed command could not start; no command started.");

  install_->write("config/lumbra-execution-policy.json", shell_testing::execution_policy(false).dump());
  EXPECT_EQ(run_worker({root().string(), switched_off}).status, 0);
  EXPECT_EQ(told(switched_off), "failed 1 Local permission changed before the companion started; no command started.");
  const Json record = stored(switched_off);
  EXPECT_EQ(record["output_complete"], true);
  EXPECT_EQ(record["stdout_bytes"], 0);
  EXPECT_EQ(record["stderr_bytes"],
            std::string_view("Local permission changed before the companion started; no command started.").size());
  EXPECT_TRUE(record["download_progress"].is_null());
}

TEST_F(WorkerChecks, AFileAtTheControlPathIsLeftAloneAndTheJobFails) {
  const std::string id = request_id(1);
  reserve(manifest(id, wall_now() + 600));
  fs::path socket_path;
  {
    AsUser as(*user_);
    socket_path = *control(root(), id);
  }
  install_->write("nodes/lumbra-shell/jobs/" + socket_path.filename().string(), "someone else's");
  EXPECT_EQ(run_worker({root().string(), id}).status, 1);
  EXPECT_EQ(told(id), "failed 1 Managed job storage or control unavailable.");
  EXPECT_EQ(zorvik::testing::read_all(socket_path), "someone else's");
}

}  // namespace
}  // namespace lumbra_shell::jobs
