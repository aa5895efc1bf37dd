// The Japanese face of every program with a window: Qt's own translations and the
// texts of standard buttons as a Japanese Windows user knows them ("はい(Y)",
// "いいえ(N)", "OK", "キャンセル").
//
// Every text of the system is Japanese, so Qt's own texts (context menus, standard
// buttons, file dialogs) are Japanese too: they follow the system locale when it is
// Japanese and use Japanese otherwise, so that no window mixes two languages.
#ifndef ORVALLINE_COMMON_QT_JAPANESE_UI_H_
#define ORVALLINE_COMMON_QT_JAPANESE_UI_H_

#include <QDialogButtonBox>
#include <QLocale>
#include <QString>

class QCoreApplication;

namespace orv::qt {

// What InstallJapaneseUi found.
struct JapaneseUiStatus {
  // Qt's translation catalogue (qtbase_ja.qm) was found and installed.
  bool qt_translations_loaded = false;
  // The catalogue's path when loaded; the folder searched otherwise.
  QString qt_translations_path;
};

// The locale of Qt's own texts for a system locale: the system locale when it is
// Japanese, else Japanese (Japan).
QLocale UiLocale(const QLocale& system_locale);

// Installs, into `app`, Qt's translations for UiLocale(`system_locale`) from Qt's
// translation folder and, in front of them, the Japanese standard button texts (which
// hold even when Qt's catalogue is missing). The translators are children of `app`.
// Call on the application's thread once the application object exists; a second call
// on the same application does nothing and reports the first call's result.
JapaneseUiStatus InstallJapaneseUi(QCoreApplication& app,
                                   const QLocale& system_locale = QLocale::system());

// The text ("&" marks the access key) a standard button of the system shows, as a
// Japanese Windows shows it: "はい(&Y)", "いいえ(&N)", "OK", "キャンセル", ... The empty
// text for a button that has no fixed Japanese text here.
QString JapaneseStandardButtonText(QDialogButtonBox::StandardButton button);

}  // namespace orv::qt

#endif  // ORVALLINE_COMMON_QT_JAPANESE_UI_H_
