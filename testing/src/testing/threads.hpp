#pragma once
// The threads of a process, by name (/proc/<pid>/task/<tid>/comm): shows
// which threads a component left running.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace zorvik::testing {

// The names of `pid`'s threads, its main thread's as "main" when `main_as`
// says so. A thread that ends while listed is left out.
inline std::vector<std::string> thread_names_in(const std::string& tasks, const std::string& main_tid,
                                                bool main_as_main) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    if (main_as_main && it->path().filename() == main_tid) {
      names.push_back("main");
      continue;
    }
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// This process's threads.
inline std::vector<std::string> thread_names() { return thread_names_in("/proc/self/task", "", false); }

// Another process's threads; its main thread is "main".
inline std::multiset<std::string> thread_names_of(pid_t pid) {
  const std::string id = std::to_string(pid);
  const auto names = thread_names_in("/proc/" + id + "/task", id, true);
  return {names.begin(), names.end()};
}

}  // namespace zorvik::testing
