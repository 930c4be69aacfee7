// Output pages, signed cursors and cancellation over a real task store; the
// test itself plays the worker: it writes the statuses and listens on the
// task's control socket.
#include <gtest/gtest.h>

#include <future>

#include "agents_fixture.hpp"
#include "common/base64.hpp"
#include "lumbra_agents/output.hpp"
#include "lumbra_agents/tasks.hpp"

namespace lumbra_agents::tasks {
namespace {

using agents_testing::Layout;
using agents_testing::Listener;
using agents_testing::put_task;
using agents_testing::uuid;
using zorvik::Json;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(AgentsOutputPage, CutsWholeCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t max;
    bool final;
    std::string text;
    std::size_t consumed, dropped;
  };
  const std::vector<Case> cases = {
      {"plain, cut at the maximum", "abc", 2, false, "ab", 2, 0},
      {"a split character held back", "ab\xC3", 10, false, "ab", 2, 0},
      {"a split character at the end", "ab\xC3", 10, true, "ab" + kFffd, 3, 0},
      {"a split three-byte character held back", "a\xE2\x82", 10, false, "a", 1, 0},
      {"no valid beginning is held", "a\xE2\x28", 10, false, "a" + kFffd + "(", 3, 0},
      {"an invalid byte",
       "a\xFF"
       "b",
       10, false, "a" + kFffd + "b", 3, 0},
      {"a surrogate byte by byte", "\xED\xA0\x80", 10, false, kFffd + kFffd + kFffd, 3, 0},
      {"too wide for an empty page", "\xC3\xA9", 1, false, "", 2, 2},
      {"dropped, then one that fits", "\xC3\xA9z", 1, false, "z", 3, 2},
      {"a replacement not fitting after text", "a\xFF", 2, false, "a", 1, 0},
      {"stops once full",
       "\xC3\xA9"
       "ab",
       2, false, "\xC3\xA9", 2, 0},
      {"four bytes", "\xF0\x9F\x98\x80!", 4, false, "\xF0\x9F\x98\x80", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Page page = output_page(c.bytes, c.max, c.final);
    EXPECT_EQ(page.text, c.text);
    EXPECT_EQ(page.consumed, c.consumed);
    EXPECT_EQ(page.dropped, c.dropped);
  }
}

TEST(AgentsOutputCursor, SignedForOneTaskAndClient) {
  const Json mine = agents_testing::manifest(uuid(1), 0);
  const auto cursor = encode_cursor(mine, 42);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(decode_cursor(mine, *cursor), 42u);
  const auto body = zorvik::base64url_decode(cursor->substr(0, cursor->find('.')));
  EXPECT_EQ(body, R"({"client":")" + agents_testing::kSession + R"(","offset":42,"task":")" + uuid(1) + "\"}");

  auto refusal = [&](const std::string& text, const Json& manifest) {
    auto r = decode_cursor(manifest, text);
    return r ? std::string("ok") : std::to_string(r.error().code) + " " + r.error().message;
  };
  const std::string changed = "4 Output cursor was changed or belongs to another task.";
  std::string flipped = *cursor;
  flipped[flipped.find('.') + 3] = flipped[flipped.find('.') + 3] == 'A' ? 'B' : 'A';
  const Json other_task = agents_testing::manifest(uuid(2), 0, agents_testing::kSession, std::string(32, '\x09'));
  Json other_client = mine;
  other_client["client_session"] = std::string(64, 'b');
  Json no_key = mine;
  no_key["cursor_key"] = "AAAA";
  EXPECT_EQ(refusal(flipped, mine), changed);
  EXPECT_EQ(refusal(*encode_cursor(other_task, 1), mine), changed);
  EXPECT_EQ(refusal(*encode_cursor(other_client, 1), mine), "4 Output cursor belongs to another task or connection.");
  EXPECT_EQ(refusal("no-dot", mine), "2 Invalid output cursor.");
  EXPECT_EQ(refusal("e30=." + cursor->substr(cursor->find('.') + 1), mine), "2 Invalid output cursor.");
  EXPECT_EQ(refusal(*cursor, no_key), "4 Task cursor key unavailable.");
}

class AgentsTaskControl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nodes_testing::test_user()) GTEST_SKIP() << "needs root and the zorvik-test user";
  }

  // task_output of `id` with `args` added, for the test's client.
  Reply<Json> output(const std::string& id, Json args = Json::object(),
                     const std::string& session = agents_testing::kSession, const std::string& binding = "bind-1") {
    args["task_id"] = id;
    return control_op(layout_.root(), "task_output", args, binding, session);
  }
  Reply<Json> cancel(const std::string& id) {
    return control_op(layout_.root(), "cancel_task", Json{{"task_id", id}}, "bind-1", agents_testing::kSession);
  }
  void put(const std::string& id, const Json& status) {
    put_task(layout_.root(), agents_testing::manifest(id, agents_testing::now_secs() + 60), status);
  }
  fs::path socket(const std::string& id) { return *control(layout_.root(), id); }
  std::uint64_t offset_of(const Json& page) {
    return *decode_cursor(agents_testing::manifest(page["task_id"], 0), page["next_cursor"].get<std::string>());
  }

  Layout layout_;
};

