// The named mutex across processes and threads, and the local lock.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Forks a child to hold the named mutex while a thread in the test process waits for it, so
// exclusion is checked between processes as well as between handles and threads. A byte on one
// pipe proves the child owns the mutex before the test contends for it; a byte on the other tells
// it to let go. The waiting thread reports through atomic flags polled against a deadline, and
// must be joined before its Waiter is destroyed. The local lock test stands apart from the fixture
// and needs just one extra thread.
class NamedMutex : public ::testing::Test {
 protected:
  // A child process that takes the mutex, says so on a pipe, and then
  // either holds it until killed or releases it when told on another pipe.
  pid_t StartHolder(bool releaseWhenTold) {
    EXPECT_EQ(pipe(held_), 0);
    EXPECT_EQ(pipe(release_), 0);
    pid_t child = fork();
    if (child == 0) {
      platform::Handle mutex = platform::CreateNamedMutex("MUTEXTEST");
      // The child leaves through _exit, so it never returns into the test runner it was forked
      // from; a distinct code marks each failed step.
      if (mutex == platform::kNullHandle || !platform::WaitForMutex(mutex)) _exit(2);
      char byte = 'h';
      if (write(held_[1], &byte, 1) != 1) _exit(3);
      if (!releaseWhenTold) {
        for (;;) pause();
      }
      if (read(release_[0], &byte, 1) != 1) _exit(4);
      _exit(platform::ReleaseNamedMutex(mutex) ? 0 : 5);
    }
    char byte = 0;
    EXPECT_EQ(read(held_[0], &byte, 1), 1);
    return child;
  }

