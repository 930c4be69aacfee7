// The node dispatcher end to end: plug-ins run by the real agent executable
// (`__invoke-node`) under a temporary agent root, stand-in children written
// as sh scripts, the child slots, the built-in domains through a collector
// written here, and "unregister" against a real registry, schedule.db and
// state.db.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "config/inventory_config.hpp"
#include "inventory/collectors.hpp"
#include "node/node_invoke_fixture.hpp"
#include "node/scheduler/scheduler.hpp"
#include "node/service/dispatcher.hpp"
#include "node/service/report_service.hpp"
#include "support/outbox_fixture.hpp"
#include "support/process_probe.hpp"
#include "testing/eventually.hpp"

namespace zorvik_agent::node::testing {
namespace {

using namespace std::chrono_literals;
using node_abi::InvokeCommand;
using node_abi::InvokeResult;
using zorvik::testing::eventually;

InvokeCommand cmd(const std::string& domain, const std::string& op, zorvik::Json params = nullptr,
                  const std::string& request_id = "req-1") {
  InvokeCommand c;
  c.request_id = request_id;
  c.domain = domain;
  c.op = op;
  c.params = std::move(params);
  c.context = node_abi::InvokeContext::control();
  return c;
}

std::string text(const InvokeResult& r) {
  return std::to_string(r.return_code) + " " + r.return_message;
}

// The inventory service as far as the dispatcher sees it: counts the
// collects, fails sbom when asked, and holds hbom until released.
class TestCollectors : public inventory::BuiltinCollectors {
 public:
  zorvik_core::InventoryConfig config;
  std::atomic<int> sbom_calls{0}, hbom_calls{0}, pbom_calls{0}, rtc_calls{0};
  bool fail_sbom = false;

  const zorvik_core::InventoryConfig& inventory_config() const override { return config; }
  zorvik::Result<std::uint32_t> collect_and_publish_sbom() override {
    ++sbom_calls;
    if (fail_sbom) return zorvik::fail(zorvik::Error("read package list").context("collect sbom"));
    return 41u;
  }
  zorvik::Result<std::uint32_t> collect_and_publish_hbom() override {
    ++hbom_calls;
    std::unique_lock lock(mu_);
    hbom_entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_hbom_; });
    return 7u;
  }
  zorvik::Result<std::uint32_t> collect_and_publish_pbom() override {
    ++pbom_calls;
    return 3u;
  }
  zorvik::Result<std::string> collect_and_publish_rtc_result() override {
    ++rtc_calls;
    return std::string(R"({"tracks":[]})");
  }

  void hold_hbom() {
    std::lock_guard lock(mu_);
    hold_hbom_ = true;
    hbom_entered_ = false;
  }
  void wait_hbom_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return hbom_entered_; });
  }
  void release_hbom() {
    std::lock_guard lock(mu_);
    hold_hbom_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_hbom_ = false;
  bool hbom_entered_ = false;
};

class NoInvoker : public node::scheduler::NodeInvoker {
 public:
  InvokeResult invoke(const InvokeCommand& command) override { return result(command, -100, "not here"); }
};

class NodeDispatch : public InvokeChildTest {
 protected:
  void SetUp() override {
    env_.set("ZORVIK_ROOT", root().string())
        .unset("ZORVIK_DATA_DIR")
        .set("TEST_NODE_MARKERS", markers_.path().string());
  }

  std::shared_ptr<NodeDispatcher> agent_dispatcher(unsigned slots = 4,
                                                   std::shared_ptr<inventory::BuiltinCollectors> inv = nullptr) {
    return NodeDispatcher::with_executable(zorvik::testing::bin_path("zorvik-agent"), slots, std::move(inv));
  }

  // A stand-in child: an sh script that first reads its whole input.
  std::shared_ptr<NodeDispatcher> script_dispatcher(const std::string& body, unsigned slots = 4) {
    fs::path path = zorvik::testing::write_sh_script(scripts_ / fmt::format("child{}.sh", ++scripts_written_),
                                                     "cat > /dev/null\n" + body);
    return NodeDispatcher::with_executable(path, slots, nullptr);
  }

