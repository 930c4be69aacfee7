// The helper's status record read from real JSON: the required members and
// the defaults, strict and tolerant words, the lenient account, the record's
// own filters, and the object the built helper prints on an empty home.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lumbra_protocol/protocol/checks.hpp"
#include "lumbra_protocol/status.hpp"
#include "testing/env.hpp"

namespace zorvik::desktop {
namespace {

constexpr std::string_view kRequired =
    R"("installed":true,"agentState":"running","approvedRoots":["/Users/a/Documents"],)"
    R"("shellEnabled":false,"privilegedEnabled":false,"cloudStatus":"connected")";

Result<Status> with(std::string_view extra) {
  std::string text = "{" + std::string(kRequired);
  if (!extra.empty()) text += "," + std::string(extra);
  return read_status(text + "}");
}

TEST(StatusRecord, TheSixRequiredMembersAloneGiveEveryDefault) {
  const auto s = with("");
  ASSERT_TRUE(s) << s.error().message();
  Status expected;
  expected.installed = true;
  expected.agent_state = AgentState::running;
  expected.approved_roots = {"/Users/a/Documents"};
  expected.cloud_status = CloudStatus::connected;
  EXPECT_EQ(*s, expected);
  EXPECT_FALSE(s->assistants.has_value());
  EXPECT_TRUE(s->capabilities.empty());

  const std::pair<const char*, const char*> required[] = {
      {"installed", "true"},     {"agentState", R"("running")"}, {"approvedRoots", "[]"},
      {"shellEnabled", "false"}, {"privilegedEnabled", "false"}, {"cloudStatus", R"("connected")"}};
  for (const auto& [left_out, _] : required) {
    std::string text;
    for (const auto& [name, value] : required) {
      if (std::string_view(name) == left_out) continue;
      text += std::string(text.empty() ? "" : ",") + "\"" + name + "\":" + value;
    }
    EXPECT_FALSE(read_status("{" + text + "}")) << left_out;
  }
}

struct Case {
  const char* name;
  const char* members;
  bool reads;
  std::function<bool(const Status&)> holds = [](const Status&) { return true; };
};

TEST(StatusRecord, MembersAreReadByTheirKind) {
  const Case cases[] = {
      {"empty assistants is known", R"("assistants":[])", true,
       [](const Status& s) { return s.assistants && s.assistants->empty(); }},
      {"null assistants is not", R"("assistants":null)", true, [](const Status& s) { return !s.assistants; }},
      {"unknown enrolment word", R"("enrollmentState":"later")", true,
       [](const Status& s) { return s.enrollment_state == EnrollmentState::unknown; }},
      {"known enrolment word", R"("enrollmentState":"delivered")", true,
       [](const Status& s) { return s.enrollment_state == EnrollmentState::delivered; }},
      {"agent state starting", R"("agentState":"starting","x":1)", false},
      {"cloud status Connected", R"("cloudStatus":"Connected")", false},
      {"unknown auth reason", R"("authReason":"EXPIRED")", false},
      {"auth reason", R"("authReason":"DEVICE_STATUS_EXPIRED")", true,
       [](const Status& s) { return s.auth_reason == AuthReason::device_status_expired; }},
      {"unknown capability state", R"("capabilities":{"files":{"state":"later","next":"FIX"}})", true,
       [](const Status& s) {
         const auto& c = s.capabilities.at("files");
         return c.state == CapabilityState::unknown && c.next == "FIX" && c.detail == Json::object();
       }},
      {"capability without state", R"("capabilities":{"files":{"detail":{}}})", false},
      {"capability detail not an object", R"("capabilities":{"files":{"state":"ready","detail":[]}})", false},
      {"account as a string", R"("account":"me@example.com")", true, [](const Status& s) { return !s.account; }},
      {"account with a numeric email", R"("account":{"email":5,"organization":"Org"})", true,
       [](const Status& s) { return !s.account; }},
      {"account", R"("account":{"email":"me@example.com"})", true,
       [](const Status& s) { return s.account && s.account->email == "me@example.com" && !s.account->organization; }},
      {"writesEnabled null", R"("writesEnabled":null)", false},
      {"writesEnabled a string", R"("writesEnabled":"true")", false},
      {"capabilitiesReady null", R"("capabilitiesReady":null)", true,
       [](const Status& s) { return !s.capabilities_ready; }},
      {"writeRoots null", R"("writeRoots":null)", false},
      {"member given twice", R"("shellEnabled":true)", false},
      {"unknown member ignored", R"("pid":12,"inventoryProfile":"x")", true},
      {"update state kept", R"("updateState":"rolledBack")", true,
       [](const Status& s) { return s.update_state == "rolledBack"; }},
      {"update state dropped", R"("updateState":"busy")", true, [](const Status& s) { return !s.update_state; }},
      {"binding id kept", R"("bindingId":"b-1.x_2")", true, [](const Status& s) { return s.binding_id == "b-1.x_2"; }},
      {"binding id dropped", R"("bindingId":"b 1")", true, [](const Status& s) { return !s.binding_id; }},
      {"assistant entry a string", R"("assistants":["Claude"])", false},
      {"assistant without level", R"("assistants":[{"name":"Claude"}])", false},
      {"assistants filtered",
       R"("assistants":[{"name":"A","level":"full","capabilities":["files"],"brand":"Claude"},)"
       R"({"name":"B","level":"chosen","capabilities":["files","disk"],"lastUsed":100},)"
       R"({"name":"C","level":"admin"},{"name":"D","level":"chosen","lastUsed":0}])",
       true,
       [](const Status& s) {
         return s.assistants->size() == 2 && (*s.assistants)[0].capabilities.empty() && !(*s.assistants)[0].brand &&
                (*s.assistants)[1].capabilities == std::vector<std::string>{"files"};
       }},
  };
  for (const auto& c : cases) {
    const auto s = with(c.members);
    EXPECT_EQ(s.has_value(), c.reads) << c.name << (s ? "" : ": " + s.error().message());
    if (s) {
      EXPECT_TRUE(c.holds(*s)) << c.name;
    }
  }
  EXPECT_FALSE(read_status(R"([true,"running",[],false,false,"connected"])")) << "only an object is a status";
}

TEST(StatusRecord, AtMostEightAssistantsAreKept) {
  std::string list;
  for (int i = 0; i < 10; ++i)
    list += std::string(i ? "," : "") + R"({"name":"A)" + std::to_string(i) + R"(","level":"full"})";
  const auto s = with(R"("assistants":[)" + list + "]");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->assistants->size(), 8U);
  EXPECT_EQ(s->assistants->back().name, "A7");
}

TEST(StatusRecord, CapabilitiesAreWrittenAsTheViewSendsThem) {
  const auto s = with(R"("capabilities":{"screen":{"state":"needs_you","detail":{"b":1,"a":2}},)"
                      R"("files":{"state":"ready","next":"GRANT_FULL_DISK_ACCESS"}})");
  ASSERT_TRUE(s);
  JsonWriter w;
  s->capabilities.at("screen").write(w);
  s->capabilities.at("files").write(w.raw(","));
  EXPECT_EQ(
      w.text(),
      R"({"state":"needs_you","detail":{"a":2,"b":1}},{"state":"ready","next":"GRANT_FULL_DISK_ACCESS","detail":{}})");
  JsonWriter a;
  StatusAccount{std::nullopt, "Org"}.write(a);
  EXPECT_EQ(a.text(), R"({"email":null,"organization":"Org"})");
}

TEST(StatusRecord, InstallProgressCountsTheFourSetUpSteps) {
  const auto s = with(R"("capabilities":{"files":{"state":"ready"},)"
                      R"("terminal":{"state":"setting_up","detail":{"install":"failed"}},)"
                      R"("browser":{"state":"unavailable"},"agents":{"state":"ready"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(protocol::install_progress(s->capabilities), (InstallProgress{1, 2}));
  EXPECT_EQ(protocol::install_progress({}), (InstallProgress{0, 0}));
}

TEST(StatusRecord, TheBuiltHelpersStatusOnAnEmptyHomeReads) {
  const auto user = zorvik::testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "no unprivileged test user";
  const passwd* pw = ::getpwnam(user->c_str());
  ASSERT_NE(pw, nullptr);
  zorvik::testing::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  zorvik::testing::RunOptions opts;
  opts.args = {zorvik::testing::bin_path("zorvik-lumbra-helper").string(), "status", "--json"};
  opts.clear_env = true;
  opts.env["HOME"] = home.path().string();
  opts.env["PATH"] = "/usr/bin:/bin";
  opts.cwd = home.path();
  opts.run_as_user = *user;
  opts.run_in_place = true;
  const auto run = zorvik::testing::run_process(opts);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto line_end = run.out.find_last_not_of('\n');
  const auto line_start = run.out.rfind('\n', line_end);
  const auto line = run.out.substr(line_start == std::string::npos ? 0 : line_start + 1, line_end + 1);
  const auto s = read_status(line);
  ASSERT_TRUE(s) << s.error().message() << "\n" << line;
  EXPECT_FALSE(s->installed);
  EXPECT_FALSE(s->screen_in_use);
  EXPECT_TRUE(s->commands.empty());
  EXPECT_EQ(s->update_state, "idle");
}

}  // namespace
}  // namespace zorvik::desktop
