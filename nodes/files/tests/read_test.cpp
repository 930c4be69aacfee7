#include "lumbra_files/read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tree_fixture.hpp"

namespace lumbra_files {
namespace {

using testing::ok_json;
using testing::Tree;
using zorvik::Json;

std::string numbered_lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(ReadFileTest, WindowsOfAHundredLines) {
  Tree t;
  const std::string path = t.file("r/hundred.txt", numbered_lines(0, 100));
  const auto grant = t.grant({"r"});
  struct Case {
    Json params;
    std::int64_t offset;
    int first, end;  // lines answered: [first, end)
    Json next_offset;
    bool has_more;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {Json::object(), 0, 0, 100, 100, false},
      {{{"offset", -10}, {"length", 5}}, 90, 90, 95, 95, true},
      {{{"offset", -1}}, 99, 99, 100, 100, false},  // counted from the end: the last line
      {{{"offset", 98}, {"length", 5}}, 98, 98, 100, 100, false},
      {{{"offset", 95}, {"length", 5}}, 95, 95, 100, 100, false},
      {{{"offset", 200}}, 100, 100, 100, 100, false},
      {{{"offset", -1000}, {"length", 3}}, 0, 0, 3, 3, true},
      {{{"offset", max}, {"length", 500}}, 100, 100, 100, 100, false},
      {{{"offset", min}}, 0, 0, 100, 100, false},
  };
  for (auto c : cases) {
    c.params["path"] = "hundred.txt";
    const Json answer = ok_json(read_file(grant, c.params));
    EXPECT_EQ(answer, (Json{{"path", path},
                            {"offset", c.offset},
                            {"total_lines", 100},
                            {"returned_lines", c.end - c.first},
                            {"content", numbered_lines(c.first, c.end)},
                            {"truncated", false},
                            {"has_more", c.has_more},
                            {"next_offset", c.next_offset}}))
        << c.params.dump();
  }
}

TEST(ReadFileTest, ReadsUpToTwoMebibytesAndRefusesOneByteMore) {
  Tree t;
  std::string text;
  while (text.size() < kReadFileLimit) text += std::string(63, 'a') + "\n";
  text.resize(kReadFileLimit);
  t.file("r/exact.txt", text);
  t.file("r/over.txt", text + "b");
  const auto grant = t.grant({"r"});
  const Json exact = ok_json(read_file(grant, Json{{"path", "exact.txt"}, {"length", 2}}));
  EXPECT_EQ(exact["total_lines"], kReadFileLimit / 64);
  EXPECT_EQ(exact["content"], std::string(63, 'a') + "\n" + std::string(63, 'a') + "\n");
  EXPECT_EQ(read_file(grant, Json{{"path", "over.txt"}}),
            (ops::Outcome{7, "FILE_TOO_LARGE: file exceeds 2097152 bytes"}));
}

TEST(ReadFileTest, TextRules) {
  Tree t;
  t.file("r/latin1.txt", "caf\xe9\n");
  t.file("r/crlf.txt", "one\r\ntwo\r\n");
  t.file("r/open-end.txt", "a\nb");
  t.file("r/empty.txt", "");
  const auto grant = t.grant({"r"});
  EXPECT_EQ(read_file(grant, Json{{"path", "latin1.txt"}}), (ops::Outcome{6, "TEXT_ONLY: file is not UTF-8"}));
  struct Case {
    std::string file;
    std::string content;
    int lines;
  };
  for (const auto& c :
       std::vector<Case>{{"crlf.txt", "one\r\ntwo\r\n", 2}, {"open-end.txt", "a\nb", 2}, {"empty.txt", "", 0}}) {
    const Json answer = ok_json(read_file(grant, Json{{"path", c.file}}));
    EXPECT_EQ(answer["content"], c.content) << c.file;
    EXPECT_EQ(answer["total_lines"], c.lines) << c.file;
    EXPECT_EQ(answer["returned_lines"], c.lines) << c.file;
    EXPECT_EQ(answer["next_offset"], c.lines) << c.file;
  }
}

TEST(ReadFileTest, ALongWindowIsCutOnACharacterBoundary) {
  Tree t;
  // 202-byte lines: the 65536-byte cut falls inside a two-byte character.
  std::string line = "x";
  for (int i = 0; i < 100; ++i) line += "\u00e9";
  line += "\n";
  std::string text;
  for (int i = 0; i < 500; ++i) text += line;
  t.file("r/long.txt", text);
  const auto grant = t.grant({"r"});
  const Json answer = ok_json(read_file(grant, Json{{"path", "long.txt"}, {"length", 500}}));
  const std::string content = answer["content"];
  EXPECT_EQ(content.size(), kContentLimit - 1);
  EXPECT_EQ(content, text.substr(0, kContentLimit - 1));
  EXPECT_EQ(answer["returned_lines"], 325);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["has_more"], true);
  EXPECT_TRUE(answer["next_offset"].is_null());
}

TEST(ReadFileTest, AnAnswerOverTheCapHalvesItsContent) {
  Tree t;
  // Control characters take six bytes each once encoded.
  std::string text;
  for (int i = 0; i < 500; ++i) text += std::string(129, '\x01') + "\n";
  t.file("r/controls.txt", text);
  const auto grant = t.grant({"r"});
  const auto outcome = read_file(grant, Json{{"path", "controls.txt"}, {"length", 500}});
  ASSERT_EQ(outcome.first, 0) << outcome.second;
  EXPECT_LE(outcome.second.size(), ops::kResultCap);
  const Json answer = Json::parse(outcome.second);
  EXPECT_EQ(answer["content"], text.substr(0, text.size() / 2));
  EXPECT_EQ(answer["returned_lines"], 250);
  EXPECT_EQ(answer["total_lines"], 500);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["has_more"], true);
  EXPECT_TRUE(answer["next_offset"].is_null());
}

