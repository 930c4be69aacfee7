// The node control service on real state.db, registry.db and schedule.db,
// with invocations of a test plug-in run by the real agent executable.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "managed_config/permits.hpp"
#include "node/control/node_control_fixture.hpp"
#include "transport/memory_transport.hpp"

using namespace std::chrono_literals;
using zorvik::Json;
using zorvik::testing::must;
using zorvik_agent::node::control::DedupCache;
using zorvik_agent::node::control::NodeControlService;
using zorvik_agent::node::control::NodeInvokeStore;
using zorvik_agent::node::control::testing::kResultTopic;
using zorvik_agent::node::control::testing::NodeControlTest;

namespace {

Json parse(const std::string& text) {
  return must(zorvik::parse_json_strict(text));
}

}  // namespace

TEST(NodeControlKinds, WhatIsAnInvocation) {
  struct Case {
    const char* message;
    bool invoke;
  } cases[] = {
      {R"({"kind":"invoke"})", true},
      {R"({"kind":"Invoke","domain":"d","op":"o","request_id":"r"})", false},
      {R"({"kind":"enable","domain":"d","op":"o","request_id":"r"})", false},
      {R"({"domain":"d","op":"o","request_id":"r"})", true},
      {R"({"domain":1,"op":null,"request_id":[]})", true},
      {R"({"kind":5,"domain":"d","op":"o","request_id":"r"})", true},
      {R"({"domain":"d","op":"o"})", false},
      {R"({"op":"o","request_id":"r"})", false},
      {R"(["domain","op","request_id"])", false},
      {"7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeControlService::is_invoke(parse(c.message)), c.invoke) << c.message;
}

TEST(NodeControlKinds, UnknownKindWarningText) {
  struct Case {
    const char* message;
    const char* warning;
  } cases[] = {
      {R"({"kind":"Invoke"})", R"(unknown node control kind: Some("Invoke"))"},
      {R"({"kind":"a\"b\\c\nd\u0001"})", R"(unknown node control kind: Some("a\"b\\c\nd\u{1}"))"},
      {R"({"kind":7,"domain":"d"})", "unknown node control kind: None"},
      {R"({"domain":"d","op":"o"})", "unknown node control kind: None"},
      {R"([1,2])", "unknown node control kind: None"},
      {"3", "unknown node control kind: None"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zorvik_agent::node::control::unknown_kind_warning(parse(c.message)), c.warning) << c.message;
}

TEST(NodeControlDedupCache, EntriesLeaveOnlyOnceTheyAreTenMinutesOld) {
  DedupCache cache;
  auto t0 = DedupCache::Clock::time_point{} + 1h;
  EXPECT_TRUE(cache.admit("a", t0));
  EXPECT_FALSE(cache.admit("a", t0));
  EXPECT_TRUE(cache.admit("b", t0 + 1s));
  EXPECT_FALSE(cache.admit("a", t0 + 599s));
  // At 600 s "a" is swept and admitted again; "b" (599 s old) stays.
  EXPECT_TRUE(cache.admit("a", t0 + 600s));
  EXPECT_FALSE(cache.admit("b", t0 + 600s));
  EXPECT_EQ(cache.size(), 2u);
  // An admission of another id sweeps every old entry.
  EXPECT_TRUE(cache.admit("c", t0 + 1300s));
  EXPECT_EQ(cache.size(), 1u);

  // A forgotten id is admitted again, and then kept for ten minutes from
  // that admission, not from the first.
  cache.forget("c");
  EXPECT_TRUE(cache.admit("c", t0 + 1800s));
  EXPECT_TRUE(cache.admit("d", t0 + 1900s));  // sweeps the first admission's age entry
  EXPECT_FALSE(cache.admit("c", t0 + 1950s));
  EXPECT_TRUE(cache.admit("c", t0 + 2400s));
}

TEST_F(NodeControlTest, UnrecognisedMessagesChangeNothing) {
  for (const char* message : {R"({"kind":"Invoke","domain":"echo","op":"echo","request_id":"r1"})",
                              R"({"domain":"echo","op":"echo"})", R"([1,2])"}) {
    service->handle(parse(message));
  }
  EXPECT_EQ(warnings(R"(unknown node control kind: Some("Invoke"))"
                     "\n"),
            1u)
      << log_text();
  EXPECT_EQ(warnings("unknown node control kind: None\n"), 2u) << log_text();
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(dedup_rows(), 0);
}

TEST_F(NodeControlTest, ScheduleUpsertAndRemove) {
  struct Case {
    const char* message;
    bool malformed;
    std::optional<zorvik_agent::node::scheduler::ScheduleEntry> stored;  // interval and params of row "s"
  };
  auto row = [](std::int64_t interval, const char* params) {
    zorvik_agent::node::scheduler::ScheduleEntry e;
    e.id = "s";
    e.domain = "echo";
    e.op = "echo";
    e.interval_secs = interval;
    e.params_json = params;
    return e;
  };
  Case cases[] = {
      {R"({"kind":"schedule.upsert","id":"s","domain":"echo","op":"echo","interval_secs":2.5})", true, {}},
      {R"({"kind":"schedule.upsert","domain":"echo","op":"echo","interval_secs":5})", true, {}},
      {R"({"kind":"schedule.upsert","id":"s","domain":"echo","op":7,"interval_secs":5})", true, {}},
      {R"({"kind":"schedule.upsert","id":"s","domain":"echo","op":"echo","interval_secs":9223372036854775808})",
       true,
       {}},
      {R"({"kind":"schedule.upsert","id":"s","domain":"echo","op":"echo","interval_secs":"5"})", true, {}},
      {R"({"kind":"schedule.upsert","id":"s","domain":"echo","op":"echo","interval_secs":0})", false, row(1, "null")},
      {R"({"kind":"schedule.upsert","id":"s","domain":"echo","op":"echo","interval_secs":-5,"params":{"b":[1,true],"a":"x"}})",
       false, row(1, R"({"a":"x","b":[1,true]})")},
      {R"({"kind":"schedule.upsert","id":"s","domain":"echo","op":"echo","interval_secs":60,"params":null})", false,
       row(60, "null")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(scheduler->remove("s"));
    auto before = warnings("node control: malformed schedule.upsert");
    service->handle(parse(c.message));
    EXPECT_EQ(warnings("node control: malformed schedule.upsert") - before, c.malformed ? 1u : 0u) << c.message;
    auto rows = must(scheduler->list());
    if (!c.stored) {
      EXPECT_TRUE(rows.empty()) << c.message;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.message;
    EXPECT_EQ(rows[0].id, c.stored->id);
    EXPECT_EQ(rows[0].domain, c.stored->domain);
    EXPECT_EQ(rows[0].op, c.stored->op);
    EXPECT_EQ(rows[0].interval_secs, c.stored->interval_secs) << c.message;
    EXPECT_EQ(rows[0].params_json, c.stored->params_json) << c.message;
  }

  // A remove without a text id does nothing; with one it removes the row.
  service->handle(parse(R"({"kind":"schedule.remove","id":5})"));
  service->handle(parse(R"({"kind":"schedule.remove"})"));
  EXPECT_EQ(must(scheduler->list()).size(), 1u);
  service->handle(parse(R"({"kind":"schedule.remove","id":"s"})"));
  EXPECT_TRUE(must(scheduler->list()).empty());
  EXPECT_EQ(log_count("unknown node control kind"), 0u);
}

TEST_F(NodeControlTest, EnableAndDisableFlipTheFlagAndFailSilently) {
  auto enabled = [&] {
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
    return must(registry.get("echo"))->enabled;
  };
  service->handle(parse(R"({"kind":"disable","domain":"echo"})"));
  EXPECT_FALSE(enabled());
  service->handle(parse(R"({"kind":"enable","domain":"echo"})"));
  EXPECT_TRUE(enabled());

  std::string before = log_text();
  auto rows_before = must(must(zorvik_agent::node::registry::Registry::open(registry_path())).list());
  for (const char* message :
       {R"({"kind":"disable","domain":"absent"})", R"({"kind":"disable"})", R"({"kind":"disable","domain":["echo"]})"})
    service->handle(parse(message));
  EXPECT_EQ(must(must(zorvik_agent::node::registry::Registry::open(registry_path())).list()), rows_before);
  EXPECT_EQ(log_text(), before);
  EXPECT_TRUE(outbox().empty());
}

// One request id runs once: a copy admitted while the first has no result is
// dropped; a copy after the result re-queues it through the outbox only.
TEST_F(NodeControlTest, DuplicatesWhileRunningAndAfterCompletion) {
  auto transport = std::make_shared<zorvik_core::transport::MemoryTransport>();
  ASSERT_TRUE(transport->connect());
  *service = std::move(*service).with_direct_publish(transport);

  Json message = invoke("req-a");
  message["context"] = {{"source", "ota"}, {"deployment_id", "dep-1"}, {"step_id", "s1"}, {"attempt", 2}};
  auto command = service->accept_invoke(message);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->context, node_abi::InvokeContext::control());
  EXPECT_EQ(command->request_id, "req-a");

  EXPECT_FALSE(service->accept_invoke(message));
  EXPECT_EQ(infos("node control: dropping duplicate invoke req-a (in-memory, no recorded result yet)"), 1u)
      << log_text();
  EXPECT_TRUE(outbox().empty());

  service->run_invoke(*command);
  auto sent = transport->history();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, kResultTopic);
  auto result = parse(sent[0].payload);
  EXPECT_EQ(result["request_id"], "req-a");
  EXPECT_EQ(result["return_code"], 0) << sent[0].payload;
  // The plug-in echoes its request: the host context says "control" whatever the message carried.
  auto echoed = parse(result["return_message"].get<std::string>());
  EXPECT_EQ(echoed["_zorvik"]["source"], "control") << sent[0].payload;
  EXPECT_FALSE(echoed["_zorvik"].contains("deployment_id"));
  EXPECT_TRUE(outbox().empty()) << "a confirmed direct publish retires its row";

  EXPECT_FALSE(service->accept_invoke(message));
  EXPECT_EQ(infos("node control: dropping duplicate invoke req-a (in-memory), re-publishing recorded result"), 1u)
      << log_text();
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].topic, kResultTopic);
  EXPECT_EQ(rows[0].payload, sent[0].payload);
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{rows[0].id});
  EXPECT_EQ(transport->history().size(), 1u) << "a re-queued result is never published directly";
}

