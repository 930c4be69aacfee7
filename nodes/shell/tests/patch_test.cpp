// The strict unified-diff patcher: what it applies, and each refusal with
// the text the client sees.
#include "lumbra_shell/patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra_shell::writes {
namespace {

constexpr const char* kHeaders = "--- a/f\n+++ b/f\n";

struct Case {
  const char* name;
  std::string old;
  std::string diff;
  // The new content, or the refusal (all refusals are code 2).
  std::string want;
  bool refused = false;
};

std::string with_headers(const std::string& body) {
  return kHeaders + body;
}

TEST(ShellPatch, AppliesAndRefusesAsTheTableSays) {
  const std::string differs = "PATCH_CONFLICT: context/deleted line differs; file was unchanged.";
  const std::vector<Case> cases = {
      {"a hunk on an empty file", "", with_headers("@@ -0,0 +1,2 @@\n+a\n+b\n"), "a\nb\n"},
      {"omitted counts mean one line", "x\ny\n", with_headers("@@ -1 +1 @@\n-x\n+z\n"), "z\ny\n"},
      {"a section heading after the header", "x\ny\n", with_headers("@@ -2,1 +2,1 @@ main()\n-y\n+w\n"), "x\nw\n"},
      {"two hunks with shifted numbers", "1\n2\n3\n4\n5\n",
       with_headers("@@ -1,1 +1,2 @@\n 1\n+1b\n@@ -4,1 +4,0 @@\n-4\n"), "1\n1b\n2\n3\n5\n"},
      {"an insertion after a line", "1\n2\n", with_headers("@@ -1,0 +2,1 @@\n+x\n"), "1\nx\n2\n"},
      {"headers and hunk lines in CRLF", "a\nb\n", "--- a\r\n+++ b\r\n@@ -1,1 +1,1 @@\r\n-a\r\n+c\r\n", "c\nb\n"},
      {"the marker after an added last line", "a\n",
       with_headers("@@ -1,1 +1,1 @@\n-a\n+b\n\\ No newline at end of file\n"), "b"},
      {"the marker after a deleted last line", "a\nb",
       with_headers("@@ -2,1 +2,1 @@\n-b\n\\ No newline at end of file\n+c\n"), "a\nc\n"},
      {"a last line gains its line feed", "a",
       with_headers("@@ -1,1 +1,2 @@\n-a\n\\ No newline at end of file\n+a\n+b\n"), "a\nb\n"},
      {"a diff without its last line feed", "a\n", with_headers("@@ -1,1 +1,1 @@\n-a\n+b"), "b\n"},

      {"not UTF-8", "\xff\n", with_headers("@@ -1 +1 @@\n-x\n+y\n"), "Patches require UTF-8 text.", true},
      {"no headers", "a\n", "@@ -1 +1 @@\n-a\n+b\n", "A single-file unified diff with two headers is required.", true},
      {"a header without its space", "a\n", "---a\n+++ b\n@@ -1 +1 @@\n",
       "A single-file unified diff with two headers is required.", true},
      {"only headers", "a\n", kHeaders, "PATCH_CONFLICT: patch has no hunks.", true},
      {"a second file after the first hunk", "a\n",
       with_headers("@@ -1 +1 @@\n-a\n+b\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-c\n+d\n"),
       "PATCH_CONFLICT: invalid or multiple-file patch.", true},
      {"text before the first hunk", "a\n", with_headers("index 1..2\n@@ -1 +1 @@\n"),
       "PATCH_CONFLICT: invalid or multiple-file patch.", true},
      {"a header of three pieces", "a\n", with_headers("@@ -1 +1\n-a\n"), "PATCH_CONFLICT: invalid hunk header.", true},
      {"two spaces split into an empty piece", "a\n", with_headers("@@ -1  +1 @@\n"),
       "PATCH_CONFLICT: invalid hunk header.", true},
      {"old range", "a\n", with_headers("@@ -1,x +1 @@\n"), "PATCH_CONFLICT: invalid old range.", true},
      {"new range", "a\n", with_headers("@@ -1 -1 @@\n"), "PATCH_CONFLICT: invalid new range.", true},
      {"line 0 with lines", "a\n", with_headers("@@ -0,1 +1 @@\n-a\n+b\n"), "PATCH_CONFLICT: invalid hunk position.",
       true},
      {"reversed hunks", "1\n2\n3\n", with_headers("@@ -3 +3 @@\n-3\n+c\n@@ -1 +1 @@\n-1\n+a\n"),
       "PATCH_CONFLICT: hunk outside the expected file.", true},
      {"beyond the end", "1\n", with_headers("@@ -3,0 +3,1 @@\n+x\n"),
       "PATCH_CONFLICT: hunk outside the expected file.", true},
      {"a new start that ignores an earlier hunk", "1\n2\n3\n4\n",
       with_headers("@@ -1,1 +1,2 @@\n 1\n+x\n@@ -3,1 +3,1 @@\n-3\n+y\n"),
       "PATCH_CONFLICT: new range does not match preceding edits.", true},
      {"an empty hunk line", "a\n", with_headers("@@ -1 +1 @@\n\n"), "PATCH_CONFLICT: unsupported hunk line.", true},
      {"a stray marker", "a\n", with_headers("@@ -1 +1 @@\n\\ No newline at end of file\n"),
       "PATCH_CONFLICT: unsupported hunk line.", true},
      {"a context line that differs", "a\n", with_headers("@@ -1 +1 @@\n b\n"), differs, true},
      {"CRLF diff against a CRLF file", "a\r\nb\r\n", "--- a\r\n+++ b\r\n@@ -1,1 +1,1 @@\r\n-a\r\n+c\r\n", differs,
       true},
      {"a deletion past the end", "a\n", with_headers("@@ -1,2 +0,0 @@\n-a\n-b\n"), differs, true},
      {"the marker where the old line has a line feed", "a\n",
       with_headers("@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n"), differs, true},
      {"fewer lines than counted", "a\nb\n", with_headers("@@ -1,2 +1,2 @@\n-a\n+c\n"),
       "PATCH_CONFLICT: hunk lengths differ.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = patch(c.old, c.diff);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, 2);
      EXPECT_EQ(got.error().message, c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ShellPatch, RangeTokens) {
  struct RangeCase {
    const char* token;
    char sign;
    std::optional<Range> want;
  };
  const std::vector<RangeCase> cases = {
      {"-1,2", '-', Range{1, 2}},
      {"-7", '-', Range{7, 1}},
      {"+0,0", '+', Range{0, 0}},
      {"-+4,+0", '-', Range{4, 0}},
      {"+1", '-', std::nullopt},
      {"-", '-', std::nullopt},
      {"", '-', std::nullopt},
      {"-1,", '-', std::nullopt},
      {"-,1", '-', std::nullopt},
      {"-1,2,3", '-', std::nullopt},
      {"-a", '-', std::nullopt},
      {"--1", '-', std::nullopt},
      {"-18446744073709551616", '-', std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(patch_range(c.token, c.sign), c.want);
  }
}

}  // namespace
}  // namespace lumbra_shell::writes
