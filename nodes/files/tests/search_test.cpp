#include "lumbra_files/search.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tree_fixture.hpp"

namespace lumbra_files {
namespace {

using testing::ok_json;
using testing::Tree;
using zorvik::Json;

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The result paths relative to the tree's folder r.
std::vector<std::string> paths(const Tree& t, const Json& answer) {
  std::vector<std::string> out;
  const std::string prefix = t / "r/";
  for (const auto& r : answer["results"]) out.push_back(std::string(r["path"]).substr(prefix.size()));
  return out;
}

// A query and the line numbers it finds.
struct LineCase {
  std::string query;
  bool regex;
  std::vector<int> lines;
};

TEST(SearchTest, RefusesBadParameters) {
  Tree t;
  t.file("r/f.txt", "needle\n");
  const auto grant = t.grant({"r"});
  const std::vector<std::pair<Json, ops::Outcome>> cases = {
      {Json::object(), {2, "'query' is required"}},
      {{{"query", ""}}, {2, "query must be 1 to 256 bytes"}},
      {{{"query", std::string(257, 'q')}}, {2, "query must be 1 to 256 bytes"}},
      {{{"query", "q"}, {"path", 1}}, {2, "'path' must be a string"}},
      {{{"query", "q"}, {"search_type", "names"}}, {2, "search_type must be files or content"}},
      {{{"query", "q"}, {"regex", "true"}}, {2, "'regex' must be a boolean"}},
      {{{"query", "q"}, {"max_results", 0}}, {2, "'max_results' must be from 1 to 100"}},
      {{{"query", "q"}, {"max_results", 101}}, {2, "'max_results' must be from 1 to 100"}},
      {{{"query", "q"}, {"limit", 3}, {"case", 1}}, {2, "unknown parameter 'case'"}},
      // The expression is compiled before the path is looked at.
      {{{"query", "("}, {"regex", true}, {"path", "/etc"}}, {2, "regex is invalid or exceeds the 1 MiB compile limit"}},
      {{{"query", "\\pL{100}"}, {"regex", true}}, {2, "regex is invalid or exceeds the 1 MiB compile limit"}},
      {{{"query", "q"}, {"path", "/etc"}}, {4, "PATH_OUTSIDE_SCOPE: path is outside the approved roots"}},
      {{{"query", "q"}, {"path", "f.txt"}}, {5, "path is not the expected file or directory"}},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(search(grant, params), expected) << params.dump();
  // An expression of the same kind within the limit compiles.
  EXPECT_EQ(search(grant, Json{{"query", "\\pL{50}"}, {"regex", true}}).first, 0);
}

TEST(SearchTest, TestsTheFirst1024CharactersAndReportsTheFirst240) {
  Tree t;
  const std::string e = "\u00e9";                                 // two bytes, one character
  t.file("r/lines.txt", repeat(e, 1018) + "needle\n" +            // 1: ends at character 1024
                            repeat(e, 1019) + "needle\n" +        // 2: cut by the 1024-character test
                            repeat("x", 3000) + "needle\n" +      // 3: far beyond
                            "needle" + repeat("y", 234) + "\n" +  // 4: exactly 240 characters
                            "needle" + repeat(e, 235) + "\r\n" +  // 5: 241 characters, CR dropped
                            "no match\r\n" +                      // 6
                            "needle\r");                          // 7: last line, no feed, CR kept
  const auto grant = t.grant({"r"});
  const Json answer = ok_json(search(grant, Json{{"query", "needle"}}));
  const std::string path = t / "r/lines.txt";
  EXPECT_EQ(
      answer["results"],
      (Json::array({Json{{"path", path}, {"line", 1}, {"text", repeat(e, 240)}, {"line_truncated", true}},
                    Json{{"path", path}, {"line", 4}, {"text", "needle" + repeat("y", 234)}, {"line_truncated", false}},
                    Json{{"path", path}, {"line", 5}, {"text", "needle" + repeat(e, 234)}, {"line_truncated", true}},
                    Json{{"path", path}, {"line", 7}, {"text", "needle\r"}, {"line_truncated", false}}})));
  EXPECT_EQ(answer["truncated"], false);
  EXPECT_EQ(answer["entries_scanned"], 1);
  EXPECT_EQ(answer["skipped"], 0);
  EXPECT_EQ(answer["excluded_directories"],
            Json::array({"vendor", "target", "node_modules", ".next", ".venv", "credential and sensitive names"}));
}

TEST(SearchTest, WhatCannotBeReadOnlyRaisesSkipped) {
  Tree t;
  t.file("r/notes.txt", "needle\n");
  t.file("r/big.log", "needle\n" + std::string(200 * 1024, 'b'));
  t.file("r/latin1.txt", "needle caf\xe9\n");
  t.file("r/.env", "needle\n");
  t.symlink("notes.txt", "r/link");
  t.fifo("r/pipe");
  t.file("r/bad-\xff.txt", "needle\n");  // not valid UTF-8: never listed, never counted
  t.file("r/zagent/needle.txt", "needle\n");
  for (const char* dir : {"node_modules", "vendor", "target", ".next", ".venv", ".git"})
    t.file(std::string("r/") + dir + "/needle.txt", "needle\n");
  const auto grant = t.grant({"r"}, policy::Scope::Folders, "r/zagent");
  const Json content = ok_json(search(grant, Json{{"query", "needle"}}));
  EXPECT_EQ(paths(t, content), std::vector<std::string>{"notes.txt"});
  // big.log, latin1.txt, .env, link, pipe, zagent and the six folders.
  EXPECT_EQ(content["skipped"], 12);
  EXPECT_EQ(content["entries_scanned"], 13);
  EXPECT_EQ(content["truncated"], false);
  // A name search takes files of any size and ignores their text.
  const Json names = ok_json(search(grant, Json{{"query", "t"}, {"search_type", "files"}}));
  EXPECT_EQ(paths(t, names), (std::vector<std::string>{"latin1.txt", "notes.txt"}));
  EXPECT_EQ(names["results"][0], (Json{{"path", t / "r/latin1.txt"}}));
  const Json logs = ok_json(search(grant, Json{{"query", ".log"}, {"search_type", "files"}}));
  EXPECT_EQ(paths(t, logs), std::vector<std::string>{"big.log"});
}

TEST(SearchTest, WalksDepthFirstGreatestSubfolderFirstAndAtMostEightLevelsDown) {
  Tree t;
  for (const char* f : {"r/hit.txt", "r/a/hit.txt", "r/b/hit.txt", "r/b/c/hit.txt"}) t.file(f, "needle\n");
  std::string chain = "r/deep";
  for (int level = 1; level <= 10; ++level, chain += "/d") t.file(chain + "/hit.txt", "needle\n");
  const auto grant = t.grant({"r"});
  const Json answer = ok_json(search(grant, Json{{"query", "needle"}, {"max_results", 100}}));
  EXPECT_EQ(paths(t, answer), (std::vector<std::string>{
                                  "hit.txt", "deep/hit.txt", "deep/d/hit.txt", "deep/d/d/hit.txt", "deep/d/d/d/hit.txt",
                                  "deep/d/d/d/d/hit.txt", "deep/d/d/d/d/d/hit.txt", "deep/d/d/d/d/d/d/hit.txt",
                                  "deep/d/d/d/d/d/d/d/hit.txt", "b/hit.txt", "b/c/hit.txt", "a/hit.txt"}));
  EXPECT_EQ(answer["skipped"], 1);  // the folder nine levels down
  EXPECT_EQ(answer["truncated"], false);

  const Json first = ok_json(search(grant, Json{{"query", "needle"}, {"max_results", 1}}));
  EXPECT_EQ(paths(t, first), std::vector<std::string>{"hit.txt"});
  EXPECT_EQ(first["truncated"], true);
  const Json two = ok_json(search(grant, Json{{"query", "hit"}, {"search_type", "files"}, {"max_results", 2}}));
  EXPECT_EQ(paths(t, two), (std::vector<std::string>{"hit.txt", "deep/hit.txt"}));
  EXPECT_EQ(two["truncated"], true);
}

TEST(SearchTest, RegularExpressionsAndFixedStringsMatchDifferently) {
  Tree t;
  t.file("r/f.txt", "needle7 first\nsecond ne+dle\nNEEDLE\n");
  const auto grant = t.grant({"r"});
  const std::vector<LineCase> cases = {
      {"ne+dle\\d", true, {1}},
      {"ne+dle", false, {2}},
      {"^second", true, {2}},
      {"first$", true, {1}},
      {"(?i)NEEDLE7", true, {1}},
      {"zz+top", true, {}},
      {"(?i)needle\\d|dle$", true, {1, 2, 3}},
      {"(?i)needle", true, {1, 3}},
      {"needle", false, {1}},
  };
  for (const auto& c : cases) {
    const Json answer = ok_json(search(grant, Json{{"query", c.query}, {"regex", c.regex}}));
    std::vector<int> lines;
    for (const auto& r : answer["results"]) lines.push_back(r["line"]);
    EXPECT_EQ(lines, c.lines) << c.query;
  }
}

// Each line is tested on its own, whatever the search finds in the whole
// text first: matches at the first and last bytes, a carriage return before
// the line feed, no line feed at the end, a line cut by the 1024-character
// test, a match that would span two lines, letters in any case, and a
// letter outside ASCII that matches an ASCII one in any case (the Kelvin
// sign and k). The same lines in a file that is all ASCII, with a plain K.
TEST(SearchTest, LooksAtEveryLineThatMayMatchAndAtNoOther) {
  Tree t;
  const std::string lines =
      "needle at the start\n"                    // 1
      "this line ends in needle\r\n"             // 2
      "Needle in another case\n"                 // 3
      "KELVIN_LINE\n"                            // 4
      "two\tneedles: needle needle\n"            // 5
      + repeat("x", 1100) + "needle\n" +         // 6: beyond the test
      repeat("y", 1018) + "needle" + "tail\n" +  // 7: cut just after the needle
      "split nee\n"                              // 8
      "dle over two lines\n"                     // 9
      "ends with needle";                        // 10
  auto with = [&](const std::string& kelvin) {
    std::string text = lines;
    text.replace(text.find("KELVIN_LINE"), 11, "the " + kelvin + "elvin scale");
    return text;
  };
  t.file("r/a-utf8.txt", with("\u212a"));
  t.file("r/b-ascii.txt", with("K"));
  const auto grant = t.grant({"r"});
  const std::vector<LineCase> cases = {
      {"needle", false, {1, 2, 5, 7, 10}},
      {"needle\r", false, {}},
      {"e\nd", false, {}},
      {"(?i)NEEDLE", true, {1, 2, 3, 5, 7, 10}},
      {"needle$", true, {2, 5, 7, 10}},
      {"^needle", true, {1}},
      {"^ends with needle$", true, {10}},
      {"(?i)kelvin scale", true, {4}},
      {"split nee\\s*dle", true, {}},
      {"(?i)the start|another", true, {1, 3}},
      {"two\\tneedle[s]: ne+dle", true, {5}},
      {"y{1000}needle", true, {7}},
      {"x{1000}needle", true, {}},
  };
  for (const auto& c : cases) {
    const Json answer = ok_json(search(grant, Json{{"query", c.query}, {"regex", c.regex}, {"max_results", 100}}));
    std::vector<int> utf8, ascii;
    for (const auto& r : answer["results"]) {
      (std::string(r["path"]).ends_with("a-utf8.txt") ? utf8 : ascii).push_back(r["line"]);
    }
    EXPECT_EQ(utf8, c.lines) << c.query;
    EXPECT_EQ(ascii, c.lines) << c.query;
  }
}

TEST(SearchTest, StopsAfter5000Entries) {
  Tree t;
  t.dir("r");
  for (int i = 0; i < 5100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    t.file(std::string("r/") + name, "");
  }
  const auto grant = t.grant({"r"});
  // A name search opens no file, so the walk stays far inside its time budget.
  const Json answer = ok_json(search(grant, Json{{"query", "needle"}, {"search_type", "files"}}));
  EXPECT_EQ(answer["entries_scanned"], 5000);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_TRUE(answer["results"].empty());
}

}  // namespace
}  // namespace lumbra_files
