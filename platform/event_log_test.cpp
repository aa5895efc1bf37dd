/*
 * Checks the event log and the debug output under a temporary machine root by reading back the
 * files log/eventlog and log/debug.log. The tests cover the five-field record format, the failure
 * codes, source registration by registry key and lossy debug conversion. They also check that
 * lines written at once by several processes and threads stay whole.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cp932.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // When no tab is left, tab - start wraps around but substr clamps the count, so the last field
    // runs to the end of the line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Keeps the test's own standard error clean while the debug output writes to it.
class QuietStderr {
 public:
  // Keeps a copy of the real standard error, points descriptor 2 at /dev/null, and restores it in
  // the destructor.
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

class EventLogTest : public ::testing::Test {
 protected:
  std::string EventLog() const { return root_.ReadFile("log/eventlog"); }
  std::string DebugLog() const { return root_.ReadFile("log/debug.log"); }

  ScopedMachineRoot root_;
};

TEST_F(EventLogTest, EventLineHasTimeSourceTypeIdAndText) {
  const std::string text = cp932::FromUtf8("モジュールのロードに失敗しました。");
  ASSERT_TRUE(WriteEvent("OrvallineServerService", EventType::kError, 1002, text));
  // The tab and the line end must become spaces, so the record stays one line of five fields.
  ASSERT_TRUE(
      WriteEvent("OrvallineLocalService", EventType::kWarning, 2, "tab\there\nnext"));
  ASSERT_TRUE(WriteEvent("OrvallineLocalService", EventType::kInformation, 0, "info"));

  std::vector<std::string> lines = Lines(EventLog());
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> first = Fields(lines[0]);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_TRUE(std::regex_match(
      first[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << first[0];
  EXPECT_EQ(first[1], "OrvallineServerService");
  EXPECT_EQ(first[2], "error");
  EXPECT_EQ(first[3], "1002");
  // The text was built as CP932 and must appear in the file as the original UTF-8.
  EXPECT_EQ(first[4], "モジュールのロードに失敗しました。");  // UTF-8 in the file

  std::vector<std::string> second = Fields(lines[1]);
  ASSERT_EQ(second.size(), 5u) << "a tab or line end in the text must not split it";
  EXPECT_EQ(second[2], "warning");
  EXPECT_EQ(second[4], "tab here next");
  EXPECT_EQ(Fields(lines[2])[2], "information");
}

TEST_F(EventLogTest, FailuresAreReported) {
  EventSource closed;
  SetLastSystemError(0);
  EXPECT_FALSE(closed.Report(EventType::kError, 1, "x"));
  EXPECT_EQ(LastSystemError(), kErrorInvalidHandle);

  EventSource source;
  EXPECT_FALSE(source.Open(""));
  ASSERT_TRUE(source.Open("OrvallineServerService"));
  EXPECT_FALSE(source.Report(EventType::kError, 1, "\x82"));  // does not convert
  EXPECT_EQ(LastSystemError(), kErrorNoUnicodeTranslation);
  source.Close();

  // An event log that cannot be opened fails Open.
  std::filesystem::remove(root_.path() + "/log/eventlog");
  // A directory in place of the event log file makes the open inside Open fail, and the error must
  // be recorded.
  std::filesystem::create_directories(root_.path() + "/log/eventlog");
  EXPECT_FALSE(source.Open("OrvallineServerService"));
  EXPECT_NE(LastSystemError(), 0u);
}

TEST_F(EventLogTest, SourceIsRegisteredByItsKey) {
  EXPECT_FALSE(IsEventSourceRegistered("OrvallineServerService"));
  ASSERT_TRUE(
      RegistryCreateKey(std::string(kEventSourceParentKey) + "\\OrvallineServerService"));
  EXPECT_TRUE(IsEventSourceRegistered("OrvallineServerService"));
  // The test expects the key lookup to ignore ASCII case.
  EXPECT_TRUE(IsEventSourceRegistered("orvallineserverservice"));
  EXPECT_FALSE(IsEventSourceRegistered("OrvallineLocalService"));
  EXPECT_FALSE(IsEventSourceRegistered(""));
  // A source name cannot reach another key.
  EXPECT_FALSE(IsEventSourceRegistered("OrvallineServerService\\..\\"));
  ASSERT_TRUE(RegistryDeleteKeyTree(std::string(kEventSourceParentKey) +
                                    "\\OrvallineServerService"));
  EXPECT_FALSE(IsEventSourceRegistered("OrvallineServerService"));
}

TEST_F(EventLogTest, DebugOutputWritesOneUtf8Line) {
  QuietStderr quiet;
  DebugOutput(cp932::FromUtf8("サーバ設定情報"));
  DebugOutput("bad \x82");  // a lead byte without its trail byte
  DebugOutput("two\nlines");
  DebugOutput("");
  // The lone lead byte becomes "?", the line end becomes a space, and an empty text still writes
  // an empty line.
  EXPECT_EQ(DebugLog(), "サーバ設定情報\nbad ?\ntwo lines\n\n");
}

// Lines of several processes, each with several threads, never mix.
TEST_F(EventLogTest, DebugLinesOfManyWritersDoNotInterleave) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  // 3 processes × 3 threads × 200 lines gives 1800 lines of over 300 bytes each, so interleaved
  // writes would show up as broken lines.
  constexpr int kLines = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child sends its standard error to /dev/null, so only the debug log file is checked.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([p, t] {
          for (int i = 0; i < kLines; ++i) {
            std::string tag =
                std::to_string(p) + "." + std::to_string(t) + "." + std::to_string(i);
            // The tag at both ends and 300 copies of the thread's letter let the regex detect a
            // line that was cut or mixed with another.
            DebugOutput("<" + tag + std::string(300, 'a' + t) + tag + ">");
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      // _exit skips atexit handlers and static destructors, so the child does not run the test
      // framework's end-of-process work.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  std::vector<std::string> lines = Lines(DebugLog());
  ASSERT_EQ(lines.size(), size_t{kProcesses * kThreads * kLines});
  std::set<std::string> seen;
  // The backreference \1 requires the same tag at both ends, and the 300 letters in between must
  // be a to c.
  static const std::regex kLine(R"(<(\d+\.(\d+)\.\d+)([a-c]{300})\1>)");
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line.substr(0, 80);
    // Each tag must appear once; together with the line count above, this means every written line
    // is present exactly once.
    EXPECT_TRUE(seen.insert(match[1]).second);
  }
}

}  // namespace
}  // namespace orv::platform
