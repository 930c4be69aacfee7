#pragma once
// The '*' pattern of provides names, shared by the store's provides
// transition (`clears_provides`) and the retention code.

#include <cstddef>
#include <string_view>

namespace zorvik_agent::ota::state {

// Whether `pattern` matches the whole of `name`, case-sensitive: '*' stands
// for any run of characters (possibly empty), every other character for
// itself. The last piece is anchored at the end of the name, so "*-agent"
// matches "x-agent-agent".
inline bool glob_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Let the last '*' take one more character and try the rest again.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace zorvik_agent::ota::state
