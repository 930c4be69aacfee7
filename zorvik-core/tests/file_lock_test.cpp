// The advisory file lock against other processes: another holder makes the
// non-blocking and the bounded tries fail; the lock goes with an unlock, the
// object, or the death of the process holding it.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "common/file_lock.hpp"
#include "testing/env.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// Whether a fresh open of `path` in another process gets the lock at once:
// "free", "busy" or "error".
std::string seen_by_another_process(const fs::path& path) {
  const std::string file = path.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::_exit(0);
    ::_exit(errno == EWOULDBLOCK ? 1 : 2);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "error";
  switch (WEXITSTATUS(status)) {
    case 0:
      return "free";
    case 1:
      return "busy";
    default:
      return "error";
  }
}

// A child process that holds the lock on `path` from its construction until
// it is killed.
class Holder {
 public:
  explicit Holder(const fs::path& path) {
    const std::string file = path.string();
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
      (void)!::write(ready[1], "h", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Holder() { kill(); }
  bool held() const { return held_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(FileLock, AnotherHolderMakesTheTriesFailUntilItDies) {
  testing::TempDir dir;
  const fs::path path = dir / "lock";
  Holder holder(path);
  ASSERT_TRUE(holder.held());

  auto lock = FileLock::open(path);
  ASSERT_TRUE(lock) << lock.error().render();
  auto now = lock->try_lock();
  ASSERT_TRUE(now) << now.error().render();
  EXPECT_FALSE(*now);
  auto bounded = lock->try_lock_for(50ms);
  ASSERT_TRUE(bounded) << bounded.error().render();
  EXPECT_FALSE(*bounded);
  EXPECT_FALSE(lock->locked());

  // The holder's death releases it; a bounded wait sees that.
  holder.kill();
  auto after = lock->try_lock_for(60s);
  ASSERT_TRUE(after) << after.error().render();
  EXPECT_TRUE(*after);
  EXPECT_TRUE(lock->locked());
  EXPECT_EQ(seen_by_another_process(path), "busy");
}

TEST(FileLock, HeldUntilUnlockedOrDestroyedWhereverItMoved) {
  testing::TempDir dir;
  const fs::path path = dir / "lock";
  {
    auto lock = FileLock::open(path);
    ASSERT_TRUE(lock) << lock.error().render();
    EXPECT_EQ(seen_by_another_process(path), "free");
    ASSERT_TRUE(lock->lock());
    EXPECT_EQ(seen_by_another_process(path), "busy");
    lock->unlock();
    EXPECT_FALSE(lock->locked());
    EXPECT_EQ(seen_by_another_process(path), "free");

    ASSERT_TRUE(lock->try_lock_for(0ms).value_or(false));
    FileLock moved = std::move(*lock);
    EXPECT_FALSE(lock->locked());
    EXPECT_TRUE(moved.locked());
    *lock = FileLock();  // the moved-from object lets nothing go
    EXPECT_EQ(seen_by_another_process(path), "busy");
  }
  EXPECT_EQ(seen_by_another_process(path), "free");
}

// A child forked while the lock is held shares the open file; the lock still
// goes when the holder's object does.
TEST(FileLock, DestroyedWhileAForkedChildSharesTheFile) {
  testing::TempDir dir;
  const fs::path path = dir / "lock";
  auto lock = FileLock::open(path);
  ASSERT_TRUE(lock && lock->lock());
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  *lock = FileLock();
  EXPECT_EQ(seen_by_another_process(path), "free");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(FileLock, OpenCreatesAnOwnerOnlyFileAndFollowsNoLink) {
  testing::TempDir dir;
  const mode_t saved = ::umask(0);
  auto created = FileLock::open(dir / "lock");
  ::umask(saved);
  ASSERT_TRUE(created) << created.error().render();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(::fcntl(created->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  fs::create_symlink(dir / "lock", dir / "link");
  auto linked = FileLock::open(dir / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "open lock file " + (dir / "link").string());
  EXPECT_EQ(linked.error().code(), std::error_code(ELOOP, std::generic_category()));
}

}  // namespace
}  // namespace zorvik
