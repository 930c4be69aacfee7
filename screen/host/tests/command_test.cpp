// The command line rules as one table: lengths, exact member sets, each
// field's type and range. Every broken line gives nothing; every valid one
// gives exactly its command.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "screen_host/command.hpp"

namespace zorvik::screen {
namespace {

using Kind = ScreenCommand::Kind;

ScreenCommand bare(Kind k) {
  ScreenCommand c;
  c.kind = k;
  return c;
}
ScreenCommand share(std::string source, bool control) {
  ScreenCommand c = bare(Kind::share);
  c.source = std::move(source);
  c.control = control;
  return c;
}
ScreenCommand observe(std::vector<std::int32_t> pids, bool control) {
  ScreenCommand c = bare(Kind::observe);
  c.pids = std::move(pids);
  c.control = control;
  return c;
}

// `json` padded with spaces before its closing brace to exactly `size` bytes.
std::string padded(std::string json, std::size_t size) {
  json.insert(json.size() - 1, std::string(size - json.size(), ' '));
  return json;
}

std::string pid_list(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "," : "") + std::to_string(i);
  return out + "]";
}

TEST(ScreenCommandLine, ValidLinesGiveTheirCommand) {
  struct Case {
    std::string line;
    ScreenCommand want;
  } cases[] = {
      {R"({"command":"on"})", bare(Kind::on)},
      {R"({"command":"off"})", bare(Kind::off)},
      {R"({"command":"sources"})", bare(Kind::sources)},
      {R"({"command":"stop"})", bare(Kind::stop)},
      {R"({"command":"applications"})", bare(Kind::applications)},
      {R"({"command":"stop-observing"})", bare(Kind::stopObserving)},
      {R"({"command":"prepare"})", bare(Kind::prepare)},
      {R"( { "command" : "on" } )", bare(Kind::on)},
      {padded(R"({"command":"on"})", 4096), bare(Kind::on)},
      {R"({"control":true,"source":"main","command":"share"})", share("main", true)},
      {R"({"command":"share","source":"display:1","control":false})", share("display:1", false)},
      {R"({"command":"share","source":")" + std::string(64, 'w') + R"(","control":true})",
       share(std::string(64, 'w'), true)},
      {R"({"command":"share","source":"\u00e9","control":true})", share("\xC3\xA9", true)},
      {R"({"command":"observe","pids":[3,1,2147483647],"control":true})", observe({3, 1, 2147483647}, true)},
      {R"({"command":"observe","pids":[7.0],"control":false})", observe({7}, false)},
      {R"({"command":"observe","pids":)" + pid_list(16) + R"(,"control":false})",
       observe({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, false)},
  };
  for (const auto& c : cases) {
    auto got = ScreenCommand::parse(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(ScreenCommandLine, BrokenLinesGiveNothing) {
  std::string deep(200, '[');
  const std::string cases[] = {
      padded(R"({"command":"on"})", 4097),
      "",
      "on",
      "[]",
      R"("on")",
      "{}",
      R"({"command":1})",
      R"({"command":null})",
      R"({"command":"On"})",
      R"({"command":"stop_observing"})",
      R"({"command":"unknown"})",
      R"({"command":"on","extra":1})",
      R"({"command":"on","command":"on"})",
      R"({"command":"on"} {"command":"off"})",
      R"({"command":"on"}x)",
      std::string(R"({"command":"on"})") + '\0',
      std::string(R"({"command":"o)") + '\0' + R"(n"})",
      "{\"command\":\"on\xFF\"}",
      R"({"command":"share","source":"main"})",
      R"({"command":"share","control":true})",
      R"({"command":"share","source":"main","control":1})",
      R"({"command":"share","source":"main","control":"true"})",
      R"({"command":"share","source":"main","control":null})",
      R"({"command":"share","source":"","control":true})",
      R"({"command":"share","source":")" + std::string(65, 'w') + R"(","control":true})",
      R"({"command":"share","source":7,"control":true})",
      R"({"command":"share","source":")" + std::string(2, '\xC3') + R"(","control":true})",
      R"({"command":"share","source":"main","control":true,"pids":[1]})",
      R"({"command":"observe","pids":[],"control":true})",
      R"({"command":"observe","pids":)" + pid_list(17) + R"(,"control":true})",
      R"({"command":"observe","pids":[0],"control":true})",
      R"({"command":"observe","pids":[-1],"control":true})",
      R"({"command":"observe","pids":[2147483648],"control":true})",
      R"({"command":"observe","pids":[12.5],"control":true})",
      R"({"command":"observe","pids":[true],"control":true})",
      R"({"command":"observe","pids":["1"],"control":true})",
      R"({"command":"observe","pids":[[1]],"control":true})",
      R"({"command":"observe","pids":[1,2,1],"control":true})",
      R"({"command":"observe","pids":[1,1.0],"control":true})",
      R"({"command":"observe","pids":1,"control":true})",
      R"({"command":"observe","pids":[1]})",
      R"({"command":"observe","pids":[1],"control":0})",
      R"({"command":"observe","pids":[1],"control":true,"source":"main"})",
      R"({"command":"on","x":)" + deep + std::string(200, ']') + "}",
      std::string(64 * 1024, '{'),
  };
  for (const auto& line : cases) EXPECT_FALSE(ScreenCommand::parse(line)) << line.substr(0, 120);
}

}  // namespace
}  // namespace zorvik::screen