  // The dependencies of "unregister" on this root, with the catalogue
  // queued in data/state.db. The scheduler's thread is never started here,
  // so its invoker is never called.
  UnregisterDeps deps() {
    outbox_ = zorvik_agent::testing::open_outbox(root() / "data/state.db");
    auto scheduler =
        must(node::scheduler::NodeScheduler::open(root() / "nodes/schedule.db", std::make_shared<NoInvoker>()));
    auto report = std::make_shared<NodeReportService>(root(), "dev-1", "devices/dev-1/node/report/registry", outbox_);
    return UnregisterDeps{root(), scheduler, report};
  }

  std::int64_t registry_reports() const {
    auto db = must(zorvik::sqlite::Database::open(root() / "data/state.db"));
    auto stmt =
        must(db.prepare("SELECT COUNT(*) FROM ota_report_outbox WHERE topic = 'devices/dev-1/node/report/registry'"));
    EXPECT_TRUE(must(stmt.step()));
    return must(stmt.column<std::int64_t>(0));
  }

  zorvik::testing::ScopedEnv env_;
  zorvik::testing::TempDir scripts_;
  int scripts_written_ = 0;
  std::shared_ptr<zorvik_agent::outbox::Outbox> outbox_;
};

TEST_F(NodeDispatch, PluginAnswersThroughTheChild) {
  install("test.echo", "echo");
  auto d = agent_dispatcher();
  auto r = d->invoke_with_timeout(cmd("test.echo", "echo", zorvik::Json{{"n", 1}}, "req-echo"), 30s);
  EXPECT_EQ(r.return_code, 0) << r.return_message;
  EXPECT_EQ(r.request_id, "req-echo");
  EXPECT_EQ(r.domain, "test.echo");
  EXPECT_EQ(r.op, "echo");
  auto echoed = must(zorvik::parse_json_strict(r.return_message));
  EXPECT_EQ(echoed["n"], 1);
  EXPECT_EQ(echoed["_zorvik"]["source"], "control");

  EXPECT_EQ(text(d->invoke(cmd("test.echo", "code7"))), "7 x");
  EXPECT_EQ(d->invoke(cmd("test.none", "echo")).return_code, -101);
}

TEST_F(NodeDispatch, ChildFailuresBecomeHostResults) {
  install("test.echo", "echo");
  auto d = agent_dispatcher();
  auto crash = d->invoke_with_timeout(cmd("test.echo", "segv"), 30s);
  EXPECT_EQ(crash.return_code, -100);
  EXPECT_EQ(crash.return_message.rfind("node child exited signal: 11 (SIGSEGV): ", 0), 0u) << crash.return_message;

  struct Case {
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"printf '  bad thing\\n\\n' >&2; exit 3", "-100 node child exited exit status: 3: bad thing"},
      {"kill -KILL $$", "-100 node child exited signal: 9 (SIGKILL): "},
      {"echo '{\"return_code\":5,\"return_message\":\"five\",\"extra\":true}'", "5 five"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(script_dispatcher(c.script)->invoke(cmd("test.x", "op"))), c.message);

  // Output that is not an outcome: the parse error follows the trimmed text.
  for (const std::string& printed : {std::string(""), std::string("  {\"return_code\":1}  ")}) {
    auto r = script_dispatcher("printf '" + printed + "'")->invoke(cmd("test.x", "op"));
    std::string prefix = "parse child outcome from stdout: " + std::string(zorvik::trim(printed)) + ": ";
    EXPECT_EQ(r.return_code, -100);
    EXPECT_EQ(r.return_message.rfind(prefix, 0), 0u) << r.return_message;
    EXPECT_GT(r.return_message.size(), prefix.size());
  }

  auto missing = NodeDispatcher::with_executable(scripts_ / "missing", 4, nullptr)->invoke(cmd("test.x", "op"));
  EXPECT_EQ(text(missing), "-106 spawn child: No such file or directory");
}

