#pragma once
// Watching processes a test's children started: whether one still runs, and
// the pid a script wrote into a file.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"

namespace zorvik::testing {

// True once `pid` no longer runs (gone, or a zombie nobody reaped yet).
inline bool process_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The pid in `file`, once something has written one there.
inline pid_t read_pid_file(const std::filesystem::path& file) {
  pid_t pid = 0;
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  })) << file;
  return pid;
}

}  // namespace zorvik::testing