TEST_F(AgentsTaskControl, PagesFollowTheRunningOutput) {
  const std::string id = uuid(10);
  Listener worker(socket(id));
  using agents_testing::status;

  // The retained output ends inside "é": the page stops before it.
  put(id, status(id, "running", "ab\xC3"));
  auto first = output(id);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["output"], "ab");
  EXPECT_EQ((*first)["state"], "running");
  EXPECT_EQ((*first)["complete"], false);
  EXPECT_EQ((*first)["lost"], false);
  EXPECT_EQ(offset_of(*first), 2u);

  // The rest arrived: the next page returns it whole.
  put(id, status(id, "running", "ab\xC3\xA9\xE2"));
  auto second = output(id, {{"cursor", (*first)["next_cursor"]}});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["output"], "\xC3\xA9");
  EXPECT_EQ(offset_of(*second), 4u);

  // Complete: the cut-off character is returned as U+FFFD, and the end is
  // reached.
  Json done = status(id, "completed", "ab\xC3\xA9\xE2", std::nullopt, true);
  put(id, done);
  auto third = output(id, {{"cursor", (*second)["next_cursor"]}});
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["output"], kFffd);
  EXPECT_EQ((*third)["complete"], true);
  EXPECT_EQ((*third)["exit_code"], 0);
  auto at_end = output(id, {{"cursor", (*third)["next_cursor"]}});
  ASSERT_TRUE(at_end);
  EXPECT_EQ((*at_end)["output"], "");
  EXPECT_EQ((*at_end)["complete"], true);
  EXPECT_EQ((*at_end)["lost"], false);
  EXPECT_EQ((*at_end)["next_cursor"], (*third)["next_cursor"]);
}

TEST_F(AgentsTaskControl, LostAndRefusedPages) {
  using agents_testing::status;
  const std::string aged = uuid(20), narrow = uuid(21), bounds = uuid(22), ahead = uuid(23);
  put(aged, status(aged, "completed", "def", 10, true));
  put(narrow, status(narrow, "completed", "\xC3\xA9z", std::nullopt, true));
  put(bounds, status(bounds, "completed", "abcd", 3, true));
  put(ahead, status(ahead, "completed", "abc", std::nullopt, true));
  Json big = status(bounds, "completed", std::string(49153, 'x'), std::nullopt, true);

  // Output older than the window is gone: the page starts at the window.
  auto page = output(aged);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["output"], "def");
  EXPECT_EQ((*page)["lost"], true);
  EXPECT_EQ(offset_of(*page), 10u);

  // One byte of room before a two-byte character: it is dropped.
  page = output(narrow, {{"max_bytes", 1}});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["output"], "z");
  EXPECT_EQ((*page)["lost"], true);
  EXPECT_EQ(offset_of(*page), 3u);

  auto refusal = [](const Reply<Json>& r) {
    return r ? std::string("ok") : std::to_string(r.error().code) + " " + r.error().message;
  };
  const std::string not_yours = "4 This task does not exist or belongs to another connection.";
  const auto ahead_cursor = encode_cursor(agents_testing::manifest(ahead, 0), 4);
  EXPECT_EQ(refusal(output(ahead, {{"cursor", *ahead_cursor}})), "2 Cursor is ahead of this task's output.");
  EXPECT_EQ(refusal(output(bounds)), "4 Task output storage bounds invalid.");
  put(bounds, big);
  EXPECT_EQ(refusal(output(bounds)), "4 Task output storage bounds invalid.");
  EXPECT_EQ(refusal(output(ahead, {}, std::string(64, 'b'))), not_yours);
  EXPECT_EQ(refusal(output(ahead, {}, agents_testing::kSession, "bind-2")), not_yours);
  EXPECT_EQ(refusal(output(uuid(29))), not_yours);
}

TEST_F(AgentsTaskControl, CancelReachesTheWorker) {
  using agents_testing::status;
  const std::string id = uuid(30);
  put(id, status(id, "running", "x"));
  Listener worker(socket(id));
  // The worker's side: take the message, then record the cancellation.
  auto got = std::async(std::launch::async, [&] {
    std::string message = worker.next_message();
    EXPECT_TRUE(atomic(*status_path(layout_.root(), id), status(id, "cancelled", "x", std::nullopt, true, true)));
    return message;
  });
  auto summary = cancel(id);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(got.get(), "cancel\n");
  EXPECT_EQ(*summary, (Json{{"task_id", id},
                            {"agent", "codex"},
                            {"state", "cancelled"},
                            {"exit_code", -1},
                            {"output_bytes", 1},
                            {"cancel_requested", true}}));
}

TEST_F(AgentsTaskControl, CancelSendsNothingUnlessRunning) {
  using agents_testing::status;
  const std::string starting = uuid(40), finished = uuid(41), gone = uuid(42), stuck = uuid(43);
  put(starting, status(starting, "starting"));
  put(finished, status(finished, "completed", "", std::nullopt, true));
  put(gone, status(gone, "running"));
  put(stuck, status(stuck, "running"));
  // Listening sockets that would see any connection.
  Listener s1(socket(starting)), s2(socket(finished));
  auto state_of = [&](const std::string& id) {
    auto r = cancel(id);
    return r ? (*r)["state"].get<std::string>() : std::to_string(r.error().code) + " " + r.error().message;
  };
  EXPECT_EQ(state_of(starting), "starting");
  EXPECT_EQ(state_of(finished), "completed");
  EXPECT_FALSE(s1.pending());
  EXPECT_FALSE(s2.pending());
  // A running task whose worker is gone reads "unknown" and is not asked.
  EXPECT_EQ(state_of(gone), "unknown");
  // A worker that took the liveness probe but then stops serving.
  Listener wedged(socket(stuck), 0);
  EXPECT_EQ(state_of(stuck), "8 OUTCOME_UNKNOWN: task control disconnected; no unrelated PID was signalled.");
}

}  // namespace
}  // namespace lumbra_agents::tasks
