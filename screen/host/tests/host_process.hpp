#pragma once
// The screen host program as the desktop app runs it, for the host's tests:
// one process as the test user with a home folder of its own, its standard
// input a pipe the test writes and closes, its state lines in a file.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "testing/background_process.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace zorvik::screen {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const char* kUser = "zorvik-test";

inline void give_to_user(const fs::path& p, mode_t mode) {
  const passwd* pw = ::getpwnam(kUser);
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One host process as the test user, its standard input a pipe the test
// writes and closes, its standard output a file.
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& args, zorvik::testing::DisplaySession::Env env) {
    fs::permissions(work_.path(), fs::perms(0755));
    give_to_user(home_.path(), 0700);
    fifo_ = work_ / "stdin";
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0666), 0);
    ::chmod(fifo_.c_str(), 0666);
    env["HOME"] = home_.path().string();
    std::vector<std::string> argv{"/usr/bin/setpriv",
                                  std::string("--reuid=") + kUser,
                                  std::string("--regid=") + kUser,
                                  "--init-groups",
                                  "--",
                                  "/bin/sh",
                                  "-c",
                                  "exec \"$0\" \"$@\" < \"$FIFO\""};
    argv.insert(argv.end(), args.begin(), args.end());
    env["FIFO"] = fifo_.string();
    process_ = std::make_unique<zorvik::testing::BackgroundProcess>(zorvik::testing::BackgroundProcess::Options{
        .args = argv, .env = env, .out = work_ / "out", .err = work_ / "err"});
    // Without a reader yet the open fails (ENXIO): wait for the host to open
    // its end, not for ever when it never starts.
    EXPECT_TRUE(zorvik::testing::eventually([&] {
      input_.reset(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return input_.valid() || !process_->running();
    }));
    EXPECT_TRUE(input_.valid()) << "status " << process_->wait_exit(1ms).value_or(-1) << ": " << process_->err();
    ::fcntl(input_.get(), F_SETFL, ::fcntl(input_.get(), F_GETFL) & ~O_NONBLOCK);
  }
  void send(const std::string& bytes) { ASSERT_TRUE(zorvik::write_all(input_.get(), bytes).has_value()); }
  void close_input() { input_.reset(); }
  std::vector<std::string> lines() const { return split_lines(process_->out()); }
  // Waits for the `n`th line and gives it parsed.
  Json line(std::size_t n) const {
    EXPECT_TRUE(zorvik::testing::eventually([&] { return lines().size() >= n; })) << "line " << n << " of:\n"
                                                                                  << process_->out();
    auto all = lines();
    return all.size() >= n ? Json::parse(all[n - 1]) : Json();
  }
  // Waits for a last line that satisfies `wanted` and gives it parsed: a
  // command's own line may follow lines the arming of the share wrote.
  Json last_line_when(const std::function<bool(const Json&)>& wanted) const {
    auto last = [&] {
      auto all = lines();
      return all.empty() ? Json() : Json::parse(all.back());
    };
    EXPECT_TRUE(zorvik::testing::eventually([&] { return wanted(last()); })) << process_->out();
    return last();
  }
  zorvik::testing::BackgroundProcess& process() { return *process_; }
  const fs::path& home() const { return home_.path(); }

 private:
  zorvik::testing::TempDir work_;
  zorvik::testing::TempDir home_;
  fs::path fifo_;
  UniqueFd input_;
  std::unique_ptr<zorvik::testing::BackgroundProcess> process_;
};

}  // namespace zorvik::screen
