#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/time.hpp"

using namespace zorvik;
using namespace std::chrono;

TEST(Time, Rfc3339Forms) {
  SystemTime t{seconds(1735787045) + nanoseconds(123456000)};
  EXPECT_EQ(rfc3339(t), "2025-01-02T03:04:05.123456Z");
  EXPECT_EQ(rfc3339_sortable(t), "2025-01-02T03:04:05.123456000Z");
  SystemTime whole{seconds(1735787045)};
  EXPECT_EQ(rfc3339(whole), "2025-01-02T03:04:05Z");
  EXPECT_EQ(rfc3339_sortable(whole), "2025-01-02T03:04:05.000000000Z");
}

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "testing/env.hpp"

TEST(Time, ParseRoundTripsAndRefuses) {
  for (const char* s : {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05.123456789Z", "1970-01-01T00:00:00Z"}) {
    auto t = parse_rfc3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(rfc3339(*t), s);
  }
  auto off = parse_rfc3339("2025-01-02T05:04:05+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(rfc3339(*off), "2025-01-02T03:04:05Z");
  for (const char* bad : {"", "2025-01-02", "2025-13-02T03:04:05Z", "2025-01-02T03:04:05", "2025-01-02T03:04:05.Z",
                          "2025-01-02T03:04:05Zjunk", "2999-01-01T00:00:00Z", "1000-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  // Well-formed but beyond what a SystemTime holds: told apart by its code.
  EXPECT_EQ(parse_rfc3339("2999-01-01T00:00:00Z").error().code(), std::errc::result_out_of_range);
  EXPECT_EQ(parse_rfc3339("1000-01-01T00:00:00Z").error().code(), std::errc::result_out_of_range);
  EXPECT_NE(parse_rfc3339("2999-13-01T00:00:00Z").error().code(), std::errc::result_out_of_range);
}

TEST(Text, DurationsQuotingUtf8) {
  EXPECT_EQ(format_duration(seconds(30)), "30s");
  EXPECT_EQ(format_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_duration(milliseconds(250)), "250ms");
  EXPECT_EQ(format_duration(microseconds(12)), "12µs");
  EXPECT_EQ(format_duration(nanoseconds(0)), "0ns");

  EXPECT_EQ(*parse_duration("30s"), seconds(30));
  EXPECT_EQ(*parse_duration("1h 30m"), minutes(90));
  EXPECT_EQ(*parse_duration("1h30m"), minutes(90));
  EXPECT_EQ(*parse_duration("250ms"), milliseconds(250));
  EXPECT_EQ(*parse_duration("2 days"), hours(48));
  EXPECT_EQ(parse_duration("").error().message(), "value was empty");
  EXPECT_EQ(parse_duration("30").error().message(), "time unit needed, for example 1sec or 1ms");
  EXPECT_EQ(parse_duration("5 fortnights").error().message(), "unknown time unit \"fortnights\"");
  EXPECT_EQ(parse_duration("s30").error().message(), "expected number at 0");
  EXPECT_FALSE(parse_duration("99999999999999999999s"));

  EXPECT_EQ(quoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
  EXPECT_TRUE(is_valid_utf8("héllo"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(trim("\xe3\x80\x80 x \t"), "x");
}

TEST(Json, StrictReading) {
  auto ok = parse_json_strict(R"({"a":1,"b":1.0,"c":[1,{"d":null}]})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)["a"].is_number_integer());
  EXPECT_TRUE((*ok)["b"].is_number_float());
  auto dup = parse_json_strict(R"({"a":{"x":1,"x":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate key \"x\"");
  auto secret = parse_json_strict(R"({"password":"hunter2)");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos) << secret.error().message();
}

// Nesting is bounded before anything recursive sees the value: the reader
// refuses the 129th level and says where, whatever the depth of the rest;
// the check before a parse refuses the same, and a body over its size.
TEST(Json, NestingIsBoundedAndCheckedBeforeAParse) {
  auto nested = [](std::size_t levels, std::string_view inner = "1") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  EXPECT_TRUE(parse_json_strict(nested(128)));
  EXPECT_TRUE(check_json_bounds(nested(128), 1000));
  // Brackets inside strings are text, an escaped quote included.
  EXPECT_TRUE(parse_json_strict(nested(127, R"(["[[[\"[[", "{{"])")));
  EXPECT_TRUE(check_json_bounds(nested(127, R"(["[[[\"[[", "{{"])"), 1000));
  for (std::size_t levels : {129u, 400'000u}) {
    SCOPED_TRACE(levels);
    auto deep = parse_json_strict(nested(levels));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "nesting deeper than 128 levels at line 1 column 129");
    auto ordered = parse_ordered_json_strict("{\"a\":\n" + nested(levels) + "}");
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error().message(), "nesting deeper than 128 levels at line 2 column 128");
    auto checked = check_json_bounds(nested(levels), 1'000'000);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "nesting deeper than 128 levels at line 1 column 129");
    EXPECT_TRUE(zorvik::parse_json_loose(nested(levels)).is_discarded());
  }
  // The loose reader keeps the library's ways within the bound.
  EXPECT_EQ(zorvik::parse_json_loose(nested(128)), zorvik::Json::parse(nested(128)));
  EXPECT_EQ(zorvik::parse_json_loose(R"({"a":1,"a":2})"), (zorvik::Json{{"a", 2}}));
  EXPECT_TRUE(zorvik::parse_json_loose("[1,").is_discarded());
  // A fault before the deep part is reported as that fault.
  EXPECT_EQ(parse_json_strict("[tru," + nested(200)).error().message(), "invalid literal at line 1 column 5");
  auto big = check_json_bounds(std::string(1001, ' '), 1000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "payload of 1001 bytes exceeds the limit of 1000 bytes");
  EXPECT_TRUE(check_json_bounds(std::string(1000, ' '), 1000));
}

// The whole input is the document: the library would stop at a NUL byte and
// accept whatever follows unread.
TEST(Json, WholeInputOrNothing) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", ""},
      {" {} \n\t", ""},
      {"{}\0{\"b\":2}"s, "trailing data at line 1 column 3"},
      {"{\"a\":1}\n\0"s, "trailing data at line 2 column 1"},
      {"7\0"s, "trailing data at line 1 column 2"},
      {"\xEF\xBB\xBF{}\0"s, "trailing data at line 1 column 6"},
      {"{} x", "trailing data at line 1 column 4"},
      {"{}{}", "trailing data at line 1 column 3"},
      {"[1] [2]", "trailing data at line 1 column 5"},
      {" \0{}"s, "NUL byte at line 1 column 2"},
      {"[1,\0]"s, "NUL byte at line 1 column 4"},
      {"{\"a\":\"x\0\"}"s, "NUL byte at line 1 column 8"},
      {"\0"s, "NUL byte at line 1 column 1"},
      {"{\"a\":tru}", "invalid literal at line 1 column 9"},
      {"{\"a\":", "unexpected end of input at line 1 column 6"},
      {"", "unexpected end of input at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    auto plain = parse_json_strict(c.text);
    auto ordered = parse_ordered_json_strict(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(plain) << plain.error().render();
      EXPECT_TRUE(ordered);
      continue;
    }
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), c.error);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error().message(), c.error);
  }
}

TEST(Files, AtomicWriteSetsModeAndReplaces) {
  zorvik::testing::TempDir d;
  auto p = d / "f";
  ASSERT_TRUE(write_file_atomic(p, "one", 0600));
  ASSERT_TRUE(write_file_atomic(p, "two", 0640));
  EXPECT_EQ(*read_file(p), "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), {}), 1);  // no temporary left behind
  auto missing = write_file_atomic(d / "no" / "f", "x");
  ASSERT_FALSE(missing);
}

// What the key store and the certificate files rely on: the umask narrows
// the mode only when asked, a fixed temporary name replaces a leftover file,
// parents are made on request, and a failed replacement leaves no temporary.
TEST(Files, AtomicWriteOptions) {
  zorvik::testing::TempDir d;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  mode_t saved = ::umask(027);
  AtomicWrite exact;
  exact.mode = 0664;
  AtomicWrite narrowed = exact;
  narrowed.umask_applies = true;
  AtomicWrite fixed = narrowed;
  fixed.mode = 0600;
  fixed.fixed_temp = d / "key.tmp";
  AtomicWrite parents = narrowed;
  parents.create_parents = true;
  struct Case {
    fs::path path;
    AtomicWrite how;
    mode_t want;
  } cases[] = {{d / "exact", exact, 0664},
               {d / "narrowed", narrowed, 0640},
               {d / "key", fixed, 0600},
               {d / "a/b/parents", parents, 0640}};
  ASSERT_TRUE(write_file_atomic(d / "key.tmp", "leftover", 0666));
  for (const auto& c : cases) {
    auto st = write_file_atomic(c.path, "bytes", c.how);
    ASSERT_TRUE(st) << c.path << ": " << st.error().render();
    EXPECT_EQ(mode_of(c.path), c.want) << c.path;
    EXPECT_EQ(read_file(c.path).value_or(""), "bytes") << c.path;
  }
  ::umask(saved);
  EXPECT_FALSE(fs::exists(d / "key.tmp"));

  fs::create_directories(d / "busy" / "inside");
  auto refused = write_file_atomic(d / "busy", "x", fixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "rename " + (d / "key.tmp").string() + " to " + (d / "busy").string());
  EXPECT_FALSE(fs::exists(d / "key.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), {}), 5);  // three files, "a" and "busy"
}

// Inside an open folder: the handle, not the folder's path, decides where the
// file lands; a named temporary entry is created exclusively and a failed
// step leaves the target and every other entry as they were.
TEST(Files, AtomicWriteInAnOpenFolder) {
  zorvik::testing::TempDir d;
  fs::create_directory(d / "in");
  fs::create_directory(d / "elsewhere");
  UniqueFd dir(::open((d / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  fs::rename(d / "in", d / "moved");
  fs::create_directory_symlink("elsewhere", d / "in");

  const mode_t saved = ::umask(077);
  AtomicWrite how;
  how.mode = 0644;
  how.temp_entry = ".f.staged.tmp";
  auto written = write_file_atomic_at(dir.get(), "f", "one", how);
  ::umask(saved);
  ASSERT_TRUE(written) << written.error().render();
  struct stat st {};
  ASSERT_EQ(::stat((d / "moved/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(d / "moved/f").value_or(""), "one");
  EXPECT_TRUE(fs::is_empty(d / "elsewhere"));

  // A file already at the temporary name is neither used nor removed.
  ASSERT_TRUE(write_file_atomic(d / "moved/.f.staged.tmp", "someone else's", 0600));
  auto taken = write_file_atomic_at(dir.get(), "f", "two", how);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "create .f.staged.tmp");
  EXPECT_EQ(read_file(d / "moved/.f.staged.tmp").value_or(""), "someone else's");
  fs::remove(d / "moved/.f.staged.tmp");

  fs::create_directories(d / "moved/busy/inside");
  how.temp_entry = ".busy.staged.tmp";
  auto refused = write_file_atomic_at(dir.get(), "busy", "x", how);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "rename .busy.staged.tmp to busy");

  // Without a name, a fresh one beside the target; path-only options refused.
  ASSERT_TRUE(write_file_atomic_at(dir.get(), "g", "three", AtomicWrite{}));
  AtomicWrite fixed;
  fixed.fixed_temp = d / "t";
  EXPECT_FALSE(write_file_atomic_at(dir.get(), "g", "four", fixed));
  EXPECT_EQ(read_file(d / "moved/g").value_or(""), "three");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d / "moved")) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"busy", "f", "g"}));
}

// Folders are never made wider than 0755 whatever the umask; an existing one
// is narrowed only on request, only when it is this user's own, never widened,
// and never through a link.
TEST(Files, FolderModes) {
  zorvik::testing::TempDir d;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const mode_t saved = ::umask(0);
  ASSERT_TRUE(create_dirs(d / "a/b/c"));
  ASSERT_TRUE(create_dirs(d / "p/q/", 0700));
  for (fs::path existing : {d / "wide", d / "other", d / "target", d / "group"}) {
    fs::create_directory(existing);
    ::chmod(existing.c_str(), existing == d / "group" ? 0750 : 0777);
  }
  ASSERT_EQ(::chown((d / "other").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(d / "target", d / "link");
  ASSERT_TRUE(create_dirs(d / "wide", 0700));
  EXPECT_EQ(mode_of(d / "wide"), 0777u) << "create_dirs leaves an existing folder";
  for (fs::path owned : {d / "wide", d / "other", d / "link"}) ASSERT_TRUE(create_owned_dir(owned, 0700)) << owned;
  ASSERT_TRUE(create_owned_dir(d / "group", 0755));
  ::umask(saved);

  const std::pair<fs::path, mode_t> want[] = {
      {d / "a", 0755},    {d / "a/b", 0755},   {d / "a/b/c", 0755},  {d / "p", 0755},     {d / "p/q", 0700},
      {d / "wide", 0700}, {d / "other", 0777}, {d / "target", 0777}, {d / "group", 0750},
  };
  for (const auto& [path, mode] : want) EXPECT_EQ(mode_of(path), mode) << path;

  ASSERT_TRUE(write_file_atomic(d / "file", "x"));
  EXPECT_FALSE(create_dirs(d / "file" / "below"));
}

TEST(Log, FilterSpec) {
  using zorvik::log::Level;
  bool on = false;
  ASSERT_TRUE(
      zorvik::log::parse_filter_for_test("warn,zorvik_core::paths=debug", "zorvik_core::paths", Level::debug, on));
  EXPECT_TRUE(on);
  ASSERT_TRUE(
      zorvik::log::parse_filter_for_test("warn,zorvik_core::paths=debug", "zorvik_core::pathsx", Level::info, on));
  EXPECT_FALSE(on);
  EXPECT_FALSE(zorvik::log::parse_filter_for_test("x=loud", "x", Level::info, on));
  auto line = zorvik::log::format_line(Level::warn, "zorvik_core::paths", "hello", {{"k", "v"}});
  EXPECT_NE(line.find(" WARN zorvik_core::paths: hello k=v\n"), std::string::npos) << line;
}
