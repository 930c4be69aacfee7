#pragma once
// An environment built from substitutes for running the session in-process:
// lines are captured, the request comes from a file or from a source that
// records being read.

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "protocol/line_output.hpp"
#include "session/environment.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra::testing {

// Counts reads; commands that take no request must never call it.
class WatchedSource final : public ByteSource {
 public:
  int reads = 0;
  std::string read(std::size_t) override {
    ++reads;
    return "{}";
  }
};

// The real HandleSource over a file holding `data`.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::string& data) {
    auto path = dir_.write("request", data);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open request file");
  }
  ~FileSource() override { ::close(fd_); }
  std::string read(std::size_t max) override { return HandleSource(fd_).read(max); }

 private:
  zorvik::testing::TempDir dir_;
  int fd_ = -1;
};

inline LumbraEnvironment substituteEnvironment(std::shared_ptr<LineOutput> output, std::shared_ptr<ByteSource> input) {
  return LumbraEnvironment{
      .home = "/nonexistent-home",
      .identity = {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())},
      .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); },
      .sleep = [](double) {},
      .http = nullptr,
      .resources = nullptr,
      .run = [](const std::string&, const std::vector<std::string>&, const std::map<std::string, std::string>&, double,
                const std::optional<std::string>&) -> ProcessOutput { throw std::runtime_error("no programs here"); },
      .architecture = "arm64",
      .allowApply = true,
      .livenessWindow = 0.0,
      .jitterMax = 0.0,
      .randomUnit = [] { return 0.5; },
      .output = std::move(output),
      .stdin = std::move(input),
      .helperPath = "",
      .appExecutable = std::nullopt,
      .fileExists = [](const std::string&) { return false; },
      .verifier = []() -> ReleaseVerifier { throw std::runtime_error("no verifier here"); },
      .inheritedEnvironment = {},
  };
}

}  // namespace zorvik::lumbra::testing