TEST_F(NodeDispatch, LimitKillsThePluginAndItsGroup) {
  install("test.echo", "echo");
  auto d = agent_dispatcher();
  const std::regex timed_out(R"(node child timed out after 1\.[0-9]s \(limit 1\.0s\), killed)");
  auto r = d->invoke_with_timeout(cmd("test.echo", "sleep"), 1s);
  EXPECT_EQ(r.return_code, -104);
  EXPECT_TRUE(std::regex_match(r.return_message, timed_out)) << r.return_message;

  // The plug-in's own child dies with it. The limit must leave the child time
  // to start and fork however loaded the machine is: four times what a whole
  // invocation takes right now, and at least 5 s. The grandchild is seen
  // alive before the limit.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(d->invoke_with_timeout(cmd("test.echo", "echo"), 300s).return_code, 0);
  const auto limit = std::max<std::chrono::nanoseconds>(5s, 4 * (std::chrono::steady_clock::now() - before));
  auto forked =
      std::async(std::launch::async, [&] { return d->invoke_with_timeout(cmd("test.echo", "fork_sleep"), limit); });
  pid_t grandchild = 0;
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream in(markers_ / "grandchild.pid");
        return static_cast<bool>(in >> grandchild) && grandchild > 0;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(zorvik::testing::process_dead(grandchild));
  EXPECT_EQ(forked.get().return_code, -104);
  EXPECT_TRUE(eventually([&] { return zorvik::testing::process_dead(grandchild); })) << grandchild;

  // An outcome printed, then no exit: the exit decides.
  auto hung = script_dispatcher("echo '{\"return_code\":0,\"return_message\":\"ok\"}'; exec sleep 300")
                  ->invoke_with_timeout(cmd("test.x", "op"), 1s);
  EXPECT_EQ(hung.return_code, -104);
  EXPECT_TRUE(std::regex_match(hung.return_message, timed_out)) << hung.return_message;
}

TEST_F(NodeDispatch, PluginThatForksIsAnsweredAtOnceAndItsChildKilled) {
  // The plug-in answers while a process it started sleeps on with the
  // child's outputs open: the answer comes when the child exits, not at the
  // limit, and the process dies with the group.
  install("test.echo", "echo");
  auto d = agent_dispatcher();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text(d->invoke_with_timeout(cmd("test.echo", "fork_answer"), 120s)), "0 forked");
  // Bounds a hang only: the limit would take minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100s);
  pid_t forked = zorvik::testing::read_pid_file(markers_ / "forked.pid");
  EXPECT_TRUE(eventually([&] { return zorvik::testing::process_dead(forked); })) << forked;
}