TEST_F(NodeControlTest, CopiesArrivingTogetherRunOnce) {
  constexpr int kCopies = 8;
  for (const char* id : {"t1", "t2", "t3", "t4", "t5"}) {
    std::latch start(kCopies);
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCopies; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (service->accept_invoke(invoke(id))) ++admitted;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 1) << id;
  }
  EXPECT_EQ(dedup_rows(), 5);
}

TEST_F(NodeControlTest, BodyThatIsNoInvokeCommandIsNotAnswered) {
  for (const char* message : {R"({"kind":"invoke","protocol_version":1,"domain":"echo","op":"echo","request_id":5})",
                              R"({"domain":"echo","op":"echo","request_id":"r"})",
                              R"({"kind":"invoke","protocol_version":1,"request_id":"r","domain":"echo"})"}) {
    service->handle(parse(message));
  }
  EXPECT_EQ(warnings("node control: invoke body is not an InvokeCommand"), 3u) << log_text();
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(dedup_rows(), 0);
}

TEST_F(NodeControlTest, NothingRunsWhileAConfigurationRestartIsUnderway) {
  auto admitted = service->accept_invoke(invoke("held"));
  ASSERT_TRUE(admitted);
  {
    auto restart = zorvik_core::managed_config::try_begin_config_restart();
    ASSERT_TRUE(restart);
    service->handle(invoke("req-p"));
    service->handle(parse(R"({"kind":"schedule.upsert","id":"s","domain":"echo","op":"echo","interval_secs":5})"));
    EXPECT_FALSE(service->accept_invoke(invoke("req-q")));
    service->run_invoke(*admitted);
  }
  EXPECT_EQ(infos("node control deferred during managed configuration restart"), 4u) << log_text();
  EXPECT_EQ(dedup_rows(), 1) << "only the command admitted before";
  EXPECT_EQ(must(store->node_invoke_lookup("held")).kind,
            zorvik_agent::node::control::NodeInvokeDedupState::Kind::SeenNoResult);
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(must(scheduler->list()).empty());

  // Once the restart is over the dropped request is new.
  service->handle(invoke("req-p"));
  EXPECT_EQ(outbox().size(), 1u);
}

