#pragma once
// The processes of child tests: the sh scripts that stand in for a child,
// whether a process still runs, how many threads it has and their names,
// and the pid a script wrote into a file.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace zorvik::testing {

// Writes `body` after a "#!/bin/sh" line to `path` (folders created), mode 0755.
inline std::filesystem::path write_sh_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

// How many threads process `pid` has now (0 once it is gone).
inline std::size_t thread_count(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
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
