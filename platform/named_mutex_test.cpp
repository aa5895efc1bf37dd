/*
 * Tests NamedMutex and NamedMutexExists, each test against the machine root of the fixture's
 * ScopedMachineRoot. They check that the lock belongs to the handle even within one process, that
 * names ignore ASCII case, that probing takes nothing, that a move carries the lock and
 * destruction or process death releases it, the lock file's mode, and that bad names fail without
 * claiming existence.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/scoped_machine_root.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

constexpr char kName[] = "OrvallineLocalMultiRunCheck";

class NamedMutexTest : public ::testing::Test {
 protected:
  ScopedMachineRoot root_;
};

TEST_F(NamedMutexTest, SecondCreateInTheSameProcessReportsAlreadyExists) {
  NamedMutex first;
  ASSERT_TRUE(first.Create(kName));
  EXPECT_TRUE(first.IsHeld());

  NamedMutex second;
  // Clearing the error first proves that Create set 183 itself rather than leaving an older value.
  SetLastSystemError(0);
  EXPECT_FALSE(second.Create("orvallinelocalmultiruncheck"));  // names ignore case
  EXPECT_EQ(LastSystemError(), kErrorAlreadyExists);
  EXPECT_FALSE(second.IsHeld());
  EXPECT_TRUE(NamedMutexExists(kName));

  // Another name is another mutex.
  NamedMutex other;
  EXPECT_TRUE(other.Create("OrvallineServerMultiRunCheck"));

  first.Close();
  EXPECT_FALSE(NamedMutexExists(kName));
  // Close releases at once: the very next probe reports not found (2).
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
  EXPECT_TRUE(second.Create(kName));
}

TEST_F(NamedMutexTest, OpenProbesWithoutTaking) {
  SetLastSystemError(0);
  EXPECT_FALSE(NamedMutexExists("NeverCreated"));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);

  NamedMutex holder;
  ASSERT_TRUE(holder.Create(kName));
  EXPECT_TRUE(NamedMutexExists(kName));
  EXPECT_TRUE(NamedMutexExists(kName));  // probing took nothing
  holder.Close();
  NamedMutex again;
  EXPECT_TRUE(again.Create(kName));
}

TEST_F(NamedMutexTest, MovedHandleKeepsTheMutexAndDestructionReleases) {
  {
    NamedMutex original;
    ASSERT_TRUE(original.Create(kName));
    NamedMutex moved(std::move(original));
    EXPECT_FALSE(original.IsHeld());
    EXPECT_TRUE(moved.IsHeld());
    EXPECT_TRUE(NamedMutexExists(kName));
  }
  EXPECT_FALSE(NamedMutexExists(kName));
}

TEST_F(NamedMutexTest, LockFileIsOpenToEveryUser) {
  NamedMutex holder;
  // Under umask 022 a plain create would give 0644; the check below shows Create still leaves
  // 0666.
  mode_t old_mask = umask(022);
  bool created = holder.Create(kName);
  umask(old_mask);
  ASSERT_TRUE(created);
  struct stat st;
  // The lock file's name is the upper-case form of kName.
  ASSERT_EQ(stat((root_.path() + "/run/mutex/ORVALLINELOCALMULTIRUNCHECK").c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(NamedMutexTest, InvalidNamesFailWithoutClaimingExistence) {
  for (const char* name : {"", "a/b", "\x82"}) {
    NamedMutex mutex;
    SetLastSystemError(0);
    EXPECT_FALSE(mutex.Create(name)) << name;
    EXPECT_NE(LastSystemError(), kErrorAlreadyExists) << name;
    // A nonzero error proves that Create reported some failure, not merely returned false.
    EXPECT_NE(LastSystemError(), 0u) << name;
  }
}

// A holder in another process blocks Create; killing it releases the mutex at once.
TEST_F(NamedMutexTest, HolderInAnotherProcessAndItsDeath) {
  // The pipe makes the parent wait until the child has tried Create, so the parent's checks never
  // race the child's lock.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    NamedMutex mutex;
    char result = mutex.Create(kName) ? 1 : 0;
    if (write(ready[1], &result, 1) != 1) _exit(2);
    // The child keeps its handle open until it is killed.
    for (;;) pause();
  }
  close(ready[1]);
  char result = 0;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  ASSERT_EQ(result, 1);

  NamedMutex mine;
  EXPECT_FALSE(mine.Create(kName));
  EXPECT_EQ(LastSystemError(), kErrorAlreadyExists);
  EXPECT_TRUE(NamedMutexExists(kName));

  // SIGKILL gives the child no chance to close its handle; waitpid ensures it is gone before the
  // probe.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(NamedMutexExists(kName));
  EXPECT_TRUE(mine.Create(kName));
}

}  // namespace
}  // namespace orv::platform
