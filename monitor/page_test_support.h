// Test support for the monitor's pages: an offscreen application, a per-process
// profile folder, and a shell whose data the test sets and whose library calls the
// test scripts.
//
// Include from one test file per program. Thread safety: the test's thread only.
#ifndef ORVALLINE_MONITOR_PAGE_TEST_SUPPORT_H_
#define ORVALLINE_MONITOR_PAGE_TEST_SUPPORT_H_

#include <stdlib.h>

#include <QApplication>
#include <QSettings>
#include <QStyle>
#include <filesystem>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "monitor/base_page.h"
#include "monitor/core/profile.h"
#include "monitor/core/utl_library.h"

namespace orv::monitor::testing {

// One QApplication for the test program, offscreen, with its profile (QSettings) in a
// fresh folder of its own. Created on first use.
inline QApplication& TestApplication() {
  static QApplication* application = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char pattern[] = "/tmp/orv_monitor_profile_XXXXXX";
    if (mkdtemp(pattern) != nullptr) setenv("XDG_CONFIG_HOME", pattern, 1);
    static int argc = 1;
    static char name[] = "monitor_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

// A shell around data the test sets. Library calls go to the test's functions (0 when
// none is set); refresh requests are counted.
class FakeShell : public MonitorShell {
 public:
  FakeShell() { TestApplication(); }

  MonitorData data;
  bool server_mode = true;
  int refresh_requests = 0;
  std::function<uint32_t(const std::string&, bool)> append;
  std::function<uint32_t(const std::string&, const std::string&)> remove;
  std::string last_error_message;

  bool IsServerMode() const override { return server_mode; }
  const MonitorData& Data() const override { return data; }
  const CUtlLibrary& Library() const override { return library_; }  // never bound
  MonitorProfile& Profile() override { return profile_; }
  QWidget* Window() override { return nullptr; }
  QIcon StatusIcon(StatusIconIndex index) const override {
    const QStyle::StandardPixmap pixmaps[] = {QStyle::SP_MessageBoxInformation,
                                              QStyle::SP_MessageBoxWarning,
                                              QStyle::SP_MessageBoxCritical};
    return QApplication::style()->standardIcon(pixmaps[index]);
  }
  void PostRefresh(int) override { ++refresh_requests; }
  void PostRemake(int) override { ++refresh_requests; }
  std::string LastErrorMessage() const override { return last_error_message; }
  uint32_t GetServerInformation(ServerInformation*) const override { return 1; }
  uint32_t AppendUpdate(const std::string& path, bool overwrite) override {
    return append ? append(path, overwrite) : 0;
  }
  uint32_t RemoveUpdate(const std::string& apsys, const std::string& file) override {
    return remove ? remove(apsys, file) : 0;
  }
  void OpenConnectionSettings(QWidget*) override {}
  uint32_t ChangeServer(const std::string&) override { return 0; }
  std::string SelectServerByBrowsing(QWidget*) override { return {}; }

  // Forgets every value of a profile section.
  void ClearProfileSection(const char* section) {
    QSettings settings(profile_.FileName(), QSettings::IniFormat);
    settings.remove(QString::fromLatin1(section));
    settings.sync();
    profile_.Sync();
  }

 private:
  CUtlLibrary library_;
  MonitorProfile profile_;
};

}  // namespace orv::monitor::testing

#endif  // ORVALLINE_MONITOR_PAGE_TEST_SUPPORT_H_
