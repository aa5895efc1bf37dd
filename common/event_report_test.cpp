/*
 * Tests EventReporter and DumpWriter under a ScopedMachineRoot, whose log/eventlog and
 * log/debug.log files the fixture reads back line by line. A source counts as registered once a
 * key named after it exists under kEventSourceParentKey. QuietStderr keeps the debug output off
 * the test's standard error. Event lines are checked for their tab-separated source, kind name,
 * code and text. The DumpWriter tests check the exact lines, both through a collecting sink and
 * through the default debug output.
 */
#include "common/event_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cp932.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"

namespace orv {
namespace {

// Splits on newlines and drops the final newline, so an empty file gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// Keeps the test's own standard error clean while the debug output writes to it.
class QuietStderr {
 public:
  // The original standard error is duplicated first so the destructor can restore it after
  // /dev/null takes its place.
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

class EventReportTest : public ::testing::Test {
 protected:
  // ASSERT inside a void helper stops only this helper, so tests rely on the later checks failing
  // too.
  void RegisterSource(const char* source) {
    ASSERT_TRUE(platform::RegistryCreateKey(std::string(platform::kEventSourceParentKey) +
                                            "\\" + source));
  }
  std::vector<std::string> EventLines() const {
    return Lines(root_.ReadFile("log/eventlog"));
  }
  std::vector<std::string> DebugLines() const {
    return Lines(root_.ReadFile("log/debug.log"));
  }

