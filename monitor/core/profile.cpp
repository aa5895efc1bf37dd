/*
 * Reads and writes the monitor's per-user values through one QSettings object, each value
 * addressed by a key built from a section and a name. Integer and string reads fall back to the
 * caller's default when the value is absent or cannot be converted. Doubles are stored as their
 * raw bytes in a byte array, and they are read back only when exactly that many bytes are found;
 * otherwise they read as 0.
 */
#include "monitor/core/profile.h"

#include <QByteArray>
#include <cstring>

namespace orv::monitor {

MonitorProfile::MonitorProfile()
    : settings_(QSettings::IniFormat, QSettings::UserScope,
                QStringLiteral("Tarsel-Brouck"),
                QString::fromUtf8("Orvalline管理ツール")) {}

// Joins section and name with '/', which QSettings treats as a group separator, so the name sits
// under a [section] group in the INI file; e.g. ("OrvallineMonitorDlg", "ServerListIndex") gives
// "OrvallineMonitorDlg/ServerListIndex".
QString MonitorProfile::Key(const QString& section, const QString& name) {
  return section + QLatin1Char('/') + name;
}

int MonitorProfile::GetInt(const QString& section, const QString& name,
                           int default_value) const {
  bool ok = false;
  // toInt reports through ok whether the stored value converted, so a missing key or text such as
  // "abc" yields default_value rather than 0.
  int value = settings_.value(Key(section, name)).toInt(&ok);
  return ok ? value : default_value;
}

void MonitorProfile::WriteInt(const QString& section, const QString& name, int value) {
  settings_.setValue(Key(section, name), value);
}

QString MonitorProfile::GetString(const QString& section, const QString& name,
                                  const QString& default_value) const {
  QVariant value = settings_.value(Key(section, name));
  return value.isValid() ? value.toString() : default_value;
}

void MonitorProfile::WriteString(const QString& section, const QString& name,
                                 const QString& value) {
  settings_.setValue(Key(section, name), value);
}

double MonitorProfile::GetBinaryDouble(const QString& section,
                                       const QString& name) const {
  QVariant value = settings_.value(Key(section, name));
  // Only a stored byte array counts; a value stored as text or a number reads as 0, the same as a
  // missing one.
  if (value.typeId() != QMetaType::QByteArray) return 0;
  QByteArray bytes = value.toByteArray();
  if (bytes.size() != static_cast<qsizetype>(sizeof(double))) return 0;
  double number = 0;
  std::memcpy(&number, bytes.constData(), sizeof number);
  return number;
}

void MonitorProfile::WriteBinaryDouble(const QString& section, const QString& name,
                                       double value) {
  // The double's in-memory bytes, in host byte order, are what GetBinaryDouble copies back.
  QByteArray bytes(reinterpret_cast<const char*>(&value), sizeof value);
  settings_.setValue(Key(section, name), bytes);
}

}  // namespace orv::monitor