// A new service on the same files knows only the durable guard.
TEST_F(NodeControlTest, AfterARestart) {
  auto unfinished = service->accept_invoke(invoke("req-u"));
  ASSERT_TRUE(unfinished);
  service->handle(invoke("req-f"));
  ASSERT_EQ(outbox().size(), 1u);
  auto finished_payload = outbox()[0].payload;

  service.reset();
  store.reset();
  store = std::make_shared<NodeInvokeStore>(std::make_shared<zorvik_agent::outbox::Outbox>(
      must(zorvik_agent::store::Database::open(root() / "data/state.db"))));
  service = std::make_unique<NodeControlService>(make_service());

  auto again = service->accept_invoke(invoke("req-u"));
  ASSERT_TRUE(again);
  EXPECT_EQ(warnings("node control: req-u was in-flight at last restart, re-executing once"), 1u) << log_text();
  // Its admission put the id back into memory.
  EXPECT_FALSE(service->accept_invoke(invoke("req-u")));
  service->run_invoke(*again);

  EXPECT_FALSE(service->accept_invoke(invoke("req-f")));
  EXPECT_EQ(infos("node control: dropping duplicate invoke req-f (durable), re-publishing recorded result"), 1u)
      << log_text();
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(parse(rows[1].payload)["request_id"], "req-u");
  EXPECT_EQ(rows[2].payload, finished_payload);
  EXPECT_EQ(log_count("re-executing once"), 1u);
}

