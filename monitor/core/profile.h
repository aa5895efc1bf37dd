// The monitor's per-user profile: QSettings in INI format in the user scope,
// organisation "Tarsel-Brouck", application "Orvalline管理ツール" (XDG_CONFIG_HOME moves
// it). Values are addressed by section and name as in the design's profile.
//
// Failure: a value that is missing or of another kind reads as the default. Writes
// are kept by QSettings and flushed when the object goes or Sync is called.
// Thread safety: one object per thread.
#ifndef ORVALLINE_MONITOR_CORE_PROFILE_H_
#define ORVALLINE_MONITOR_CORE_PROFILE_H_

#include <QSettings>
#include <QString>

namespace orv::monitor {

class MonitorProfile {
 public:
  MonitorProfile();

  int GetInt(const QString& section, const QString& name, int default_value) const;
  void WriteInt(const QString& section, const QString& name, int value);
  QString GetString(const QString& section, const QString& name,
                    const QString& default_value = {}) const;
  void WriteString(const QString& section, const QString& name, const QString& value);
  // An 8-byte binary value read back as a double; a stored value of any other length
  // reads as 0.
  double GetBinaryDouble(const QString& section, const QString& name) const;
  void WriteBinaryDouble(const QString& section, const QString& name, double value);

  void Sync() { settings_.sync(); }
  QString FileName() const { return settings_.fileName(); }

 private:
  static QString Key(const QString& section, const QString& name);
  mutable QSettings settings_;
};

// Section and values of the main window.
inline constexpr char kMainWindowSection[] = "OrvallineMonitorDlg";
inline constexpr char kServerListIndexValue[] = "ServerListIndex";
inline constexpr char kLocalListIndexValue[] = "LocalListIndex";

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_PROFILE_H_