  void TearDown() override {
    for (int fd : {held_[0], held_[1], release_[0], release_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  // Waits in a thread, so the test can see whether the wait is still blocked;
  // the thread releases what it took.
  struct Waiter {
    std::atomic<bool> acquired{false};
    std::atomic<bool> released{false};
    // Declared after the flags, so both are initialised before the thread starts and writes to
    // them.
    std::thread thread;
    explicit Waiter(platform::Handle mutex)
        : thread([this, mutex] {
            acquired = platform::WaitForMutex(mutex);
            released = platform::ReleaseNamedMutex(mutex);
          }) {}
    bool AcquiredWithin(std::chrono::milliseconds limit) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (!acquired && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      // Reads the flag once more, so a take that lands right at the deadline still counts.
      return acquired;
    }
  };

  TempDir dir_;
  // Needs dir_ built first; on destruction the variable is restored before the directory is
  // removed. A forked child inherits the setting and so meets the test in the same directory.
  ScopedEnv env_{"ZELTO_DEVICE_DIR", (dir_.path() + "/devices").c_str()};
  int held_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

TEST_F(NamedMutex, SecondProcessWaitsUntilTheHolderReleases) {
  pid_t holder = StartHolder(true);
  platform::Handle mutex = platform::CreateNamedMutex("MUTEXTEST");
  ASSERT_NE(mutex, platform::kNullHandle);
  Waiter waiter(mutex);
  EXPECT_FALSE(waiter.AcquiredWithin(200ms));
  char byte = 'r';
  ASSERT_EQ(write(release_[1], &byte, 1), 1);
  EXPECT_TRUE(waiter.AcquiredWithin(10s));
  waiter.thread.join();
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  // Exit code 0 means the child's own release succeeded; a refused release would give 5.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(waiter.released);
  platform::CloseNamedMutex(mutex);
  // The directory was created private to this user.
  struct stat info {};
  ASSERT_EQ(stat((dir_.path() + "/devices").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(NamedMutex, HolderThatDiesReleasesIt) {
  pid_t holder = StartHolder(false);
  platform::Handle mutex = platform::CreateNamedMutex("MUTEXTEST");
  ASSERT_NE(mutex, platform::kNullHandle);
  Waiter waiter(mutex);
  EXPECT_FALSE(waiter.AcquiredWithin(200ms));
  // SIGKILL cannot be caught, so the child gets no chance to release the mutex itself.
  kill(holder, SIGKILL);
  EXPECT_TRUE(waiter.AcquiredWithin(10s));
  waiter.thread.join();
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(waiter.released);
  platform::CloseNamedMutex(mutex);
}

TEST_F(NamedMutex, OwnerMayTakeItAgainOtherThreadsMayNotReleaseIt) {
  platform::Handle mutex = platform::CreateNamedMutex("MUTEXTEST");
  platform::Handle other = platform::CreateNamedMutex("MUTEXTEST");
  ASSERT_NE(mutex, platform::kNullHandle);
  ASSERT_NE(other, platform::kNullHandle);
  ASSERT_TRUE(platform::WaitForMutex(mutex));
  ASSERT_TRUE(platform::WaitForMutex(mutex));
  // Starts true, so the check below passes only if the thread really got a refusal.
  bool releasedByStranger = true;
  std::thread stranger([&] { releasedByStranger = platform::ReleaseNamedMutex(mutex); });
  stranger.join();
  EXPECT_FALSE(releasedByStranger);

  // A second handle on the same name is excluded until both takes are released.
  Waiter waiter(other);
  // Two takes need two releases: this one brings the depth from 2 to 1, and the waiter stays
  // blocked until the next brings it to 0.
  EXPECT_TRUE(platform::ReleaseNamedMutex(mutex));
  EXPECT_FALSE(waiter.AcquiredWithin(100ms));
  EXPECT_TRUE(platform::ReleaseNamedMutex(mutex));
  EXPECT_TRUE(waiter.AcquiredWithin(10s));
  waiter.thread.join();
  EXPECT_TRUE(waiter.released);
  EXPECT_FALSE(platform::ReleaseNamedMutex(mutex));
  EXPECT_EQ(platform::LastError(), platform::kErrorNotOwner);
  // Closing a handle while it is held drops the lock.
  ASSERT_TRUE(platform::WaitForMutex(mutex));
  platform::CloseNamedMutex(mutex);
  EXPECT_TRUE(platform::WaitForMutex(other));
  platform::CloseNamedMutex(other);
}

TEST_F(NamedMutex, ClosingAHeldHandleReleasesItOrWaitsForItsHolder) {
  // The holder's own close releases every take, so another handle (its
  // own flock, as another process's) gets it at once.
  platform::Handle mutex = platform::CreateNamedMutex("MUTEXTEST");
  platform::Handle other = platform::CreateNamedMutex("MUTEXTEST");
  ASSERT_TRUE(platform::WaitForMutex(mutex));
  ASSERT_TRUE(platform::WaitForMutex(mutex));
  platform::CloseNamedMutex(mutex);
  Waiter waiter(other);
  EXPECT_TRUE(waiter.AcquiredWithin(10s));
  waiter.thread.join();
  EXPECT_TRUE(waiter.released);
  EXPECT_FALSE(platform::ReleaseNamedMutex(mutex));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);

  // A close from a thread that does not hold it waits for the holder's
  // release, which still succeeds.
  std::atomic<bool> holding{false}, letGo{false}, released{false};
  std::thread holder([&] {
    if (!platform::WaitForMutex(other)) return;
    holding = true;
    while (!letGo) std::this_thread::sleep_for(1ms);
    released = platform::ReleaseNamedMutex(other);
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    platform::CloseNamedMutex(other);
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed) << "closed under its holder";
  letGo = true;
  holder.join();
  closer.join();
  EXPECT_TRUE(released);
  EXPECT_TRUE(closed);
}

TEST_F(NamedMutex, NamesThatAreNotPlainAreRefused) {
  for (const char* name : {"../escape", "a/b", "..", "", "Global\\MUTEXTEST"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::CreateNamedMutex(name), platform::kNullHandle);
  }
  EXPECT_EQ(platform::CreateNamedMutex(nullptr), platform::kNullHandle);
  // The devices directory sits directly under dir_, so "../escape" would have landed here.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escape.lock"));
  EXPECT_FALSE(platform::WaitForMutex(0x1234));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
}

TEST(LocalLock, IsRecursiveAndExcludesOtherThreads) {
  platform::LocalLock lock;
  platform::InitLocalLock(&lock);
  platform::EnterLocalLock(&lock);
  platform::EnterLocalLock(&lock);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    platform::EnterLocalLock(&lock);
    entered = true;
    platform::LeaveLocalLock(&lock);
  });
  // One of two entries is left, so the other thread must still be shut out after the sleep.
  platform::LeaveLocalLock(&lock);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered);
  platform::LeaveLocalLock(&lock);
  other.join();
  EXPECT_TRUE(entered);
  // Deleted only after the join, since the other thread uses the lock until it leaves it.
  platform::DeleteLocalLock(&lock);
}

}  // namespace
