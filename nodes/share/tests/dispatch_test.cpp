// The request dispatcher as the plug-in runs it: in a child of this test
// running as the unprivileged test user, over a real install root. The order
// of checks, the argument rules, the read policy, the places that may be
// shared, the signed authorization and the execution journal.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "common/digest.hpp"
#include "lumbra_share/invoke.hpp"
#include "share_fixture.hpp"

namespace lumbra_share {
namespace {

using share_testing::Layout;
using share_testing::uuid;
using zorvik::Json;

// In the child (see main): one request a line in, one answer a line out.
int dispatch_lines() {
  for (std::string line; std::getline(std::cin, line);) {
    const Json c = Json::parse(line);
    auto r = invoke(c["root"].get<std::string>(), c["home"].get<std::string>(), c["op"].get<std::string>(),
                    c["request"].get<std::string>(), share_testing::now_secs(), nodes_testing::execution_key_text());
    std::cout << (r ? Json{{"code", 0}, {"message", r->dump()}}
                    : Json{{"code", r.error().code}, {"message", r.error().message}})
                     .dump()
              << std::endl;
  }
  return 0;
}

using signing_testing::Case;

const std::string kFresh = "Fresh signed Lumbra execution authorization required.";
const std::string kMismatch = "Execution authorization expired or does not match this request/device.";
const std::string kNotForSharing = "That place is not available to sharing.";
const std::string kOutside = "That place is outside what this computer shares.";

class ShareDispatch : public signing_testing::ReadyLayoutTest<Layout> {
 protected:
  // Workers end their shares on their own.
  void arrange() override { layout_.script("prepare complete"); }

  std::vector<Json> run(const std::vector<std::pair<std::string, std::string>>& requests,
                        const std::string& home = "") {
    std::vector<Json> lines;
    for (const auto& [op, text] : requests)
      lines.push_back(Json{{"root", layout_.root().string()},
                           {"home", home.empty() ? layout_.home().string() : home},
                           {"op", op},
                           {"request", text}});
    return nodes_testing::run_self_dispatch(*user_, lines);
  }

