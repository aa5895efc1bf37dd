// Readable QString and QStringList in GoogleTest messages (as UTF-8 instead of raw
// bytes). Include in tests only; gtest finds PrintTo through argument-dependent lookup.
#ifndef ORVALLINE_COMMON_QT_QT_TEST_PRINTERS_H_
#define ORVALLINE_COMMON_QT_QT_TEST_PRINTERS_H_

#include <QString>
#include <QStringList>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& texts, std::ostream* out) {
  *out << '{';
  for (qsizetype i = 0; i < texts.size(); ++i) {
    if (i > 0) *out << ", ";
    PrintTo(texts[i], out);
  }
  *out << '}';
}

#endif  // ORVALLINE_COMMON_QT_QT_TEST_PRINTERS_H_
