// Test support for the monitor's windows: the offscreen application, a fresh profile
// folder, and message boxes answered from a queue while every question is recorded.
#ifndef ORVALLINE_MONITOR_MONITOR_WINDOW_TEST_SUPPORT_H_
#define ORVALLINE_MONITOR_MONITOR_WINDOW_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QSettings>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orv::monitor::testing {

// Each window test program keeps the monitor's profile in a folder of its own, set
// before any profile is opened, so that test programs running at the same time never
// read each other's saved selector indexes, columns or sort orders.
inline const bool kPrivateProfileFolder = [] {
  std::string folder =
      (std::filesystem::temp_directory_path() / "orv-monitor-profile-XXXXXX").string();
  if (mkdtemp(folder.data()) != nullptr) setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  return true;
}();

}  // namespace orv::monitor::testing

#include "common/qt/japanese_ui.h"
#include "common/qt/qt_test_printers.h"
#include "common/qt/qt_text.h"
#include "common/qt/window_text_check.h"
#include "monitor/core/text.h"
#include "monitor/message_box.h"

namespace orv::monitor::testing {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "monitor_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt takes the profile folder once per process: one folder for all tests, whose
    // profile each test clears (ClearProfile).
    char pattern[] = "/tmp/orv-monitor-config-XXXXXX";
    if (mkdtemp(pattern) != nullptr) setenv("XDG_CONFIG_HOME", pattern, 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    auto* application = new QApplication(argc, argv);
    orv::qt::InstallJapaneseUi(*application);
    return application;
  }();
  return *app;
}

inline QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// Processes events until `condition` holds (at most 60 s).
template <typename Condition>
bool ProcessUntil(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Empties the monitor's profile.
inline void ClearProfile() {
  QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Tarsel-Brouck"),
            QString::fromUtf8("Orvalline管理ツール"))
      .clear();
}

// Answers message boxes from `answers` (then with each question's default) and keeps
// every question.
class RecordedMessageBoxes {
 public:
  RecordedMessageBoxes()
      : hook_([this](const platform::PromptQuestion& question) {
          questions.push_back(question);
          if (answers.empty()) return question.default_answer;
          platform::PromptAnswer answer = answers.front();
          answers.pop_front();
          return answer;
        }) {}

  // The texts asked, as UTF-8.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const platform::PromptQuestion& question : questions)
      texts.push_back(cp932::ToUtf8(question.text));
    return texts;
  }

  std::deque<platform::PromptAnswer> answers;
  std::vector<platform::PromptQuestion> questions;

 private:
  ScopedMessageBoxHook hook_;
};

}  // namespace orv::monitor::testing

#endif  // ORVALLINE_MONITOR_MONITOR_WINDOW_TEST_SUPPORT_H_
