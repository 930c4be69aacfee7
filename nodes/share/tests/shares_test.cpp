// Shares on a real store with the stand-in worker started for real: the
// start and its reservation rules, the 64-share bound, repeat starts, how a
// share reads once its worker is gone, cancellation, and the free-space rule
// on a small tmpfs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "share_fixture.hpp"

namespace lumbra_share {
namespace {

using share_testing::Layout;
using share_testing::outcome;
using share_testing::uuid;
using zorvik::Json;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Waits, without a time limit of its own, until `done` holds.
template <class Done>
void wait_until(Done done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class Shares : public ::testing::Test {
 protected:
  void SetUp() override { layout_.ready(); }

  Reply<Json> start_share(const std::string& op, const std::string& id, const fs::path& place,
                          const std::string& session = share_testing::kSession) {
    const Json params = share_testing::transfer_args(id, place, op == "receive");
    auto found = runtime(layout_.root(), share_testing::kBinding);
    if (!found) return std::unexpected(found.error());
    StartRequest r{op, &params, share_testing::kBinding, session, share_testing::now_secs() + 60, place, *found};
    return start(layout_.root(), r);
  }
  Reply<Json> control_op(const std::string& op, const std::string& id,
                         const std::string& session = share_testing::kSession) {
    return control(layout_.root(), op, Json{{"share_id", id}}, share_testing::kBinding, session);
  }
  Json status_file(const std::string& id) { return secure_json(*status_path(layout_.root(), id)).value(); }
  Json manifest_file(const std::string& id) { return secure_json(*manifest_path(layout_.root(), id)).value(); }

  Layout layout_;
};

TEST_F(Shares, StartHandsTheShareToItsWorker) {
  const std::string id = uuid(1);
  const fs::path item = layout_.work() / "report.txt";
  auto view = start_share("send", id, item);
  ASSERT_TRUE(view) << outcome(view);
  EXPECT_EQ(share_testing::picked_up(*view, layout_.root()),
            (Json{{"share_id", id}, {"role", "send"}, {"state", "preparing"}}));

  EXPECT_EQ(mode_of(layout_.shares() / (id + ".json")), 0600u);
  EXPECT_EQ(mode_of(layout_.shares() / (id + ".status")), 0600u);
  const auto started = layout_.started(id);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["argv"],
            (Json{(layout_.tree / "bin/lumbra-share-worker").string(), layout_.root().string(), id}));
  EXPECT_EQ((*started)["environment"], 0);
  EXPECT_EQ((*started)["group_leader"], true);
  EXPECT_EQ((*started)["streams"], (Json{"/dev/null", "/dev/null", "/dev/null"}));
  Json expected = share_testing::manifest(id, "send", item);
  expected["croc"] = (layout_.tree / "bin/croc").string();
  expected["start_by"] = (*started)["manifest"]["start_by"];
  EXPECT_EQ((*started)["manifest"], expected);
  EXPECT_FALSE(manifest_file(id).contains("code"));
  EXPECT_FALSE(manifest_file(id).contains("relay_pass"));
  EXPECT_EQ(status_file(id)["at"].get<std::uint64_t>() + 5 > share_testing::now_secs(), true);

  // Another connection sees nothing of it.
  EXPECT_EQ(outcome(control_op("share_status", id, std::string(64, 'b'))),
            "4 This share does not exist or belongs to another connection.");
  auto cancelled = control_op("cancel_share", id);
  ASSERT_TRUE(cancelled) << outcome(cancelled);
  EXPECT_EQ((*cancelled)["state"], "cancelled");
  EXPECT_EQ(zorvik::read_file(layout_.root() / "fake-worker" / (id + ".received")).value(), "\"cancel\\n\"\n");
}

TEST_F(Shares, RepeatedStarts) {
  const fs::path item = layout_.work() / "report.txt";
  const std::string running = uuid(2);
  ASSERT_TRUE(start_share("send", running, item));
  EXPECT_EQ(outcome(start_share("send", running, item)),
            "8 OUTCOME_UNKNOWN: this share was already started; read it instead of starting it again.");
  EXPECT_EQ(outcome(start_share("send", running, layout_.work() / "inbox")),
            "4 This share was started for another place; nothing was changed.");
  EXPECT_EQ(outcome(start_share("receive", running, item)),
            "4 This share was started for another place; nothing was changed.");
  EXPECT_EQ(outcome(start_share("send", running, item, std::string(64, 'b'))),
            "4 This share does not exist or belongs to another connection.");
  ASSERT_TRUE(control_op("cancel_share", running));

  const std::string completed = uuid(3);
  share_testing::put_share(layout_.root(), share_testing::manifest(completed, "send", item),
                           share_testing::status(completed, "send", "completed"));
  EXPECT_EQ(outcome(start_share("send", completed, item)), "4 This share has finished; nothing was changed.");

  // A share whose worker is gone (and one that failed) starts again, its
  // stale socket cleared.
  for (const auto& [n, state] : std::vector<std::pair<unsigned, std::string>>{{4, "transferring"}, {5, "failed"}}) {
    const std::string id = uuid(n);
    SCOPED_TRACE(state);
    share_testing::put_share(layout_.root(), share_testing::manifest(id, "send", item),
                             share_testing::status(id, "send", state, share_testing::now_secs() - 100));
    layout_.tree.file("root/nodes/lumbra-share/shares/" + control_path(layout_.root(), id)->filename().string(), "");
    auto again = start_share("send", id, item);
    ASSERT_TRUE(again) << outcome(again);
    EXPECT_EQ(share_testing::picked_up(*again, layout_.root())["state"], "preparing");
    ASSERT_TRUE(control_op("cancel_share", id));
  }
}

TEST_F(Shares, BoundOfSixtyFourShares) {
  const fs::path item = layout_.work() / "report.txt";
  for (unsigned n = 100; n < 164; ++n)
    share_testing::put_share(layout_.root(), share_testing::manifest(uuid(n), "send", item),
                             share_testing::status(uuid(n), "send", "transferring"));
  EXPECT_EQ(outcome(start_share("send", uuid(1), item)), "2 Sharing is busy (64 shares). Wait for one to finish.");
  EXPECT_FALSE(fs::exists(layout_.shares() / (uuid(1) + ".json")));

  // Of two finished shares only the older one goes.
  for (auto [n, age] : {std::pair{110u, 500}, std::pair{120u, 900}}) {
    const std::string id = uuid(n);
    ASSERT_TRUE(atomic(*status_path(layout_.root(), id), share_testing::status(id, "send", "completed")));
    const timeval times[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ASSERT_EQ(::utimes((layout_.shares() / (id + ".json")).c_str(), times), 0);
  }
  auto view = start_share("send", uuid(1), item);
  ASSERT_TRUE(view) << outcome(view);
  EXPECT_FALSE(fs::exists(layout_.shares() / (uuid(120) + ".json")));
  EXPECT_FALSE(fs::exists(layout_.shares() / (uuid(120) + ".status")));
  EXPECT_TRUE(fs::exists(layout_.shares() / (uuid(110) + ".json")));
  ASSERT_TRUE(control_op("cancel_share", uuid(1)));
}

TEST_F(Shares, ShortIdCollision) {
  const fs::path item = layout_.work() / "report.txt";
  const std::string first = uuid(9);
  const std::string second = "00000009-0000-4000-8000-000000000001";
  ASSERT_TRUE(start_share("send", first, item));
  EXPECT_EQ(outcome(start_share("send", second, item)), "4 Share control collision; nothing was started.");
  EXPECT_FALSE(fs::exists(layout_.shares() / (second + ".json")));
  ASSERT_TRUE(control_op("cancel_share", first));
}

TEST_F(Shares, ReadingAShareWhoseWorkerIsGone) {
  const fs::path inbox = layout_.work() / "inbox";
  const auto now = share_testing::now_secs();
  const std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>> cases = {
      {"send", "starting", now - 5, "starting"},  // a second may pass before it is read
      {"send", "starting", now - 11, "unknown"},
      {"send", "transferring", now - 100, "unknown"},
      {"send", "completed", now - 100, "completed"},
  };
  unsigned n = 20;
  for (const auto& [role, state, at, reads] : cases) {
    const std::string id = uuid(n++);
    SCOPED_TRACE(state + " at now-" + std::to_string(now - at));
    share_testing::put_share(layout_.root(), share_testing::manifest(id, role, layout_.work() / "report.txt"),
                             share_testing::status(id, role, state, at));
    auto seen = observed(layout_.root(), id);
    ASSERT_TRUE(seen) << outcome(seen);
    EXPECT_EQ((*seen)["state"], reads);
    EXPECT_EQ(status_file(id)["state"], state) << "\"unknown\" is never written";
    EXPECT_EQ(manifest_file(id).contains("code"), reads == state) << "secrets go once the share is seen gone";
  }

  // A receive that left its staging folder failed, and that is written.
  const std::string id = uuid(30);
  share_testing::put_share(layout_.root(), share_testing::manifest(id, "receive", inbox),
                           share_testing::status(id, "receive", "transferring"));
  fs::create_directory(staging_of(inbox, id));
  auto seen = observed(layout_.root(), id);
  ASSERT_TRUE(seen) << outcome(seen);
  EXPECT_EQ(public_view(*seen),
            (Json{{"share_id", id}, {"role", "receive"}, {"state", "failed"}, {"error", std::string(kStoppedShare)}}));
  EXPECT_EQ(status_file(id)["state"], "failed");
  EXPECT_FALSE(manifest_file(id).contains("relay_pass"));

  auto cancelled = control_op("cancel_share", id);
  ASSERT_TRUE(cancelled) << outcome(cancelled);
  EXPECT_EQ(*cancelled, (Json{{"share_id", id}, {"role", "receive"}, {"state", "cancelled"}}));
  EXPECT_FALSE(fs::exists(staging_of(inbox, id)));
  EXPECT_EQ(status_file(id)["state"], "cancelled");
  EXPECT_FALSE(status_file(id).contains("error"));
  auto again = control_op("cancel_share", id);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["state"], "cancelled");
}

TEST_F(Shares, WorkerThatDiesAfterStaging) {
  const fs::path inbox = layout_.work() / "inbox";
  const std::string id = uuid(31);
  layout_.script("prepare stage die", id);
  auto view = start_share("receive", id, inbox);
  ASSERT_TRUE(view) << outcome(view);
  wait_until([&] { return fs::exists(staging_of(inbox, id)) && !alive(layout_.root(), id).value(); });
  auto seen = control_op("share_status", id);
  ASSERT_TRUE(seen) << outcome(seen);
  EXPECT_EQ((*seen)["state"], "failed");
  EXPECT_EQ((*seen)["error"], kStoppedShare);
  EXPECT_EQ(status_file(id)["state"], "failed");
}

TEST_F(Shares, FailedStagingIsSweptAfterTwelveHours) {
  const fs::path inbox = layout_.work() / "inbox";
  const auto now = share_testing::now_secs();
  for (auto [n, age] : {std::pair{40u, 43201u}, std::pair{41u, 43000u}}) {
    const std::string id = uuid(n);
    share_testing::put_share(layout_.root(), share_testing::manifest(id, "receive", inbox),
                             share_testing::status(id, "receive", "failed", now - age));
    fs::create_directory(staging_of(inbox, id));
    layout_.tree.file("work/inbox/" + staging_of(inbox, id).filename().string() + "/part", "x");
  }
  ASSERT_TRUE(start_share("send", uuid(42), layout_.work() / "report.txt"));
  EXPECT_FALSE(fs::exists(staging_of(inbox, uuid(40))));
  EXPECT_TRUE(fs::exists(staging_of(inbox, uuid(41))));
  ASSERT_TRUE(control_op("cancel_share", uuid(42)));
}

TEST_F(Shares, WorkerThatCannotRun) {
  const auto bad = layout_.tree.file("bin/not-a-program", "not a program\n", 0755);
  layout_.write_runtime({{"schema", 1},
                         {"binding_id", share_testing::kBinding},
                         {"worker_path", bad.string()},
                         {"croc_path", bad.string()}});
  const std::string id = uuid(50);
  EXPECT_EQ(outcome(start_share("send", id, layout_.work() / "report.txt")),
            "8 OUTCOME_UNKNOWN: the reserved share could not be launched. Read it; do not start it again.");
  const Json m = manifest_file(id);
  EXPECT_EQ(m["share_id"], id);
  EXPECT_FALSE(m.contains("code"));
  EXPECT_FALSE(m.contains("relay_pass"));
  EXPECT_EQ(status_file(id)["state"], "starting");

  // A first status that cannot be written: no worker, no secrets left.
  layout_.install_worker();
  const std::string blocked = uuid(51);
  fs::create_directory(layout_.shares() / (blocked + ".status"));
  EXPECT_EQ(outcome(start_share("send", blocked, layout_.work() / "report.txt")),
            "4 Share storage or control unavailable.");
  EXPECT_FALSE(manifest_file(blocked).contains("code"));
  EXPECT_FALSE(manifest_file(blocked).contains("relay_pass"));
  EXPECT_FALSE(layout_.started(blocked));
}

TEST_F(Shares, Runtime) {
  const auto bin = layout_.tree / "bin";
  const std::string mismatch = "4 The sharing runtime does not match this device.";
  const std::string update = "4 Update the Lumbra app to share files.";
  const Json good = {{"schema", 1},
                     {"binding_id", share_testing::kBinding},
                     {"worker_path", (bin / "lumbra-share-worker").string()},
                     {"croc_path", (bin / "croc").string()}};
  const auto with = [&](const char* name, const Json& value) {
    Json v = good;
    if (value.is_null()) {
      v.erase(name);
    } else {
      v[name] = value;
    }
    return v;
  };
  const auto link = layout_.tree.link("bin/croc-link", bin / "croc");
  const std::vector<std::pair<Json, std::string>> cases = {
      {good, "ok"},
      {with("binding_id", "bind-2"), mismatch},
      {with("schema", 2), mismatch},
      {with("extra", true), mismatch},
      {with("croc_path", link.string()), mismatch},
      {with("croc_path", nullptr), update},
      {with("worker_path", 7), update},
  };
  for (const auto& [record, expected] : cases) {
    SCOPED_TRACE(record.dump());
    layout_.write_runtime(record);
    EXPECT_EQ(outcome(runtime(layout_.root(), share_testing::kBinding)), expected);
  }
  fs::remove(layout_.root() / "config/lumbra-share-runtime.json");
  EXPECT_EQ(outcome(runtime(layout_.root(), share_testing::kBinding)), update);
}

// A receive into a small tmpfs: refused below 256 MiB before anything of
// the share is written, started above.
TEST_F(Shares, FreeSpaceForAReceive) {
  const fs::path small = layout_.tree.dir("work/small");
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=200m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  const std::string id = uuid(60);
  EXPECT_EQ(outcome(start_share("receive", id, small)),
            "4 There is not enough free space on this computer to receive a share: 209 MB is free.");
  EXPECT_FALSE(fs::exists(layout_.shares() / (id + ".json")));
  EXPECT_FALSE(fs::exists(layout_.shares() / (id + ".status")));

  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=300m"), 0);
  auto view = start_share("receive", id, small);
  ASSERT_TRUE(view) << outcome(view);
  ASSERT_TRUE(control_op("cancel_share", id));
}

}  // namespace
}  // namespace lumbra_share