  // root_ is declared before quiet_, so it is built first and destroyed last.
  platform::ScopedMachineRoot root_;
  QuietStderr quiet_;
};

TEST_F(EventReportTest, RegisteredSourceGetsTheEvent) {
  RegisterSource(kServerEventSource);
  EventReporter reporter(kServerEventSource);
  EXPECT_EQ(reporter.Report(kEventError, 1002), 1002u);
  std::vector<std::string> events = EventLines();
  ASSERT_EQ(events.size(), 1u);
  // This one check covers the source, the kind name, the code and the message text.
  EXPECT_NE(events[0].find("\tOrvallineServerService\terror\t1002\t"
                           "モジュールのロードに失敗しました。"),
            std::string::npos)
      << events[0];
  // A registered source sends nothing to the debug output.
  EXPECT_TRUE(DebugLines().empty());

  // With an extended code the composed message is written.
  EXPECT_EQ(reporter.Report(kEventWarning, 1003, 2), 1003u);
  events = EventLines();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(
      events[1].find("\twarning\t1003\tファイルが見つかりません。（エラーコード：2）"),
      std::string::npos)
      << events[1];
}

TEST_F(EventReportTest, UnregisteredSourceFallsBackToTheBareText) {
  // A key for a different source does not register this one.
  RegisterSource(kLocalEventSource);  // another program's source does not count
  EventReporter reporter(kServerEventSource);
  EXPECT_EQ(reporter.Report(kEventError, 1002), 1002u);
  EXPECT_EQ(DebugLines(), std::vector<std::string>{"モジュールのロードに失敗しました。"});
  EXPECT_TRUE(EventLines().empty());
}

TEST_F(EventReportTest, NothingIsWrittenForEmptyTextsOrUnknownKinds) {
  RegisterSource(kServerEventSource);
  EventReporter reporter(kServerEventSource);
  // Codes whose message is empty write nothing, with or without an extended code.
  EXPECT_EQ(reporter.Report(kEventError, 8012), 8012u);     // empty message
  EXPECT_EQ(reporter.Report(kEventError, 8004, 5), 8004u);  // still empty
  // Kinds 4 and 0 fall outside the three known kinds.
  EXPECT_EQ(reporter.Report(4, 1002), 1002u);
  EXPECT_EQ(reporter.Report(0, 1002, 3), 1002u);
  EXPECT_EQ(reporter.Write(kEventInformation, 7, ""), 7u);
  EXPECT_TRUE(EventLines().empty());
  EXPECT_TRUE(DebugLines().empty());
}

TEST_F(EventReportTest, EventLogFailureGoesToTheDebugOutput) {
  RegisterSource(kServerEventSource);
  // A folder at the event log's file path makes opening fail.
  std::filesystem::create_directories(root_.path() + "/log/eventlog");  // cannot append
  EventReporter reporter(kServerEventSource);
  EXPECT_EQ(reporter.Report(kEventError, 1002), 1002u);
  std::vector<std::string> lines = DebugLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("イベントログのハンドルオープンに失敗しました。[", 0), 0u)
      << lines[0];
  // The bracketed system error number varies, so only the prefix and the closing bracket are
  // checked.
  EXPECT_EQ(lines[0].back(), ']');
}

TEST_F(EventReportTest, ProcessReporterUsesTheSourceSetAtStart) {
  RegisterSource(kLocalEventSource);
  SetProcessEventSource(kLocalEventSource);
  EXPECT_EQ(ReportEvent(kEventInformation, 1003), 1003u);
  EXPECT_EQ(ReportEvent(kEventError, 1003, 5), 1003u);
  EXPECT_EQ(WriteEventText(kEventWarning, 42, cp932::FromUtf8("独自の文")), 42u);
  std::vector<std::string> events = EventLines();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find("\tOrvallineLocalService\tinformation\t1003\t"),
            std::string::npos);
  EXPECT_NE(events[2].find("\twarning\t42\t独自の文"), std::string::npos);
  // The process source is reset so later tests in the same process start without it.
  SetProcessEventSource("");
}

// The application section of an agent with two systems, the second running one
// application.
TEST(DumpWriterTest, NestedSectionsLineByLine) {
  std::vector<std::string> lines;
  DumpWriter dump([&lines](std::string_view line) { lines.emplace_back(line); });
  // Labels and titles are converted to CP932 because DumpWriter takes CP932 text.
  auto c = [](const char* utf8) { return cp932::FromUtf8(utf8); };

  dump.Section(c("アプリケーション管理情報"));
  dump.Int(c("アプリケーションシステム数"), 2);
  DumpWriter systems = dump.Nested();
  const char* names[] = {"PALVEX", "KORVAN"};
  for (int i = 0; i < 2; ++i) {
    systems.Section(c("アプリケーションシステム情報"));
    systems.Text(c("アプリケーションシステム名"), names[i]);
    systems.Unsigned(c("モニタフラグ"), 0);
    systems.Hex(c("バージョン(上位)"), 0x0001000Au);
    // System i has i applications, so the first has none and the second has one.
    systems.Int(c("アプリケーション数"), i);
    DumpWriter applications = systems.Nested();
    for (int a = 0; a < i; ++a) {
      applications.Section(c("アプリケーション情報"));
      // The largest 32-bit unsigned long prints in full through Unsigned.
      applications.Unsigned(c("プロセスID"), 4294967295ul);
    }
  }

  const std::vector<std::string> expected = {
      "────────────",
      "アプリケーション管理情報",
      "　├ アプリケーションシステム数：2",
      "　────────────",
      "　アプリケーションシステム情報",
      "　　├ アプリケーションシステム名：PALVEX",
      "　　├ モニタフラグ：0",
      "　　├ バージョン(上位)：0x0001000A",
      "　　├ アプリケーション数：0",
      "　────────────",
      "　アプリケーションシステム情報",
      "　　├ アプリケーションシステム名：KORVAN",
      "　　├ モニタフラグ：0",
      "　　├ バージョン(上位)：0x0001000A",
      "　　├ アプリケーション数：1",
      "　　────────────",
      "　　アプリケーション情報",
      "　　　├ プロセスID：4294967295",
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Failures show the line converted back to UTF-8 so it can be read.
    EXPECT_EQ(lines[i], cp932::FromUtf8(expected[i]))
        << "line " << i << ": " << cp932::ToUtf8(lines[i]);
  }
}

TEST(DumpWriterTest, DefaultWriterGoesToTheDebugOutput) {
  platform::ScopedMachineRoot root;
  QuietStderr quiet;
  DumpWriter dump;
  dump.Section(cp932::FromUtf8("サーバ設定情報"));
  dump.Hex(cp932::FromUtf8("サービス"), 0xabcdef);
  EXPECT_EQ(root.ReadFile("log/debug.log"),
            "────────────\nサーバ設定情報\n　├ サービス：0x00ABCDEF\n");
}

}  // namespace
}  // namespace orv
