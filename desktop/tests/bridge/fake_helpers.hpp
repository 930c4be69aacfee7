#pragma once
// Fake helpers for the bridge's tests: /bin/sh scripts in a folder of
// their own, each recording its arguments, its input and the permission
// variables it was given before it does what the test asks. And the
// clocks the tests drive the run's time limits with.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "lumbra_app/clock.hpp"
#include "testing/env.hpp"

namespace zorvik::desktop::testing {

namespace fs = std::filesystem;

class FakeHelpers {
 public:
  FakeHelpers() { fs::permissions(dir_.path(), fs::perms(0755)); }

  // A script that records what it got and then runs `body`. Its input is
  // read to the end first, so a run that never closes it hangs here.
  fs::path add(const std::string& name, const std::string& body, bool read_input = true) const {
    const fs::path script = dir_ / name;
    const std::string d = dir_.path().string();
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "d='" << d << "'\n"
        << "echo $$ > \"$d/" << name << ".pid\"\n"
        << "printf '%s\\n' \"$@\" > \"$d/" << name << ".args\"\n"
        << (read_input ? "cat > \"$d/" + name + ".input\"\n" : "") << "env | grep '^ZORVIK_LUMBRA_' | sort > \"$d/"
        << name << ".env\"\n"
        << body << "\n";
    out.close();
    fs::permissions(script, fs::perms(0755));
    return script;
  }

  std::string recorded(const std::string& name, const std::string& what) const {
    return zorvik::testing::read_all(dir_ / (name + "." + what));
  }
  pid_t pid(const std::string& name) const { return static_cast<pid_t>(std::stol("0" + recorded(name, "pid"))); }
  const fs::path& path() const { return dir_.path(); }

 private:
  zorvik::testing::TempDir dir_;
};

// Whether a process with this id still exists (a zombie counts).
inline bool exists(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// A clock the test moves by hand, which tells how often it was read, so a
// test can wait until a run has looked at the time it set.
class SteppedClock final : public Clock {
 public:
  std::int64_t unix_seconds() const override { return 1'700'000'000 + now_ms_ / 1000; }
  void sleep_for(std::chrono::milliseconds) const override {}
  std::chrono::milliseconds monotonic() const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    changed_.notify_all();
    return std::chrono::milliseconds(now_ms_);
  }
  void set(std::chrono::milliseconds t) {
    std::lock_guard lock(mutex_);
    now_ms_ = t.count();
  }
  // Waits until the clock has been read `n` more times.
  void wait_reads(int n) const {
    std::unique_lock lock(mutex_);
    const std::uint64_t until = reads_ + static_cast<std::uint64_t>(n);
    changed_.wait(lock, [&] { return reads_ >= until; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::uint64_t reads_ = 0;
  std::int64_t now_ms_ = 1'000'000;
};

// The real clock running a thousand times fast: a 5 s limit passes in 5 ms.
class FastClock final : public Clock {
 public:
  std::int64_t unix_seconds() const override { return 1'700'000'000; }
  void sleep_for(std::chrono::milliseconds) const override {}
  std::chrono::milliseconds monotonic() const override {
    const auto real = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(real) * 1000;
  }
};

}  // namespace zorvik::desktop::testing
