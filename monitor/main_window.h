// COrvallineMonitorDlg: the monitor's main window.
//
// Layout (dialog units of a 378 x 263 dialog): the page selector (CSelectorListBox) at
// 4,4 84x236, the page frame at 92,4 280x236, "最新表示" at 4,244, "ヘルプ" at 280,244
// and "閉じる" at 328,244 (44x14 each). Enter does nothing; Esc closes like "閉じる".
// "最新表示" and F5 (while the window itself has the focus) fetch the data anew and
// refresh every page without touching the selection; the refresh and remake events
// (SelectorEvent) do the same and then select the requested entry. "ヘルプ" and F1 open
// share/doc/Reference.pdf below the mode's install folder (a failure shows nothing).
//
// The window does not own the library or the profile; both must outlive it. The
// selector index is written to the profile when the window is destroyed after it was
// initialised. Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_MAIN_WINDOW_H_
#define ORVALLINE_MONITOR_MAIN_WINDOW_H_

#include <QDialog>
#include <QIcon>
#include <vector>

#include "monitor/base_page.h"
#include "monitor/core/command_line.h"
#include "monitor/core/monitor_data.h"

class QFrame;
class QPushButton;

namespace orv::monitor {

class CSelectorListBox;

class COrvallineMonitorDlg : public QDialog, public MonitorShell {
  Q_OBJECT

 public:
  COrvallineMonitorDlg(MonitorMode mode, CUtlLibrary* library, MonitorProfile* profile,
                       QWidget* parent = nullptr);
  ~COrvallineMonitorDlg() override;

  // Title, saved selector index, first fetch, pages, selector. Called once, before the
  // window is shown.
  void Initialize();

  // Local mode: registers the monitor with the agent as a running application under
  // the agent key's "MonitorName"; on failure shows the message (when the library has
  // one) and answers false. Does nothing when registered already.
  bool RegisterAsApplication();
  bool IsRegistered() const { return registered_; }
  // Local mode: ZUNQ_LocalEndAp when registered.
  void UnregisterAsApplication();

  // "最新表示": fetch and refresh every page; the selection stays.
  void RefreshAll();

  // The window's parts, for tests and the screenshot tool.
  CSelectorListBox* selector() const { return selector_; }
  QFrame* page_frame() const { return page_frame_; }
  QPushButton* refresh_button() const { return refresh_button_; }
  QPushButton* help_button() const { return help_button_; }
  QPushButton* close_button() const { return close_button_; }
  const std::vector<CBasePage*>& pages() const { return pages_; }
  // The page with that template id, or null.
  CBasePage* Page(int template_id) const;
  // The shown page, or null.
  CBasePage* CurrentPage() const;

  // MonitorShell.
  bool IsServerMode() const override { return mode_ == MonitorMode::kServer; }
  const MonitorData& Data() const override { return data_; }
  const CUtlLibrary& Library() const override { return *library_; }
  MonitorProfile& Profile() override { return *profile_; }
  QWidget* Window() override { return this; }
  QIcon StatusIcon(StatusIconIndex index) const override;
  void PostRefresh(int selector_index = -1) override;
  void PostRemake(int selector_index = -1) override;
  std::string LastErrorMessage() const override;
  uint32_t GetServerInformation(ServerInformation* info) const override;
  uint32_t AppendUpdate(const std::string& path, bool overwrite) override;
  uint32_t RemoveUpdate(const std::string& apsys_name,
                        const std::string& file_name) override;
  void OpenConnectionSettings(QWidget* owner) override;
  uint32_t ChangeServer(const std::string& name) override;
  std::string SelectServerByBrowsing(QWidget* owner) override;

  // Enter does nothing.
  void accept() override {}

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void FetchData();
  void RefreshPages();
  void FillSelector();
  void ShowSelectedPage();
  void HandleSelectorEvent(const SelectorEvent& event);
  void OpenHelp();
  QString TitleText() const;
  QRect DialogUnits(int x, int y, int width, int height) const;

  MonitorMode mode_;
  CUtlLibrary* library_;
  MonitorProfile* profile_;
  MonitorData data_;
  int saved_selector_index_ = 0;
  bool registered_ = false;
  bool initialized_ = false;
  std::vector<QIcon> status_icons_;

  CSelectorListBox* selector_;
  QFrame* page_frame_;
  QPushButton* refresh_button_;
  QPushButton* help_button_;
  QPushButton* close_button_;
  std::vector<CBasePage*> pages_;  // children of the window, in creation order
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_MAIN_WINDOW_H_
