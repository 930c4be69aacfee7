// .env files and double-brace templates.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config_env.hpp"
#include "testing/env.hpp"

using namespace zorvik_core::config_env;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

namespace {
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "<unset>";
}
}  // namespace

TEST(EnvFile, AssignmentsQuotesAndComments) {
  TempDir d;
  ScopedEnv e;
  for (auto n : {"ZT_A", "ZT_B", "ZT_C", "ZT_D", "ZT_E", "ZT_F", "ZT_G", "ZT_H", "ZT_I", "ZT_J", "ZT_K", "ZT_PRESET"})
    e.unset(n);
  e.set("ZT_PRESET", "real");
  auto p = d.write("x.env",
                   "\xEF\xBB\xBF# comment\r\n"
                   "\n"
                   "ZT_A=a=b\r\n"
                   "ZT_B=\n"
                   "  ZT_C = \"quoted value\"  \n"
                   "ZT_D='single'\n"
                   "ZT_E=\"mixed'\n"
                   "ZT_F=\"\n"
                   "ZT_G=\"\"twice\"\"\n"
                   "ZT_H=value # note\n"
                   "export ZT_I=1\n"
                   "ZT_PRESET=file\n"
                   "ZT_J=first\n"
                   "ZT_J=second\n");
  ASSERT_TRUE(load_env_file(p));
  EXPECT_EQ(env("ZT_A"), "a=b");
  EXPECT_EQ(env("ZT_B"), "");
  EXPECT_EQ(env("ZT_C"), "quoted value");
  EXPECT_EQ(env("ZT_D"), "single");
  EXPECT_EQ(env("ZT_E"), "\"mixed'");
  EXPECT_EQ(env("ZT_F"), "\"");
  EXPECT_EQ(env("ZT_G"), "\"twice\"");
  EXPECT_EQ(env("ZT_H"), "value # note");
  EXPECT_EQ(env("ZT_I"), "1");
  EXPECT_EQ(env("ZT_PRESET"), "real");
  EXPECT_EQ(env("ZT_J"), "first");
}

TEST(EnvFile, MalformedLinesNameTheLine) {
  TempDir d;
  ScopedEnv e;
  e.unset("ZT_OK");
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"# a\n# b\nNOEQ\n", ": line 3: expected KEY=VALUE, got \"NOEQ\""},
      {"=value\n", ": line 1: expected KEY=VALUE, got \"=value\""},
      {"export\n", ": line 1: expected KEY=VALUE, got \"export\""},
      {"export \n", ": line 1: expected KEY=VALUE, got \"export\""},
      {"export\tZT_X\n", ": line 1: expected KEY=VALUE, got \"export\\tZT_X\""},
      {"ZT_OK=1\nBAD\"\\\n", ": line 2: expected KEY=VALUE, got \"BAD\\\"\\\\\""},
  };
  for (const auto& c : cases) {
    auto p = d.write("bad.env", c.body);
    auto r = load_env_file(p);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().render(), p.string() + c.error);
  }
  // Earlier assignments stay when a later line is malformed.
  EXPECT_EQ(env("ZT_OK"), "1");
}

TEST(EnvFile, RefusedInputChangesNothing) {
  TempDir d;
  ScopedEnv e;
  e.unset("ZT_NUL1").unset("ZT_U");
  auto nul = d.write("nul.env", std::string("ZT_NUL1=ok\nZT_NUL2=a\0b\n", 22));
  auto r = load_env_file(nul);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find(": line 2: expected KEY=VALUE"), std::string::npos) << r.error().render();
  EXPECT_EQ(env("ZT_NUL1"), "<unset>");

  auto bad_utf8 = d.write("u.env", "ZT_U=\xff\xfe\n");
  auto u = load_env_file(bad_utf8);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "read env file " + bad_utf8.string());
  EXPECT_EQ(env("ZT_U"), "<unset>");

  auto missing = load_env_file(d / "none.env");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "read env file " + (d / "none.env").string() + ": No such file or directory");
}

TEST(Templates, Expansion) {
  ScopedEnv e;
  e.set("ZT_SET", "value").set("ZT_EMPTY", "").unset("ZT_UNSET");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a {{ ZT_SET }} b", "a value b"},
      {"{{ZT_SET}}", "value"},
      {"{{ ZT_EMPTY | fallback }}", ""},
      {"{{ ZT_UNSET | }}", ""},
      {"{{ZT_UNSET|fallback}}", "fallback"},
      {"{{ ZT_UNSET | fallback }}", "fallback"},
      {"{{ ZT_UNSET | \"quoted\" }}", "\"quoted\""},
      {"{{ ZT_UNSET | a }} b }}", "a b }}"},
      {"{{ 1X }} {{}}", "{{ 1X }} {{}}"},
      {"{{{ZT_SET}}}", "{value}"},
      {"# {{ ZT_SET }} in a comment", "# value in a comment"},
      {"{{ ZT_UNSET | line\nbreak }}", "{{ ZT_UNSET | line\nbreak }}"},
      {"{{ ZT_SET", "{{ ZT_SET"},
  };
  for (const auto& c : cases) {
    auto r = substitute_env_vars(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().render();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(Templates, AllMissingNamesInOneSortedError) {
  ScopedEnv e;
  e.unset("ZT_B").unset("ZT_A");
  auto r = substitute_env_vars("{{ ZT_B }} {{ ZT_A }} {{ZT_B}} {{ ZT_A }}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "missing environment variable(s) with no default: ZT_A, ZT_B");
}

TEST(Templates, StripMatchingQuotes) {
  EXPECT_EQ(strip_matching_quotes("\"x\""), "x");
  EXPECT_EQ(strip_matching_quotes("'x'"), "x");
  EXPECT_EQ(strip_matching_quotes("\"x'"), "\"x'");
  EXPECT_EQ(strip_matching_quotes("\""), "\"");
  EXPECT_EQ(strip_matching_quotes("\"\""), "");
}
