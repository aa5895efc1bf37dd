// The page interface of the monitor: what the main window offers its pages
// (MonitorShell) and the page base class (CBasePage).
//
// A page is a child widget of the main window, created once at start-up through the
// page table (monitor/page_table.h), placed over the page frame, and shown while its
// selector entry is selected (hidden otherwise). RefreshPage re-reads everything the
// page shows from the shell's MonitorData; the shell calls it on every page after each
// fetch and the page calls it once at the end of its own set-up. The mode never
// changes during a run (IsServerMode).
//
// F5 inside a page posts the refresh event with -1 (keep the selection).
//
// Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_BASE_PAGE_H_
#define ORVALLINE_MONITOR_BASE_PAGE_H_

#include <QEvent>
#include <QIcon>
#include <QWidget>
#include <cstdint>
#include <string>

#include "monitor/core/monitor_data.h"
#include "utl/OrvallineUtl.h"

namespace orv::monitor {

class CUtlLibrary;
class MonitorProfile;

// Status icons of the main window, as the pages index them.
enum StatusIconIndex {
  kStatusIconInformation = 0,
  kStatusIconWarning = 1,
  kStatusIconError = 2
};

// The refresh and remake requests (the design's registered window messages): posted
// to the main window; `selector_index` is the entry to select afterwards, -1 to keep
// the current one.
class SelectorEvent : public QEvent {
 public:
  static QEvent::Type RefreshType();
  static QEvent::Type RemakeType();
  SelectorEvent(QEvent::Type type, int selector_index)
      : QEvent(type), selector_index_(selector_index) {}
  int selector_index() const { return selector_index_; }

 private:
  int selector_index_;
};

// What the main window offers its pages.
class MonitorShell {
 public:
  virtual ~MonitorShell() = default;

  virtual bool IsServerMode() const = 0;
  virtual const MonitorData& Data() const = 0;
  // The bound client library (bound for the whole life of the window).
  virtual const CUtlLibrary& Library() const = 0;
  virtual MonitorProfile& Profile() = 0;
  // The main window (owner of message boxes and dialogs).
  virtual QWidget* Window() = 0;
  virtual QIcon StatusIcon(StatusIconIndex index) const = 0;

  // Post the refresh / remake event to the main window.
  virtual void PostRefresh(int selector_index = -1) = 0;
  virtual void PostRemake(int selector_index = -1) = 0;

  // The library's last error message (CP932; empty when none).
  virtual std::string LastErrorMessage() const = 0;
  // ZUNQ_ServerGetInformation (server mode) or ZUNQ_LocalGetServerInformation.
  virtual uint32_t GetServerInformation(ServerInformation* info) const = 0;
  // Server mode: ZUNQ_ServerAppendUpdate / ZUNQ_ServerRemoveUpdate (CP932 texts).
  virtual uint32_t AppendUpdate(const std::string& path, bool overwrite) = 0;
  virtual uint32_t RemoveUpdate(const std::string& apsys_name,
                                const std::string& file_name) = 0;

  // Server mode: the connection settings with the server restart. Local mode: change
  // of the agent's server (0 or the failure code) and the browse for a server.
  virtual void OpenConnectionSettings(QWidget* owner) = 0;
  virtual uint32_t ChangeServer(const std::string& name) = 0;
  // The chosen name after a successful change; empty when cancelled or failed.
  virtual std::string SelectServerByBrowsing(QWidget* owner) = 0;
};

class CBasePage : public QWidget {
  Q_OBJECT

 public:
  CBasePage(int template_id, MonitorShell* shell, QWidget* parent);

  int TemplateId() const { return template_id_; }
  MonitorShell* shell() const { return shell_; }

  // Re-reads everything the page shows from the shell's data.
  virtual void RefreshPage() = 0;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int template_id_;
  MonitorShell* shell_;
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_BASE_PAGE_H_
