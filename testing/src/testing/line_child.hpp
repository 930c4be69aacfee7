#pragma once
// Pieces of the test tools that talk to a test in lines over their
// standard input and output (the X client, the GTK app): where the tool
// lies, how it starts as another user, and the line reader and writer.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "testing/background_process.hpp"

namespace zorvik::testing {

// The tool `program`, built beside the test programs (the build's tests
// folder); a benchmark in the build's bench folder finds it there too.
fs::path test_tool_path(const std::string& program);

// The arguments that run what follows as `user` (setpriv), none without one.
std::vector<std::string> as_user_args(const std::optional<std::string>& user);

// Writes `line` and a line feed, whole.
Status write_line(int fd, const std::string& line, const std::string& to);

// Reads `fd` until its end, handing each complete line (without its line
// feed) to `lines`, all the lines of one read at once.
void read_lines(int fd, const std::function<void(std::vector<std::string>)>& lines);

}  // namespace zorvik::testing
