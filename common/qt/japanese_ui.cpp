#include "common/qt/japanese_ui.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QVariant>
#include <cstring>

namespace orv::qt {
namespace {

// Marks an application whose user interface is already installed; holds the status.
constexpr char kInstalledProperty[] = "orvallineJapaneseUi";
constexpr char kLoadedProperty[] = "orvallineQtTranslationsLoaded";
constexpr char kPathProperty[] = "orvallineQtTranslationsPath";

struct ButtonText {
  QDialogButtonBox::StandardButton button;
  const char* utf8_text;
};

// As the standard buttons of a Japanese Windows read.
constexpr ButtonText kButtonTexts[] = {
    {QDialogButtonBox::Ok, "OK"},
    {QDialogButtonBox::Cancel, "キャンセル"},
    {QDialogButtonBox::Yes, "はい(&Y)"},
    {QDialogButtonBox::No, "いいえ(&N)"},
    {QDialogButtonBox::Retry, "再試行(&R)"},
    {QDialogButtonBox::Abort, "中止(&A)"},
    {QDialogButtonBox::Ignore, "無視(&I)"},
    {QDialogButtonBox::Close, "閉じる"},
    {QDialogButtonBox::Help, "ヘルプ"},
    {QDialogButtonBox::Apply, "適用(&A)"},
    {QDialogButtonBox::Save, "保存(&S)"},
    {QDialogButtonBox::Open, "開く(&O)"},
};

struct SourceText {
  const char* source;
  QDialogButtonBox::StandardButton button;
};

// The English source texts of the standard buttons in Qt's platform themes (the
// generic theme and the GNOME one, which adds access keys to some of them).
constexpr SourceText kSourceTexts[] = {
    {"OK", QDialogButtonBox::Ok},         {"&OK", QDialogButtonBox::Ok},
    {"Cancel", QDialogButtonBox::Cancel}, {"&Cancel", QDialogButtonBox::Cancel},
    {"&Yes", QDialogButtonBox::Yes},      {"&No", QDialogButtonBox::No},
    {"Retry", QDialogButtonBox::Retry},   {"Abort", QDialogButtonBox::Abort},
    {"Ignore", QDialogButtonBox::Ignore}, {"Close", QDialogButtonBox::Close},
    {"&Close", QDialogButtonBox::Close},  {"Help", QDialogButtonBox::Help},
    {"Apply", QDialogButtonBox::Apply},   {"Save", QDialogButtonBox::Save},
    {"&Save", QDialogButtonBox::Save},    {"Open", QDialogButtonBox::Open},
};

// Answers the standard button texts of Qt's themes with the Japanese Windows texts
// and leaves every other text to the translators behind it.
class StandardButtonTranslator : public QTranslator {
 public:
  using QTranslator::QTranslator;

  bool isEmpty() const override { return false; }

  QString translate(const char* context, const char* source_text,
                    const char* disambiguation, int n) const override {
    if (context == nullptr || source_text == nullptr) return {};
    if (std::strcmp(context, "QPlatformTheme") != 0 &&
        std::strcmp(context, "QGnomeTheme") != 0)
      return {};
    for (const SourceText& entry : kSourceTexts) {
      if (std::strcmp(entry.source, source_text) == 0)
        return JapaneseStandardButtonText(entry.button);
    }
    return {};
  }
};

JapaneseUiStatus StatusOf(const QCoreApplication& app) {
  JapaneseUiStatus status;
  status.qt_translations_loaded = app.property(kLoadedProperty).toBool();
  status.qt_translations_path = app.property(kPathProperty).toString();
  return status;
}

}  // namespace

QLocale UiLocale(const QLocale& system_locale) {
  if (system_locale.language() == QLocale::Japanese) return system_locale;
  return QLocale(QLocale::Japanese, QLocale::Japan);
}

JapaneseUiStatus InstallJapaneseUi(QCoreApplication& app, const QLocale& system_locale) {
  if (app.property(kInstalledProperty).toBool()) return StatusOf(app);

  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* qt_texts = new QTranslator(&app);
  JapaneseUiStatus status;
  status.qt_translations_path = folder;
  if (qt_texts->load(UiLocale(system_locale), "qtbase", "_", folder)) {
    app.installTranslator(qt_texts);
    status.qt_translations_loaded = true;
    status.qt_translations_path = qt_texts->filePath();
  } else {
    delete qt_texts;
  }
  // Installed last, so asked first.
  app.installTranslator(new StandardButtonTranslator(&app));

  app.setProperty(kInstalledProperty, true);
  app.setProperty(kLoadedProperty, status.qt_translations_loaded);
  app.setProperty(kPathProperty, status.qt_translations_path);
  return status;
}

QString JapaneseStandardButtonText(QDialogButtonBox::StandardButton button) {
  for (const ButtonText& entry : kButtonTexts) {
    if (entry.button == button) return QString::fromUtf8(entry.utf8_text);
  }
  return {};
}

}  // namespace orv::qt
