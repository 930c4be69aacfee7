#pragma once
// Fake macOS tools for the policy collector's tests: each script notes its
// name and arguments in one log, then answers from fixture text.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "inventory/reports/records.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_tools.hpp"

namespace zorvik_agent::testing {

class PolicyTools {
 public:
  // A tool that logs its call, then runs `body`.
  void add(const std::string& name, const std::string& body) {
    tools_.add(name, "echo \"" + name + " $*\" >> '" + log_path().string() + "'\n" + body);
  }
  // A tool that prints `out` (and `err` on standard error) and exits with `status`.
  void answer(const std::string& name, const std::string& out, int status = 0, const std::string& err = "") {
    add(name, text_body(out, err) + "exit " + std::to_string(status));
  }
  // Shell that prints the fixture texts.
  static std::string text_body(const std::string& out, const std::string& err = "") {
    std::string body;
    if (!out.empty()) body += "cat <<'ZV_END'\n" + out + "\nZV_END\n";
    if (!err.empty()) body += "cat >&2 <<'ZV_END'\n" + err + "\nZV_END\n";
    return body;
  }
  // A tool that never ends: it and a child of its own sleep; both ids are
  // written to pids_path().
  void hang(const std::string& name) {
    add(name, "echo $$ > '" + pids_path().string() + "'\nsleep 600 &\necho $! >> '" + pids_path().string() + "'\nwait");
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(zorvik::testing::read_all(log_path()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<int> hung_pids() const {
    std::vector<int> out;
    std::istringstream in(zorvik::testing::read_all(pids_path()));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  std::filesystem::path log_path() const { return dir_ / "calls.log"; }
  std::filesystem::path pids_path() const { return dir_ / "hung.pids"; }

 private:
  zorvik::testing::TempDir dir_;
  zorvik::testing::FakeTools tools_;
};

// True once the process has ended (gone, or a zombie waiting for its parent).
inline bool process_ended(int pid) {
  const std::string stat = zorvik::testing::read_all("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// One row as a line a test can compare: identifier, name, value, enforced
// and properties.
inline std::string row_line(const inventory::PolicyRow& r) {
  return r.identifier + " | " + r.name + " | " + r.value.value_or("-") + " | " + (r.enforced ? "enforced" : "-") +
         " | " + (r.properties ? r.properties->dump() : "-");
}
inline std::vector<std::string> row_lines(const std::vector<inventory::PolicyRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(row_line(r));
  return out;
}

}  // namespace zorvik_agent::testing
