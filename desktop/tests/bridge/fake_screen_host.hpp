#pragma once
// A fake screen host for the supervisor's tests: a /bin/sh script that
// counts its starts, writes its process id, prints the state lines a test
// gives, answers "on" and "off" with its new standing, prints its state
// again on SIGUSR1, logs every command line it receives, and ends at the
// end of its input or at once when the test asks. And the clock whose
// sleeps wait for the test, so a pause is seen to end at its exact length.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lumbra_app/clock.hpp"
#include "testing/env.hpp"

namespace zorvik::desktop::testing {

namespace fs = std::filesystem;

class FakeScreenHost {
 public:
  FakeScreenHost() {
    fs::permissions(dir_.path(), fs::perms(0755));
    const std::string d = dir_.path().string();
    std::ofstream out(path());
    out << "#!/bin/sh\n"
        << "d='" << d << "'\n"
        << R"SH(n=$(cat "$d/starts" 2>/dev/null || echo 0); echo $((n + 1)) > "$d/starts.new"; mv "$d/starts.new" "$d/starts"
echo $$ > "$d/pid"
[ -e "$d/silent" ] && exit 0
standing=false
state() {
  rec=false; [ -e "$d/recording" ] && rec=true
  cap=false; [ -e "$d/capturing" ] && cap=true
  printf '{"capturing":%s,"event":"screen","screenRecording":%s,"standing":%s}\n' $cap $rec $standing
}
poked=0
trap 'poked=1; state' USR1
[ -e "$d/lines" ] && cat "$d/lines"
[ -e "$d/quiet" ] || state
while :; do
  poked=0
  if IFS= read -r line; then
    printf '%s\n' "$line" >> "$d/commands"
    case "$line" in
      '{"command":"on"}') standing=true; state ;;
      '{"command":"off"}') standing=false; state ;;
    esac
  elif [ $poked = 1 ]; then continue
  else break
  fi
done
)SH";
    out.close();
    fs::permissions(path(), fs::perms(0755));
  }

  fs::path path() const { return dir_ / "zorvik-lumbra-screen"; }
  // Lines printed at each start before the host's own state.
  void give_lines(const std::string& lines) const { dir_.write("lines", lines); }
  // A switch file: "silent" (ends before printing), "quiet" (prints only the
  // given lines), "recording", "capturing".
  void set(const std::string& name, bool on) const {
    if (on) {
      dir_.write(name, "");
    } else {
      fs::remove(dir_ / name);
    }
  }
  int starts() const { return std::stoi("0" + read("starts")); }
  pid_t pid() const { return static_cast<pid_t>(std::stol("0" + read("pid"))); }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::istringstream in(read("commands"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void kill(int signal) const { ::kill(pid(), signal); }

 private:
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  zorvik::testing::TempDir dir_;
};

// A clock whose sleeps end only once the test has released the time they
// reach. `wait_blocked` returns when a sleeper waits past the time given.
class GateClock final : public Clock {
 public:
  std::int64_t unix_seconds() const override { return 1'700'000'000; }
  std::chrono::milliseconds monotonic() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::milliseconds(now_);
  }
  void sleep_for(std::chrono::milliseconds d) const override {
    std::unique_lock lock(mutex_);
    while (!open_ && now_ + d.count() > released_) {
      blocked_at_ = generation_;
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock);
    }
    waiting_ = false;
    now_ += d.count();
    changed_.notify_all();
  }
  // Lets the sleeps run up to `t` (from the clock's start).
  void release_to(std::chrono::milliseconds t) {
    std::lock_guard lock(mutex_);
    released_ = t.count();
    ++generation_;
    changed_.notify_all();
  }
  // Returns once a sleeper waits for more than the released time; false
  // after 15 s.
  bool wait_blocked() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return waiting_ && blocked_at_ == generation_; });
  }
  // Every sleep ends at once from now on.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::int64_t now_ = 0;
  std::int64_t released_ = 0;
  std::uint64_t generation_ = 0;
  mutable std::uint64_t blocked_at_ = ~std::uint64_t{0};
  mutable bool waiting_ = false;
  bool open_ = false;
};

}  // namespace zorvik::desktop::testing