TEST_F(NodeDispatch, QueueIsBoundedAndServesDomainsFairly) {
  // Stand-in children that hang until released; every call submitted.
  fs::create_directories(scripts_ / "started");
  fs::create_directories(scripts_ / "release");
  fs::path script = zorvik::testing::write_sh_script(
      scripts_ / "hang.sh", fmt::format("cat > /dev/null\ntouch {}/$$\nwhile [ ! -e {}/$$ ]; do sleep 0.02; done\n"
                                        "echo '{{\"return_code\":0,\"return_message\":\"done\"}}'",
                                        (scripts_ / "started").string(), (scripts_ / "release").string()));
  auto d = NodeDispatcher::with_executable(script, 4, nullptr);
  auto started = [&] {
    std::vector<std::string> pids;
    for (const auto& e : fs::directory_iterator(scripts_ / "started")) pids.push_back(e.path().filename().string());
    return pids;
  };
  std::mutex mu;
  std::vector<std::string> answers;
  auto submit = [&](const std::string& domain, const std::string& id) {
    return d->submit(cmd(domain, "op", nullptr, id), 300s, [&](InvokeResult r) {
      std::lock_guard lock(mu);
      answers.push_back(r.request_id + " " + text(r));
    });
  };
  const auto threads_before = zorvik::testing::thread_count(::getpid());

  // One domain takes three slots and fills its share of the queue; the next
  // of it is refused at once, and another domain still gets the last slot.
  const std::size_t hanging = 3 + NodeDispatcher::kMaxWaitingPerDomain;
  for (std::size_t i = 0; i < hanging; ++i) {
    EXPECT_FALSE(submit("test.hang", fmt::format("h{}", i)));
    // The first three are running before any waits.
    if (i == 2) {
      ASSERT_TRUE(eventually([&] { return started().size() == 3; }));
    }
  }
  auto refused = submit("test.hang", "h-over");
  ASSERT_TRUE(refused);
  EXPECT_EQ(text(*refused),
            "-100 node host busy: 16 invocations of test.hang already waiting (limit 16); try again "
            "later");
  EXPECT_FALSE(submit("test.other", "o0"));
  ASSERT_TRUE(eventually([&] { return started().size() == 4; }));

  // The whole queue has a bound too, across domains.
  std::size_t queued = NodeDispatcher::kMaxWaitingPerDomain;
  for (int domain = 0; queued < NodeDispatcher::kMaxWaiting; ++domain)
    for (std::size_t i = 0; i < 8 && queued < NodeDispatcher::kMaxWaiting; ++i, ++queued)
      EXPECT_FALSE(submit(fmt::format("test.d{}", domain), fmt::format("d{}-{}", domain, i)));
  refused = submit("test.late", "late");
  ASSERT_TRUE(refused);
  EXPECT_EQ(text(*refused), "-100 node host busy: 64 invocations already waiting (limit 64); try again later");
  // No thread per waiting invocation: four slots, each with its two readers.
  EXPECT_LE(zorvik::testing::thread_count(::getpid()), threads_before + 12);

  // Released, everything waiting runs and is answered once.
  const std::size_t total = hanging + 1 + (queued - NodeDispatcher::kMaxWaitingPerDomain);
  auto answered = [&] {
    std::lock_guard lock(mu);
    return answers.size();
  };
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& pid : started()) std::ofstream(scripts_ / "release" / pid).put('\n');
        return answered() == total;
      },
      300s));
  std::lock_guard lock(mu);
  for (const auto& a : answers) EXPECT_TRUE(a.ends_with(" 0 done")) << a;
}

TEST_F(NodeDispatch, FifthChildWaitsForASlotWhileBuiltinsAndUnregisterDoNot) {
  // Each stand-in child announces itself in started/ and waits for
  // release/<its pid>.
  fs::create_directories(scripts_ / "started");
  fs::create_directories(scripts_ / "release");
  auto inv = std::make_shared<TestCollectors>();
  fs::path script = zorvik::testing::write_sh_script(
      scripts_ / "slot.sh", fmt::format("cat > /dev/null\ntouch {}/$$\nwhile [ ! -e {}/$$ ]; do sleep 0.02; done\n"
                                        "echo '{{\"return_code\":0,\"return_message\":\"done\"}}'",
                                        (scripts_ / "started").string(), (scripts_ / "release").string()));
  auto d = NodeDispatcher::with_executable(script, 4, inv);
  auto started = [&] {
    std::vector<std::string> pids;
    for (const auto& e : fs::directory_iterator(scripts_ / "started")) pids.push_back(e.path().filename().string());
    return pids;
  };

  // Two domains, since one alone never holds every slot.
  std::vector<std::future<InvokeResult>> calls;
  for (int i = 0; i < 4; ++i) {
    std::string domain = i % 2 ? "test.slow" : "test.other";
    calls.push_back(std::async(std::launch::async, [&, domain] { return d->invoke(cmd(domain, "op")); }));
  }
  ASSERT_TRUE(eventually([&] { return started().size() == 4; }));
  calls.push_back(std::async(std::launch::async, [&] { return d->invoke(cmd("test.slow", "op")); }));

  // Served on the caller's thread while every slot is taken.
  EXPECT_EQ(text(d->invoke(cmd("pbom", "collect"))), "0 collected 3 rows");
  EXPECT_EQ(text(d->invoke(cmd("test.slow", "unregister"))),
            "-100 unregister unavailable: dispatcher has no unregister dependencies wired");
  EXPECT_EQ(started().size(), 4u);

  auto first = started();
  std::ofstream(scripts_ / "release" / first[0]).put('\n');
  ASSERT_TRUE(eventually([&] { return started().size() == 5; }));
  for (const auto& pid : started()) std::ofstream(scripts_ / "release" / pid).put('\n');
  for (auto& c : calls) EXPECT_EQ(text(c.get()), "0 done");
}

