#pragma once
// Where the helper's JSON lines go. Each line reaches the reader when
// writeLine returns: nothing is buffered, so progress shows while a long
// command still works.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::lumbra {

class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Writes `line` and one line feed; throws std::system_error on failure.
  virtual void writeLine(const std::string& line) = 0;
};

// Standard output (descriptor 1), written directly with write(2). A reader
// that went away gives EPIPE (SIGPIPE is ignored by the helper); bytes
// already written stay written.
class StandardLineOutput final : public LineOutput {
 public:
  void writeLine(const std::string& line) override;
};

// Keeps the lines in memory. With `failAfter` set, once `lines` holds that
// many lines every further write throws EPIPE and keeps nothing, like a
// reader that goes away after `failAfter` lines.
class CaptureOutput final : public LineOutput {
 public:
  std::vector<std::string> lines;
  std::optional<std::int64_t> failAfter;

  void writeLine(const std::string& line) override;
};

}  // namespace zorvik::lumbra
