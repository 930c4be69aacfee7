#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "common/log.hpp"
#include "testing/env.hpp"

using namespace std::chrono_literals;
using zorvik::log::RepeatLimiter;

namespace {

// A clock that moves only when the test moves it.
struct FakeClock {
  std::atomic<RepeatLimiter::Clock::rep> ticks{0};
  RepeatLimiter::Clock::time_point now() const {
    return RepeatLimiter::Clock::time_point(RepeatLimiter::Clock::duration(ticks.load()));
  }
  void set(std::chrono::milliseconds at) {
    ticks = std::chrono::duration_cast<RepeatLimiter::Clock::duration>(at).count();
  }
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// One line a second per key; the next line let through learns how many were held back.
TEST(RepeatLimiter, OneLineASecondPerKeyWithTheCountSuppressed) {
  struct Step {
    std::chrono::milliseconds at;
    const char* key;
    std::optional<std::uint64_t> admitted;
  };
  const Step steps[] = {
      {0ms, "a", 0},                // first line of a key
      {0ms, "a", std::nullopt},     // same instant
      {999ms, "a", std::nullopt},   // still within the second
      {999ms, "b", 0},              // another key is counted apart
      {1000ms, "a", 2},             // a second after the last line written: with the two held back
      {1500ms, "a", std::nullopt},  // the second starts again at the line written
      {1998ms, "b", std::nullopt},
      {3000ms, "a", 1},
      {3000ms, "b", 1},
      {9000ms, "a", 0},  // nothing held back since
  };
  FakeClock clock;
  RepeatLimiter limiter([&] { return clock.now(); });
  for (const auto& s : steps) {
    clock.set(s.at);
    EXPECT_EQ(limiter.admit(s.key), s.admitted) << s.key << " at " << s.at.count() << " ms";
  }
}

// A flood of one warning gives one line a second, keyed by target and cause.
TEST(RepeatLimiter, FloodOfOneWarning) {
  zorvik::testing::ScopedEnv env;
  env.set("NO_COLOR", "1");
  ASSERT_TRUE(zorvik::log::init_from_env());
  FakeClock clock;
  RepeatLimiter limiter([&] { return clock.now(); });
  const std::string full = "managed config report publish failed: publish t: request queue full";
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 200'000; ++i) zorvik::log::warn_repeated(limiter, "zorvik_test::a", full, full);
  zorvik::log::warn_repeated(limiter, "zorvik_test::b", full, full);  // another target
  zorvik::log::warn_repeated(limiter, "zorvik_test::a", "other cause", "other warning", {{"k", "v"}});
  clock.set(1s);
  zorvik::log::warn_repeated(limiter, "zorvik_test::a", full, full);
  clock.set(1500ms);
  zorvik::log::warn_repeated(limiter, "zorvik_test::a", full, full);
  clock.set(2500ms);
  zorvik::log::warn_repeated(limiter, "zorvik_test::a", full, full);
  auto err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
  EXPECT_EQ(count_of(err, full + "\n"), 2u) << err;  // the first lines of both targets
  EXPECT_EQ(count_of(err, full + " (199999 similar suppressed)\n"), 1u) << err;
  EXPECT_EQ(count_of(err, full + " (1 similar suppressed)\n"), 1u) << err;
  EXPECT_NE(err.find(" WARN zorvik_test::b: " + full + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" WARN zorvik_test::a: other warning k=v\n"), std::string::npos) << err;
}

// The logger escapes what could end a line or hide in it, in every field
// value and in the message, whoever the caller: such a value is written in
// quotation marks with escapes; ordinary text (quotation marks and JSON
// included) is written as it was given.
TEST(LogLine, ValuesAreEscapedSoThatEachEventIsOneLine) {
  using zorvik::log::Level;
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"r-1", "r-1"},
      {"/var/lib/zorvik/state.db", "/var/lib/zorvik/state.db"},
      {"grüße ✓", "grüße ✓"},
      {"", ""},
      {R"({"a":"x\"y","b":[1]})", R"({"a":"x\"y","b":[1]})"},
      {"say \"hi\" \\ bye", "say \"hi\" \\ bye"},
      {"r-1\n2026-01-01T00:00:00Z ERROR zorvik_agent: forged level=error msg=owned",
       "\"r-1\\n2026-01-01T00:00:00Z ERROR zorvik_agent: forged level=error msg=owned\""},
      {"a\r\tb", "\"a\\r\\tb\""},
      {std::string("nul\0byte", 8), "\"nul\\x00byte\""},
      {"\x1b[31mred\x7f", "\"\\x1B[31mred\\x7F\""},
      {"bad \xff\xfe utf8 \xc3", "\"bad \\xFF\\xFE utf8 \\xC3\""},
      {"cut \xe2\x9c end", "\"cut \\xE2\\x9C end\""},
      {"\"\\\n", "\"\\\"\\\\\\n\""},
      {"\"quoted\" start", "\"\\\"quoted\\\" start\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const auto line = zorvik::log::format_line(Level::info, "zorvik_test", "node control received",
                                               {{"kind", "invoke"}, {"request_id", c.value}});
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_TRUE(line.ends_with(" INFO zorvik_test: node control received kind=invoke request_id=" + c.written + "\n"))
        << line;
  }
  // The message keeps its quotation marks but not its controls.
  const auto line = zorvik::log::format_line(Level::warn, "zorvik_test", "dropping \"r-1\nERROR forged\"", {});
  EXPECT_TRUE(line.ends_with(" WARN zorvik_test: dropping \"r-1\\nERROR forged\"\n")) << line;
}
