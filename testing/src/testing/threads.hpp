#pragma once
// The threads of this process, by name (/proc/self/task/<tid>/comm): shows
// which threads a component left running.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorvik::testing {

inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended while listed has no name left to read.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

}  // namespace zorvik::testing
