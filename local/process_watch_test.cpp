// The process watch list on its own: the end of a watched process reaches the end
// handler under the agent lock, and removal neither waits forever for a thread that
// waits for the lock nor lets such a thread report an end that is no longer its own.
#include "local/process_watch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/event_report.h"
#include "local/agent_context.h"
#include "local/agent_test_support.h"
#include "local/sleeper_test_support.h"
#include "platform/cp932.h"
#include "platform/process.h"

namespace orv::local {
namespace {

using testing::Sleeper;
using testing::WaitUntil;

// Runs `body` and fails the test (ending the program, which cannot be unwound) when it
// does not return within 30 s.
template <typename Body>
void WithoutDeadlock(Body body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    std::abort();
  }
  runner.join();
}

class ProcessWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_ = AgentLock::Create();
    ASSERT_NE(lock_, nullptr);
    list_ = std::make_unique<ProcessWatchList>(*lock_, [this](uint32_t pid) {
      ended_.push_back(pid);  // under the agent lock
      list_->Remove(pid);
    });
  }
  // The end handler reaches the list through list_: stop the threads before it goes.
  void TearDown() override {
    if (list_) list_->StopAll();
    list_.reset();
  }

  std::vector<uint32_t> Ended() {
    std::lock_guard<AgentLock> guard(*lock_);
    return ended_;
  }
  size_t Watched() {
    std::lock_guard<AgentLock> guard(*lock_);
    return list_->size();
  }

  std::unique_ptr<AgentLock> lock_;
  std::unique_ptr<ProcessWatchList> list_;
  std::vector<uint32_t> ended_;
};

TEST_F(ProcessWatchTest, EndOfAWatchedProcessIsHandedOverOnce) {
  Sleeper first;
  Sleeper second;
  ASSERT_TRUE(first.ok() && second.ok());
  {
    std::lock_guard<AgentLock> guard(*lock_);
    EXPECT_EQ(list_->Add(first.pid()), (ErrorPair{0, 0}));
    EXPECT_EQ(list_->Add(second.pid()), (ErrorPair{0, 0}));
    EXPECT_EQ(list_->Add(first.pid()), (ErrorPair{0, 0}));  // the existing watch
    EXPECT_EQ(list_->size(), 2u);
  }
  ASSERT_TRUE(first.KillNoWait());
  ASSERT_TRUE(WaitUntil([&] { return Watched() == 1; }));
  EXPECT_EQ(Ended(), std::vector<uint32_t>{first.pid()});
  std::lock_guard<AgentLock> guard(*lock_);
  EXPECT_TRUE(list_->Contains(second.pid()));
  EXPECT_FALSE(list_->Contains(first.pid()));
}

TEST_F(ProcessWatchTest, RemovedWatchIsStoppedAndReportsNothing) {
  Sleeper process;
  ASSERT_TRUE(process.ok());
  WithoutDeadlock([&] {
    std::lock_guard<AgentLock> guard(*lock_);
    ASSERT_EQ(list_->Add(process.pid()), (ErrorPair{0, 0}));
    list_->Remove(process.pid());
    EXPECT_EQ(list_->size(), 0u);
    EXPECT_EQ(list_->PendingThreads(), 0u);  // the thread has ended
    list_->Remove(process.pid());            // nothing left to remove
  });
  process.Kill();
  EXPECT_TRUE(Ended().empty());
}

TEST_F(ProcessWatchTest, RemovalWhileTheThreadWaitsForTheLock) {
  // The process ends while the lock is held: its thread hands over and blocks on the
  // lock, and a removal by the lock holder must neither wait for it nor let it report.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Sleeper process;
    ASSERT_TRUE(process.ok());
    uint32_t pid = process.pid();
    WithoutDeadlock([&] {
      std::lock_guard<AgentLock> guard(*lock_);
      ASSERT_EQ(list_->Add(pid), (ErrorPair{0, 0}));
      ASSERT_TRUE(process.KillNoWait());
      ASSERT_TRUE(WaitUntil([&] { return list_->IsHandingOver(pid); }));
      list_->Remove(pid);
      EXPECT_EQ(list_->size(), 0u);
      EXPECT_EQ(list_->PendingThreads(), 1u);
    });
    // Once the lock is free the thread finds itself gone and ends; the next change
    // of the list joins it.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<AgentLock> guard(*lock_);
      list_->Remove(0);
      return list_->PendingThreads() == 0;
    }));
    EXPECT_TRUE(Ended().empty());
  }
}

TEST_F(ProcessWatchTest, ProcessGoneBeforeItsWatchIsHandedOverToo) {
  // A process that ended before its watch could open it must not stay registered.
  Sleeper process;
  ASSERT_TRUE(process.ok());
  uint32_t pid = process.pid();
  process.Kill();  // ended and reaped: the id names no process now
  {
    std::lock_guard<AgentLock> guard(*lock_);
    EXPECT_EQ(list_->Add(pid), (ErrorPair{0, 0}));
    EXPECT_TRUE(list_->Contains(pid));
  }
  ASSERT_TRUE(WaitUntil([&] { return Watched() == 0; }));
  EXPECT_EQ(Ended(), std::vector<uint32_t>{pid});
}

TEST_F(ProcessWatchTest, StopAllEndsLiveAndHandingOverWatches) {
  std::vector<std::unique_ptr<Sleeper>> processes;
  for (int i = 0; i < 3; ++i) processes.push_back(std::make_unique<Sleeper>());
  {
    std::lock_guard<AgentLock> guard(*lock_);
    for (auto& process : processes) ASSERT_EQ(list_->Add(process->pid()), (ErrorPair{}));
  }
  WithoutDeadlock([&] {
    // One process has ended: its thread hands over or has done so already.
    processes[0]->Kill();
    list_->StopAll();
    std::lock_guard<AgentLock> guard(*lock_);
    EXPECT_EQ(list_->size(), 0u);
    EXPECT_EQ(list_->PendingThreads(), 0u);
  });
}

TEST_F(ProcessWatchTest, DumpShowsEachWatchWithItsThreadAndEndEvent) {
  Sleeper process;
  ASSERT_TRUE(process.ok());
  std::string dumped;
  {
    std::lock_guard<AgentLock> guard(*lock_);
    ASSERT_EQ(list_->Add(process.pid()), (ErrorPair{0, 0}));
    DumpWriter dump([&](std::string_view line) { dumped += std::string(line) + "\n"; });
    list_->Dump(dump);
  }
  char lock_value[16];
  std::snprintf(lock_value, sizeof lock_value, "0x%08X",
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lock_.get())));
  const std::string expected =
      "────────────\nクライアント監視管理情報\n　├ クライアント監視数：1\n"
      "　────────────\n　クライアント監視情報\n"
      "　　├ プロセスID：" +
      std::to_string(process.pid()) +
      "\n"
      "　　├ サービス：" +
      lock_value +
      "\n"
      "　　├ 監視スレッド：0x[0-9A-F]{8}\n"
      "　　├ 終了イベント：0x[0-9A-F]{8}\n";
  std::string text;
  ASSERT_TRUE(cp932::ToUtf8(dumped, &text));
  EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
  // A running watch has a thread and an end event to show.
  EXPECT_EQ(text.find("監視スレッド：0x00000000"), std::string::npos) << text;
  EXPECT_EQ(text.find("終了イベント：0x00000000"), std::string::npos) << text;
}

}  // namespace
}  // namespace orv::local
