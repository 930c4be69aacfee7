#pragma once
// A user page of docs/ as its checks read it, and the comparison of what it
// names with what its program has. The page's shape:
//   - "## Commands": indented synopsis lines starting with the program's
//     name; " | " separates alternatives, and an alternative's first word,
//     when it is not an option or a placeholder, names a command;
//   - options: every `-x` or `--word` in a synopsis line or a backticked span;
//   - "## Environment": the backticked upper-case names in the first cell of
//     each table row;
//   - "## Exit statuses": the numbers in the first cell of each table row.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zorvik::testing {

struct DocPage {
  std::set<std::string> commands;  // "" for the program proper
  std::set<std::string> options;
  std::set<std::string> environment;
  std::set<int> exit_statuses;
};

DocPage parse_doc_page(const std::string& text, const std::string& program);
DocPage read_doc_page(const std::filesystem::path& page, const std::string& program);

// One line per difference, naming `what` ("command", "option", ...): a name
// the page has and the program not ("... is not in the program"), and one
// the program has and the page not ("... is not on the page").
template <class T>
std::vector<std::string> compare_names(const std::string& what, const std::set<T>& page, const std::set<T>& program);

// The environment a page names against a program's files (the program and
// the build's own shared libraries it loads, found with ldd): every name on
// the page is text in them, and every ZORVIK_ name in them is on the page,
// apart from `not_variables` (texts that only look like one, such as a
// template placeholder).
std::vector<std::string> environment_problems(const std::set<std::string>& page, const std::filesystem::path& program,
                                              const std::set<std::string>& not_variables = {});

}  // namespace zorvik::testing