  void check(const std::vector<Case>& cases, const std::string& home = "") {
    std::vector<std::pair<std::string, std::string>> requests;
    for (const auto& c : cases) requests.emplace_back(c.op, c.request);
    signing_testing::expect_answers(cases, run(requests, home));
  }
};

Json send_args(const Json& changes = Json::object()) {
  Json a = share_testing::transfer_args(uuid(1), "/srv/x");
  for (const auto& [k, v] : changes.items()) a[k] = v;
  return a;
}

TEST_F(ShareDispatch, ArgumentsInOrder) {
  const std::string relay = "Invalid relay address.";
  const std::string pass = "Invalid relay password.";
  const auto send = [](const Json& changes) { return send_args(changes).dump(); };
  std::vector<Case> cases = {
      {"unknown op", "upload", "{}", 1, "Unknown lumbra-share operation."},
      {"too large", "send", std::string(65537, ' '), 2, "Request too large."},
      {"not JSON", "send", "{", 2, "Invalid request JSON."},
      {"not an object", "send", "[]", 2, "Arguments must be an object."},
      {"status with a member", "get_status", R"({"share_id":"x"})", 2, "Unsupported argument."},
      {"status with reserved members", "get_status", R"({"_lumbra":{},"_zorvik":{}})", 0, "\"files_enabled\":true"},
      {"unknown member before share id", "send", send({{"share_id", "x"}, {"extra", 1}}), 2, "Unsupported argument."},
      {"folder is not a send argument", "send", send({{"folder", "/srv"}}), 2, "Unsupported argument."},
      {"bad share id", "send", send({{"share_id", "x"}, {"path", "rel"}}), 2, "A valid share ID is required."},
      {"missing share id", "share_status", "{}", 2, "A valid share ID is required."},
      {"path before code", "send", send({{"path", "rel"}, {"code", "x"}}), 2, "An absolute path is required."},
      {"path with NUL", "send", send({{"path", std::string("/srv\0x", 6)}}), 2, "An absolute path is required."},
      {"code before relay", "send", send({{"code", std::string(42, 'a')}, {"relay", "x"}}), 2, "Invalid share code."},
      {"code alphabet", "send", send({{"code", std::string(42, 'a') + "+"}}), 2, "Invalid share code."},
      {"relay before password", "send", send({{"relay", "h"}, {"relay_pass", "x"}}), 2, relay},
      {"port 0", "send", send({{"relay", "h:0"}}), 2, relay},
      {"port 65536", "send", send({{"relay", "h:65536"}}), 2, relay},
      {"bracketed IPv6", "send", send({{"relay", "[::1]:9"}}), 2, relay},
      {"empty host", "send", send({{"relay", ":80"}}), 2, relay},
      {"two signs", "send", send({{"relay", "h:++80"}}), 2, relay},
      {"port 65535", "send", send({{"relay", "relay.example:65535"}}), 4, kFresh},
      {"leading plus and zeros", "send", send({{"relay", "relay-1.example:+0080"}}), 4, kFresh},
      {"password with a space", "send", send({{"relay_pass", "pass word"}}), 2, pass},
      {"password of 7", "send", send({{"relay_pass", "1234567"}}), 2, pass},
      {"password of 8", "send", send({{"relay_pass", "!2345678"}}), 4, kFresh},
      {"receive arguments", "receive", share_testing::transfer_args(uuid(1), "/srv", true).dump(), 4, kFresh},
  };
  check(cases);
}

TEST_F(ShareDispatch, ReadPolicy) {
  const std::string invalid = "This computer's enrollment record is not valid.";
  const auto with = [&](const Json& changes) { return share_testing::read_policy({layout_.work()}, changes); };
  const std::vector<std::pair<Json, std::string>> records = {
      {with({{"extra", 1}}), invalid},
      {with({{"shellEnabled", true}}), invalid},
      {with({{"scope", "everything"}}), invalid},
      {with({{"schema", 2}}), invalid},
      {with({{"approvedRoots", Json::array({"relative"})}}), invalid},
      {with({{"bindingId", "has space"}}), "Enrollment binding missing."},
      {with({{"bindingId", nullptr}}), "Enrollment binding missing."},
      {with({{"bindingId", 5}, {"schema", 2}}), invalid},
  };
  for (const auto& [record, message] : records) {
    SCOPED_TRACE(record.dump());
    layout_.write_read_policy(record);
    layout_.tree.give(*user_, "root/config");
    check({{"", "get_status", "{}", 4, message}});
  }

  layout_.write_read_policy(share_testing::read_policy({layout_.work()}), 0400);
  layout_.tree.give(*user_, "root/config");
  check({{"0400", "get_status", "{}", 4, "Local policy or share record must be owner-only."}});

  // Read approval off: transfers stop before their authorization is looked
  // at; status and reading a share do not need it.
  layout_.write_read_policy(share_testing::read_policy({layout_.work()}, {{"readApproved", false}}));
  fs::remove(layout_.root() / "config/lumbra-share-runtime.json");
  layout_.tree.give(*user_, "root/config");
  check({
      {"status", "get_status", "{}", 0,
       R"({"binding_id":"bind-1","domain":"lumbra-share","files_enabled":false,"ready":false,"version":"1.0.0"})"},
      {"send", "send", send_args().dump(), 4, "Files is turned off on this computer."},
      {"receive", "receive", share_testing::transfer_args(uuid(1), "/srv", true).dump(), 4,
       "Files is turned off on this computer."},
      {"share_status", "share_status", Json{{"share_id", uuid(1)}}.dump(), 4, kFresh},
  });
}

TEST_F(ShareDispatch, Places) {
  layout_.tree.dir("work/.ssh");
  layout_.tree.link("work/final-link", layout_.work() / "report.txt");
  layout_.tree.link("via", layout_.work());
  layout_.tree.link("work/out", layout_.home());
  layout_.tree.file("home/notes.txt", "notes");
  layout_.tree.give(*user_);
  const auto send = [&](unsigned n, const fs::path& place) {
    const Json a = share_testing::transfer_args(uuid(n), place);
    return share_testing::signed_request("send", a, uuid(1000 + n)).dump();
  };
  const auto receive = [&](unsigned n, const fs::path& place) {
    const Json a = share_testing::transfer_args(uuid(n), place, true);
    return share_testing::signed_request("receive", a, uuid(1000 + n)).dump();
  };
  check({
      {"missing", "send", send(1, layout_.work() / "missing"), 2, "That path does not exist."},
      {"final link", "send", send(2, layout_.work() / "final-link"), 4, "A symbolic link cannot be shared."},
      {"parent link resolved", "send", send(3, layout_.tree / "via/report.txt"), 0, uuid(3)},
      {"parent link leaving the roots", "send", send(4, layout_.work() / "out/notes.txt"), 4, kOutside},
      {"sensitive", "send", send(5, layout_.work() / ".ssh"), 4, kNotForSharing},
      {"receive into a file", "receive", receive(6, layout_.work() / "report.txt"), 2,
       "The destination must be a folder."},
      {"receive", "receive", receive(7, layout_.work() / "inbox"), 0, uuid(7)},
      {"outside", "send", send(8, layout_.home() / "notes.txt"), 4, kOutside},
  });

  // The whole disk shared: still never "/", the home folder itself, the
  // install root or a folder that holds it.
  layout_.write_read_policy(share_testing::read_policy({"/"}, {{"scope", "disk"}}));
  layout_.tree.give(*user_, "root/config");
  check({
      {"root folder", "send", send(10, "/"), 4, kNotForSharing},
      {"home itself", "send", send(11, layout_.home()), 4, kNotForSharing},
      {"holds the install root", "send", send(12, layout_.tree.path()), 4, kNotForSharing},
      {"the install root", "send", send(13, layout_.root()), 4, kNotForSharing},
      {"inside the install root", "receive", receive(14, layout_.root() / "fake-worker"), 4, kNotForSharing},
      {"a folder in home", "receive", receive(15, layout_.home()), 0, uuid(15)},
  });

  layout_.write_read_policy(share_testing::read_policy({}, {{"scope", "home"}}));
  layout_.tree.give(*user_, "root/config");
  check({{"home scope", "send", send(20, layout_.work() / "report.txt"), 4, kOutside}});
  check({{"home scope, no home", "send", send(21, layout_.home()), 4, kOutside}}, "relative");
}

TEST_F(ShareDispatch, Authorization) {
  const Json args = send_args({{"path", (layout_.work() / "report.txt").string()}});
  const auto signed_with = [&](const Json& changes, const Json& request_args) {
    Json statement = nodes_testing::statement("lumbra-share", "send", args, uuid(500), share_testing::kBinding,
                                              share_testing::now_secs());
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        statement.erase(k);
      } else {
        statement[k] = v;
      }
    }
    return share_testing::request(request_args, uuid(500), statement).dump();
  };
  Json other_args = args;
  other_args["relay_pass"] = "other-pass";
  Json wrong_host = Json::parse(signed_with(Json::object(), args));
  wrong_host["_zorvik"]["request_id"] = uuid(501);
  check({
      {"unsigned", "send", share_testing::request(args, uuid(500), std::nullopt).dump(), 4, kFresh},
      {"another domain", "send", signed_with({{"domain", "lumbra-agents"}}, args), 4, kMismatch},
      {"other arguments", "send", signed_with(Json::object(), other_args), 4, kMismatch},
      {"another host request id", "send", wrong_host.dump(), 4, kMismatch},
      {"a purpose", "send", signed_with({{"purpose", "x"}}, args), 4, kMismatch},
      {"no client session", "send", signed_with({{"client_session", nullptr}}, args), 4,
       "Sharing requires signed OAuth client-family ownership."},
      {"short client session", "send", signed_with({{"client_session", "abc"}}, args), 4,
       "Sharing requires signed OAuth client-family ownership."},
  });
  EXPECT_FALSE(fs::exists(layout_.root() / "nodes/lumbra-share/executions" / (uuid(500) + ".json")))
      << "a refused request leaves no journal record";
}

