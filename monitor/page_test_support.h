// Test support for the monitor's pages: a shell whose data the test sets and whose
// library calls the test scripts, for pages tested without the main window.
//
// Include from one test file per program. Thread safety: the test's thread only.
#ifndef ORVALLINE_MONITOR_PAGE_TEST_SUPPORT_H_
#define ORVALLINE_MONITOR_PAGE_TEST_SUPPORT_H_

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
#include "monitor/monitor_window_test_support.h"

namespace orv::monitor::testing {

// A shell around data the test sets. Library calls go to the test's functions (0 when
// none is set); refresh requests are counted.
class FakeShell : public MonitorShell {
 public:
  FakeShell() { App(); }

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
