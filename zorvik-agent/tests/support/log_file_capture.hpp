#pragma once
// The agent's log lines while the object lives, read back from a log file
// (ZORVIK_LOG_FILE), so a test can look for a line another thread wrote.

#include <gtest/gtest.h>

#include <string>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "testing/env.hpp"

namespace zorvik::testing {

class LogFileCapture {
 public:
  LogFileCapture() {
    env_.set("ZORVIK_LOG_FILE", (dir_ / "agent.log").string()).set("ZORVIK_LOG", "info");
    EXPECT_TRUE(zorvik::log::init_from_env().has_value());
  }
  ~LogFileCapture() {
    env_.unset("ZORVIK_LOG_FILE");
    (void)zorvik::log::init_from_env();
  }
  LogFileCapture(const LogFileCapture&) = delete;
  LogFileCapture& operator=(const LogFileCapture&) = delete;

  std::string text() const { return zorvik::read_file(dir_ / "agent.log").value_or(""); }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace zorvik::testing