// Without a direct publisher (or while it is disconnected) the row is due at
// once; it carries the tenant stamp as it is when the result is stored.
TEST_F(NodeControlTest, ResultRowsWithoutADirectPublisher) {
  auto transport = std::make_shared<zorvik_core::transport::MemoryTransport>();
  *service = std::move(*service).with_direct_publish(transport);
  service->handle(invoke("req-1"));
  ASSERT_TRUE(store->refresh_tenant(std::string("proj-1"), std::string("fleet-1")));
  service->handle(invoke("req-2"));

  EXPECT_TRUE(transport->history().empty());
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(due_ids(), (std::vector<std::int64_t>{rows[0].id, rows[1].id}));
  EXPECT_EQ(rows[0].device_id, "dev-1");
  EXPECT_EQ(rows[0].project_id, std::nullopt);
  EXPECT_EQ(rows[0].fleet_id, std::nullopt);
  EXPECT_EQ(rows[1].project_id, "proj-1");
  EXPECT_EQ(rows[1].fleet_id, "fleet-1");
  EXPECT_EQ(parse(rows[1].payload)["request_id"], "req-2");
  EXPECT_EQ(log_count("left to the outbox"), 0u);
}

// When the result and its outbox row cannot be stored together, the result
// is kept in the de-duplication row and queued on its own.
TEST_F(NodeControlTest, ResultThatCannotBeQueuedWithItsRecord) {
  auto transport = std::make_shared<zorvik_core::transport::MemoryTransport>();
  ASSERT_TRUE(transport->connect());
  *service = std::move(*service).with_direct_publish(transport);
  auto command = service->accept_invoke(invoke("req-x"));
  ASSERT_TRUE(command);
  {
    auto db = must(zorvik::sqlite::Database::open(root() / "data/state.db"));
    ASSERT_TRUE(
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON ota_report_outbox "
                "WHEN NEW.payload LIKE '%req-x%' AND NEW.next_at > strftime('%Y-%m-%dT%H:%M:%S', 'now', '+5 seconds') "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  service->run_invoke(*command);
  EXPECT_EQ(warnings("node control: failed to record invoke result for req-x: enqueue node invoke result"), 1u)
      << log_text();
  auto recorded = must(store->node_invoke_lookup("req-x"));
  EXPECT_EQ(recorded.kind, zorvik_agent::node::control::NodeInvokeDedupState::Kind::SeenWithResult);
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload, recorded.result_json);
  EXPECT_EQ(due_ids(), std::vector<std::int64_t>{rows[0].id});
  EXPECT_TRUE(transport->history().empty()) << "nothing is published directly then";
}