TEST_F(ShareDispatch, JournalRunsARequestOnce) {
  const Json args = send_args({{"path", (layout_.work() / "report.txt").string()}});
  const Json request = share_testing::signed_request("send", args, uuid(600));
  Json other = share_testing::signed_request("send", args, uuid(600));
  other["_lumbra"] = nodes_testing::signed_envelope(
      nodes_testing::statement("lumbra-share", "send", args, uuid(600), share_testing::kBinding,
                               share_testing::now_secs(), share_testing::kSession, 59));
  const Json cancel = share_testing::signed_request("cancel_share", {{"share_id", uuid(2)}}, uuid(601));
  const Json status = share_testing::signed_request("share_status", {{"share_id", uuid(1)}}, uuid(602));
  const auto answers = run({{"send", request.dump()},
                            {"send", request.dump()},
                            {"send", other.dump()},
                            {"cancel_share", cancel.dump()},
                            {"cancel_share", cancel.dump()},
                            {"share_status", status.dump()},
                            {"share_status", status.dump()}});
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(answers[0]["code"], 0) << answers[0];
  EXPECT_EQ(answers[1], answers[0]) << "the recorded result, not a second start";
  EXPECT_EQ(answers[2], (Json{{"code", 4}, {"message", "Request ID was already used for another call."}}));
  EXPECT_EQ(answers[3],
            (Json{{"code", 4}, {"message", "This share does not exist or belongs to another connection."}}));
  EXPECT_EQ(answers[4], (Json{{"code", 8},
                              {"message", "OUTCOME_UNKNOWN: this request was already started. It was not repeated."}}));
  EXPECT_EQ(answers[5]["code"], 0);
  EXPECT_EQ(answers[6]["code"], 0) << "reading a share is not journaled";

  const fs::path executions = layout_.root() / "nodes/lumbra-share/executions";
  auto record = zorvik::parse_json_strict(zorvik::read_file(executions / (uuid(600) + ".json")).value());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (Json{{"payload_sha256", zorvik::sha256_hex(request["_lumbra"]["payload"].get<std::string>())},
                           {"result", Json::parse(answers[0]["message"].get<std::string>())},
                           {"state", "completed"}}));
  EXPECT_FALSE(fs::exists(executions / (uuid(602) + ".json")));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(executions)) ++files;
  EXPECT_EQ(files, 2u) << "no temporary file is left";
}

}  // namespace
}  // namespace lumbra_share

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--dispatch") return lumbra_share::dispatch_lines();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