TEST_F(NodeDispatch, ProcessThatLeftTheGroupDoesNotKeepTheSlot) {
  // One slot; the child answers and exits, leaving a process of its own
  // session with the output pipes open.
  auto d = script_dispatcher("setsid sleep 300 & echo $! > " + (scripts_ / "escaped.pid").string() +
                                 "\necho '{\"return_code\":0,\"return_message\":\"answered\"}'",
                             1);
  EXPECT_EQ(text(d->invoke_with_timeout(cmd("test.x", "op"), 2s)), "0 answered");
  pid_t escaped = zorvik::testing::read_pid_file(scripts_ / "escaped.pid");
  EXPECT_EQ(text(d->invoke_with_timeout(cmd("test.x", "op"), 2s)), "0 answered");
  ::kill(escaped, SIGKILL);
  ::kill(zorvik::testing::read_pid_file(scripts_ / "escaped.pid"), SIGKILL);
}

TEST_F(NodeDispatch, BuiltinDomains) {
  auto inv = std::make_shared<TestCollectors>();
  inv->config.pbom = false;
  auto d = agent_dispatcher(4, inv);
  struct Case {
    std::string domain;
    std::string op;
    zorvik::Json params;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"pbom", "collect", nullptr, "-102 built-in pbom disabled by profile (inventory.pbom: false)"},
      {"sbom", "collect", nullptr, "0 collected 41 rows"},
      {"rtc", "collect", nullptr, R"(0 {"tracks":[]})"},
      {"rtc", "set_tracks", zorvik::Json{{"enable_video", true}, {"video_track", "screen"}},
       "-100 Lumbra desktop tracks require an exact signed session permit; builtin set_tracks is unavailable"},
      {"sbom", "scan", nullptr, "-100 built-in domain sbom has no op scan (only collect)"},
      {"ai-access", "collect", nullptr, "-100 NATIVE_CONTEXT_REQUIRED: use the authorized native entrypoint"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(d->invoke(cmd(c.domain, c.op, c.params))), c.result) << c.domain << " " << c.op;
  EXPECT_EQ(inv->pbom_calls, 0);
  EXPECT_EQ(inv->sbom_calls, 1);

  // Parameters that are not RTC connection parameters are named as such.
  for (const zorvik::Json& params : {zorvik::Json(nullptr), zorvik::Json{{"enable_audio", "yes"}}}) {
    auto r = d->invoke(cmd("rtc", "set_tracks", params));
    EXPECT_EQ(r.return_code, -100);
    EXPECT_EQ(r.return_message.rfind("rtc set_tracks params: ", 0), 0u) << r.return_message;
  }

  inv->fail_sbom = true;
  EXPECT_EQ(text(d->invoke(cmd("sbom", "collect"))), "-100 collect sbom: read package list");
  // The failed collect left nothing in flight.
  inv->fail_sbom = false;
  EXPECT_EQ(text(d->invoke(cmd("sbom", "collect"))), "0 collected 41 rows");

  // Without the inventory service no reserved domain is served.
  EXPECT_EQ(text(agent_dispatcher()->invoke(cmd("sbom", "collect"))),
            "-100 NATIVE_CONTEXT_REQUIRED: use the authorized native entrypoint");
}

TEST_F(NodeDispatch, SecondCollectOfADomainIsRefusedWhileTheFirstRuns) {
  auto inv = std::make_shared<TestCollectors>();
  auto d = agent_dispatcher(4, inv);
  inv->hold_hbom();
  auto first = std::async(std::launch::async, [&] { return d->invoke(cmd("hbom", "collect")); });
  inv->wait_hbom_entered();
  EXPECT_EQ(text(d->invoke(cmd("hbom", "collect"))),
            "-100 built-in hbom collect already in flight; duplicate invoke ignored");
  // Another dispatcher shares the same process-wide set; other domains run.
  EXPECT_EQ(text(agent_dispatcher(4, inv)->invoke(cmd("hbom", "collect"))),
            "-100 built-in hbom collect already in flight; duplicate invoke ignored");
  EXPECT_EQ(text(d->invoke(cmd("sbom", "collect"))), "0 collected 41 rows");
  inv->release_hbom();
  EXPECT_EQ(text(first.get()), "0 collected 7 rows");
  EXPECT_EQ(text(d->invoke(cmd("hbom", "collect"))), "0 collected 7 rows");
  EXPECT_EQ(inv->hbom_calls, 2);
}

