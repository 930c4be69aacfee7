// A step's output as captured lines, the tail rule behind the captures and
// the pipes, and the tails cut for reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "ota/process/process_runner.hpp"

namespace zorvik_agent::ota::process {
namespace {

using namespace std::chrono_literals;

// The captured lines without their leading time, which must be RFC 3339.
std::vector<std::string> lines_without_time(const std::string& captured) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < captured.size()) {
    const std::size_t end = captured.find('\n', at);
    const std::string line = captured.substr(at, end - at);
    const std::size_t space = line.find(' ');
    EXPECT_TRUE(space != std::string::npos && zorvik::parse_rfc3339(line.substr(0, space)).has_value()) << line;
    EXPECT_EQ(line[space - 1], 'Z') << line;
    out.push_back(line.substr(space + 1));
    at = end == std::string::npos ? captured.size() : end + 1;
  }
  return out;
}

TEST(TailBuffer, KeepsTheNewestBytes) {
  // Appends into a buffer of 8 bytes, and what it then holds.
  struct Case {
    std::vector<std::string> appends;
    std::string held;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"abc", ""}, "abc"},
      {{"abcd", "efgh"}, "abcdefgh"},                   // exactly full
      {{"abcdef", "ghij"}, "cdefghij"},                 // the oldest bytes leave
      {{"ab", "0123456789"}, "23456789"},               // one chunk over the limit: its own tail
      {{"abcdefgh", "12345678"}, "12345678"},           // a chunk of exactly the limit
      {{"abcdefg", "123", "45", "6789x"}, "3456789x"},  // wraps around more than once
  };
  for (const auto& c : cases) {
    TailBuffer buffer(8, 2);
    for (const auto& a : c.appends) append_ring(buffer, a);
    EXPECT_EQ(buffer.contents(), c.held);
    EXPECT_EQ(buffer.size(), c.held.size());
    EXPECT_EQ(buffer.release(), c.held);
    EXPECT_TRUE(buffer.empty());
    append_ring(buffer, "after");  // a released buffer starts over
    EXPECT_EQ(buffer.contents(), "after");
  }
  // Many appends of every size against the plain rule on a string.
  std::mt19937 random(7);
  TailBuffer buffer(64, 8);
  std::string plain;
  for (int i = 0; i < 5000; ++i) {
    std::string chunk(random() % 80, static_cast<char>('a' + i % 26));
    append_ring(buffer, chunk);
    plain += chunk;
    if (plain.size() > 64) plain.erase(0, plain.size() - 64);
    ASSERT_EQ(buffer.contents(), plain) << i;
  }
}

TEST(StepLogCapture, PushedLines) {
  struct Case {
    std::string stream;
    std::string bytes;
    std::string line;  // after the time and its space; empty: nothing pushed
  };
  const std::vector<Case> cases = {
      {"stdout", "hello", "stdout hello"},
      {"stderr", "ends in newline\n", "stderr ends in newline"},
      {"stdout", "\n", "stdout "},
      {"stdout", "", ""},
  };
  for (const auto& c : cases) {
    StepLogCapture capture;
    EXPECT_TRUE(capture.is_empty());
    capture.push_line(c.stream, c.bytes);
    EXPECT_EQ(capture.line_count(), c.line.empty() ? 0u : 1u) << c.bytes;
    EXPECT_EQ(capture.is_empty(), c.line.empty()) << c.bytes;
    const std::string taken = capture.take();
    if (c.line.empty()) continue;
    EXPECT_EQ(taken.back(), '\n');
    EXPECT_EQ(lines_without_time(taken), std::vector<std::string>{c.line});
    EXPECT_EQ(capture.take(), taken);  // take leaves the lines
  }
}

TEST(StepLogCapture, KeepsTheNewest4MiB) {
  StepLogCapture capture;
  const std::string line(1000, 'x');
  for (int i = 0; i < 5000; ++i) capture.push_line("stdout", line + std::to_string(i));
  EXPECT_EQ(capture.line_count(), 5000u);
  const std::string taken = capture.take();
  EXPECT_EQ(taken.size(), kTailLimit);
  EXPECT_TRUE(taken.ends_with(" stdout " + line + "4999\n"));
}

TEST(StepLogCapture, LinesOfARealStep) {
  auto capture = std::make_shared<StepLogCapture>();
  CommandProcessRunner runner;
  auto o = runner.exec_watched("/bin/sh", {"-c", "echo one; echo; echo oops >&2; printf 'no newline'"}, {}, 30s,
                               std::nullopt, nullptr, capture);
  ASSERT_TRUE(o) << o.error().render();
  EXPECT_EQ(o->stdout_text, "one\n\nno newline");
  auto lines = lines_without_time(capture->take());
  std::sort(lines.begin(), lines.end());  // the two streams interleave as their readers push
  EXPECT_EQ(lines, (std::vector<std::string>{"stderr oops", "stdout ", "stdout no newline", "stdout one"}));
  EXPECT_EQ(capture->line_count(), 4u);

  // 100,000 bytes without a newline: one line once more than 65,536 bytes are
  // pending (the read that crossed it adds at most 8 KiB), the rest at the end.
  auto long_capture = std::make_shared<StepLogCapture>();
  auto long_run = runner.exec_watched("/bin/sh", {"-c", "head -c 100000 /dev/zero | tr '\\0' z"}, {}, 30s, std::nullopt,
                                      nullptr, long_capture);
  ASSERT_TRUE(long_run);
  const auto pieces = lines_without_time(long_capture->take());
  ASSERT_EQ(pieces.size(), 2u);
  const std::size_t first = pieces[0].size() - 7, second = pieces[1].size() - 7;  // less "stdout "
  EXPECT_GT(first, 65536u);
  EXPECT_LE(first, 65536u + 8192u);
  EXPECT_EQ(first + second, 100000u);
}

TEST(ReportTails, Utf8SafeTail) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"abc", 3, "abc"}, {"abc", 2, "…bc"}, {"abc", 0, "…"},
      {"", 0, ""},       {"aéb", 2, "…b"},  // starts inside "é": on to the next character
      {"aéb", 3, "…éb"}, {"€€", 4, "…€"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_safe_tail(c.text, c.max), c.tail) << c.text << " " << c.max;
}

TEST(ReportTails, AnnotatedStderrTail) {
  stall::StallDiagnosticsSnapshot snapshot;
  snapshot.members.push_back({42, 3, 4, 5, "2026-01-02T03:04:05Z"});
  const std::string line =
      "[stall_diagnostics] {\"members\":[{\"pid\":42,\"cpu_time_ticks\":3,\"io_read_bytes\":4,\"io_write_bytes\":5,"
      "\"last_seen_rfc3339\":\"2026-01-02T03:04:05Z\"}],\"hung_window\":false}\n";
  struct Case {
    std::string err;
    bool with_snapshot;
    std::size_t max;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"boom", false, 4096, "boom"},
      {"abcdef", false, 3, "…def"},
      {"boom", true, 4096, line + "boom"},
      {"abcdef", true, line.size() + 2, line + "…ef"},
      {"abcdef", true, 10, line + "…"},  // the line alone is over the maximum
      {"", true, 10, line},
  };
  for (const auto& c : cases) {
    const auto snap = c.with_snapshot ? std::optional(snapshot) : std::nullopt;
    EXPECT_EQ(annotate_stderr_tail(c.err, snap, c.max), c.result) << c.err << " " << c.max;
  }
}

}  // namespace
}  // namespace zorvik_agent::ota::process