TEST(ReadFileTest, RefusesBadParametersAndPaths) {
  Tree t;
  t.file("r/f.txt", "x\n");
  t.dir("r/sub");
  t.socket("r/sock");
  t.fifo("r/pipe");
  const auto grant = t.grant({"r"});
  const std::vector<std::pair<std::string, ops::Outcome>> cases = {
      {R"({})", {2, "'path' is required"}},
      {R"({"path":7})", {2, "'path' must be a string"}},
      {R"({"path":"f.txt","offset":1.5})", {2, "'offset' must be an integer"}},
      {R"({"path":"f.txt","offset":"3"})", {2, "'offset' must be an integer"}},
      {R"({"path":"f.txt","offset":9223372036854775808})",
       {2, "'offset' must be from -9223372036854775808 to 9223372036854775807"}},
      {R"({"path":"f.txt","offset":18446744073709551615})",
       {2, "'offset' must be from -9223372036854775808 to 9223372036854775807"}},
      {R"({"path":"f.txt","offset":null})", {2, "'offset' must be an integer"}},
      {R"({"path":"f.txt","length":0})", {2, "'length' must be from 1 to 500"}},
      {R"({"path":"f.txt","length":501})", {2, "'length' must be from 1 to 500"}},
      {R"({"path":"f.txt","lines":3})", {2, "unknown parameter 'lines'"}},
      {R"({"path":"sub"})", {4, "SPECIAL_FILE_DENIED: only regular files are read"}},
      {R"({"path":"sock"})", {4, "SPECIAL_FILE_DENIED: only regular files are read"}},
      {R"({"path":"pipe"})", {4, "SPECIAL_FILE_DENIED: only regular files are read"}},
      {R"({"path":"."})", {5, "path is not a regular file"}},
      {R"({"path":"nope.txt"})", {6, "path does not exist"}},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(read_file(grant, Json::parse(params)), expected) << params;
}

}  // namespace
}  // namespace lumbra_files