TEST_F(NodeDispatch, RegistryRowGovernsNativeDomains) {
  auto inv = std::make_shared<TestCollectors>();
  auto d = agent_dispatcher(4, inv);
  d->set_unregister_deps(deps());
  {
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
    zorvik_agent::node::registry::NodeRecord row;
    row.domain = "hbom";
    row.version = "1";
    row.source = "builtin";
    ASSERT_TRUE(registry.reconcile_native_projection({row}));
    ASSERT_TRUE(registry.set_enabled("hbom", false));
  }
  EXPECT_EQ(text(d->invoke(cmd("hbom", "collect"))), "-102 native capability is disabled");
  EXPECT_EQ(text(d->invoke(cmd("ai-access", "x"))),
            "-100 NATIVE_CONTEXT_REQUIRED: use the authorized native entrypoint");
  EXPECT_EQ(text(d->invoke(cmd("sbom", "collect"))), "0 collected 41 rows");  // no row: served
  EXPECT_EQ(inv->hbom_calls, 0);

  // A registry that cannot be read refuses every native request.
  fs::remove_all(root() / "data/registry.db");
  fs::remove_all(root() / "data/registry.db-wal");
  fs::remove_all(root() / "data/registry.db-shm");
  fs::create_directories(root() / "data/registry.db");
  auto r = d->invoke(cmd("sbom", "collect"));
  EXPECT_EQ(r.return_code, -100);
  EXPECT_EQ(r.return_message.rfind("native policy unavailable: ", 0), 0u) << r.return_message;
}

TEST_F(NodeDispatch, Unregister) {
  auto d = agent_dispatcher();
  EXPECT_EQ(text(d->invoke(cmd("test.echo", "unregister"))),
            "-100 unregister unavailable: dispatcher has no unregister dependencies wired");

  fs::path file = install("test.echo", "echo");
  auto wired = deps();
  d->set_unregister_deps(wired);
  ASSERT_TRUE(wired.scheduler->upsert("s-echo", "test.echo", "echo", "{}", 60));
  ASSERT_TRUE(wired.scheduler->upsert("s-sbom", "sbom", "collect", "{}", 60));
  {
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
    zorvik_agent::node::registry::NodeRecord row;
    row.domain = "sbom";
    row.version = "1";
    row.source = "builtin";
    ASSERT_TRUE(registry.reconcile_native_projection({row}));
  }
  auto schedule_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& e : must(wired.scheduler->list())) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };

  // A reserved domain: refused, nothing removed.
  EXPECT_EQ(text(d->invoke(cmd("sbom", "unregister"))),
            "-100 NATIVE_CAPABILITY_UNREGISTER_FORBIDDEN: sbom is part of the Zorvik binary; disconnect or pause "
            "access instead");
  // An unknown domain: nothing to do.
  EXPECT_EQ(text(d->invoke(cmd("test.none", "unregister"))), "0 node test.none already absent");
  EXPECT_EQ(schedule_ids(), (std::vector<std::string>{"s-echo", "s-sbom"}));
  EXPECT_EQ(registry_reports(), 0);
  {
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
    EXPECT_TRUE(must(registry.get("sbom")).has_value());
  }

  // An installed plug-in: file, rows and schedules go; the catalogue is queued again.
  EXPECT_EQ(text(d->invoke(cmd("test.echo", "unregister"))), "0 node test.echo unregistered");
  EXPECT_FALSE(fs::exists(file));
  auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
  EXPECT_FALSE(must(registry.get("test.echo")).has_value());
  EXPECT_FALSE(must(registry.install_record("test.echo")).has_value());
  EXPECT_EQ(schedule_ids(), (std::vector<std::string>{"s-sbom"}));
  EXPECT_EQ(registry_reports(), 1);
}

}  // namespace
}  // namespace zorvik_agent::node::testing
