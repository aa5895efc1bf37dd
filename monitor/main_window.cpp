/*
 * Implements the monitor's main window: a fixed-size dialog laid out in dialog units, with a
 * selector list and a stack of pages sharing one frame, of which only the page whose template id
 * matches the selected item is visible. FetchData pulls the monitor data from the utility library
 * into data_, after which every page is told to refresh. Refresh and remake requests arrive as
 * posted SelectorEvents, so they run later on the event loop. The window is also the pages'
 * MonitorShell, passing server calls to the library only in the matching mode and keeping the
 * local-mode registration flag. Initialize must run once before showing, and the destructor saves
 * the selector row only after that.
 */
#include "monitor/main_window.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QKeyEvent>
#include <QPushButton>
#include <QStyle>

#include "common/error_codes.h"
#include "common/qt/qt_text.h"
#include "common/settings.h"
#include "common/version.h"
#include "monitor/connection_actions.h"
#include "monitor/core/profile.h"
#include "monitor/core/server_actions.h"
#include "monitor/core/text.h"
#include "monitor/core/utl_library.h"
#include "monitor/message_box.h"
#include "monitor/page_table.h"
#include "monitor/selector_list_box.h"
#include "platform/process.h"

namespace orv::monitor {
namespace {

// Window size in dialog units; DialogUnits turns it into the fixed pixel size.
constexpr int kDialogWidthDu = 378;
constexpr int kDialogHeightDu = 263;

// Every mode other than kServer reads the local install key.
InstallKey KeyOf(MonitorMode mode) {
  return mode == MonitorMode::kServer ? InstallKey::kServer : InstallKey::kLocal;
}

// Restores the cursor however the scope ends.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

COrvallineMonitorDlg::COrvallineMonitorDlg(MonitorMode mode, CUtlLibrary* library,
                                           MonitorProfile* profile, QWidget* parent)
    : QDialog(parent), mode_(mode), library_(library), profile_(profile) {
  // A window of its own with its own task-bar button.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  selector_ = new CSelectorListBox(this);
  selector_->setObjectName("selector");
  page_frame_ = new QFrame(this);
  page_frame_->setObjectName("pageFrame");
  page_frame_->setFrameShape(QFrame::NoFrame);
  // Kept below its siblings so that the selector and buttons stay on top of the frame area.
  page_frame_->lower();
  refresh_button_ = new QPushButton(QString::fromUtf8("最新表示"), this);
  help_button_ = new QPushButton(QString::fromUtf8("ヘルプ"), this);
  close_button_ = new QPushButton(QString::fromUtf8("閉じる"), this);
  // No button is a default button, so Enter never clicks one.
  for (QPushButton* button : {refresh_button_, help_button_, close_button_}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  selector_->setGeometry(DialogUnits(4, 4, 84, 236));
  page_frame_->setGeometry(DialogUnits(92, 4, 280, 236));
  refresh_button_->setGeometry(DialogUnits(4, 244, 44, 14));
  help_button_->setGeometry(DialogUnits(280, 244, 44, 14));
  close_button_->setGeometry(DialogUnits(328, 244, 44, 14));
  setFixedSize(DialogUnits(0, 0, kDialogWidthDu, kDialogHeightDu).size());

  connect(refresh_button_, &QPushButton::clicked, this, [this] { RefreshAll(); });
  connect(help_button_, &QPushButton::clicked, this, [this] { OpenHelp(); });
  connect(close_button_, &QPushButton::clicked, this, [this] { reject(); });
  // Each change of the current row by the user shows the matching page at once.
  connect(selector_, &QListWidget::currentRowChanged, this,
          [this] { ShowSelectedPage(); });
}

COrvallineMonitorDlg::~COrvallineMonitorDlg() {
  // Pages go first, in reverse order of creation, while the shell they use is still
  // whole (the versions page saves its column settings as it goes).
  for (auto page = pages_.rbegin(); page != pages_.rend(); ++page) delete *page;
  pages_.clear();
  // Before Initialize the selector row is not a restored one, so nothing is written.
  if (!initialized_) return;
  profile_->WriteInt(kMainWindowSection,
                     IsServerMode() ? kServerListIndexValue : kLocalListIndexValue,
                     selector_->currentRow());
  profile_->Sync();
}

// Converts dialog units to pixels with the font's base units. Example: if the 52 letters measure
// 364 pixels, 364 / 26 = 14 and (14 + 1) / 2 = 7, so base_x is 7; with a line height of 16, the
// 378 x 263 window becomes 378 * 7 / 4 = 661 by 263 * 16 / 8 = 526 pixels. Integer division
// truncates at each step.
QRect COrvallineMonitorDlg::DialogUnits(int x, int y, int width, int height) const {
  // Dialog base units of the window's font, as the dialog manager takes them: the
  // average width of the Latin letters and the line height.
  const QFontMetrics metrics(font());
  const QString letters =
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const int base_x = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
  const int base_y = metrics.height();
  auto px_x = [&](int du) { return du * base_x / 4; };
  auto px_y = [&](int du) { return du * base_y / 8; };
  return QRect(px_x(x), px_y(y), px_x(width), px_y(height));
}

QString COrvallineMonitorDlg::TitleText() const {
  const InstallKey key = KeyOf(mode_);
  // A missing or unreadable version becomes zero and is shown in dotted notation with four parts.
  const std::string version =
      FormatVersion(ParseVersionOrZero(VersionText(key)), kNotationDotted, 4);
  // "%s（サーバー） - Ver.%s" / "%s（クライアント） - Ver.%s"
  const char* mode_text =
      IsServerMode() ? "（サーバー） - Ver." : "（クライアント） - Ver.";
  return ToQString(MonitorNameOrDefault(key)) + QString::fromUtf8(mode_text) +
         ToQString(version);
}

void COrvallineMonitorDlg::Initialize() {
  QStyle* style = this->style();
  setWindowIcon(style->standardIcon(QStyle::SP_ComputerIcon));
  status_icons_ = {style->standardIcon(QStyle::SP_MessageBoxInformation),
                   style->standardIcon(QStyle::SP_MessageBoxWarning),
                   style->standardIcon(QStyle::SP_MessageBoxCritical)};
  setWindowTitle(TitleText());
  // Read before any page exists; the key depends on the mode, so each mode keeps its own selector
  // position.
  saved_selector_index_ =
      profile_->GetInt(kMainWindowSection,
                       IsServerMode() ? kServerListIndexValue : kLocalListIndexValue, 0);
  {
    // The wait cursor covers only the first fetch and is restored as the block ends.
    WaitCursor wait;
    FetchData();
  }
  const QRect frame = page_frame_->geometry();
  for (const PageEntry& entry : MonitorPageTable()) {
    // Skips pages that the table does not offer in the current mode.
    if (!(IsServerMode() ? entry.in_server_mode : entry.in_local_mode)) continue;
    CBasePage* page = entry.create(this, this);
    // All pages take the same rectangle; ShowSelectedPage hides every page but one.
    page->setGeometry(frame);
    page->show();
    pages_.push_back(page);
  }
  FillSelector();
  const int index = RestoredSelectorIndex(saved_selector_index_, selector_->count());
  selector_->setCurrentRow(index);
  // Called explicitly because setCurrentRow emits no change signal when the row is already
  // current.
  ShowSelectedPage();
  // Set last, so the destructor saves the selector row only after a complete initialisation.
  initialized_ = true;
}

void COrvallineMonitorDlg::FillSelector() {
  // Signals are blocked so that clearing and refilling do not trigger ShowSelectedPage for passing
  // rows.
  QSignalBlocker block(selector_);
  selector_->clear();
  for (const SelectorEntry& entry : SelectorEntries(mode_)) {
    auto* item = new QListWidgetItem(ToQString(entry.text), selector_);
    // The template id stored with each item links it to the page with the same TemplateId.
    item->setData(Qt::UserRole, entry.template_id);
  }
}

void COrvallineMonitorDlg::ShowSelectedPage() {
  QListWidgetItem* item = selector_->currentItem();
  // Without a current item the id 0 is used, so only a page with id 0 could stay visible.
  const int template_id = item != nullptr ? item->data(Qt::UserRole).toInt() : 0;
  for (CBasePage* page : pages_) page->setVisible(page->TemplateId() == template_id);
}

CBasePage* COrvallineMonitorDlg::Page(int template_id) const {
  for (CBasePage* page : pages_) {
    if (page->TemplateId() == template_id) return page;
  }
  return nullptr;
}

CBasePage* COrvallineMonitorDlg::CurrentPage() const {
  for (CBasePage* page : pages_) {
    // Visibility is checked relative to this window, so the answer holds before the window itself
    // is shown. The const_cast is needed because isVisibleTo takes a non-const pointer.
    if (page->isVisibleTo(const_cast<COrvallineMonitorDlg*>(this))) return page;
  }
  return nullptr;
}

void COrvallineMonitorDlg::FetchData() {
  FetchOutcome outcome = FetchMonitorData(*library_, IsServerMode(), &data_);
  // Only a sync failure message is reported here; the rest of the outcome is not examined.
  if (outcome.sync_failure_message) {
    ShowMessage(this,
                FormatText(Sjis("サーバとの同期に失敗しました。\n\n%s"),
                           *outcome.sync_failure_message),
                platform::PromptIcon::kError);
  }
}

void COrvallineMonitorDlg::RefreshPages() {
  for (CBasePage* page : pages_) page->RefreshPage();
}

void COrvallineMonitorDlg::RefreshAll() {
  WaitCursor wait;
  FetchData();
  RefreshPages();
}

void COrvallineMonitorDlg::HandleSelectorEvent(const SelectorEvent& event) {
  WaitCursor wait;
  // Taken before the fetch and the possible refill, which may change the current row.
  const int remembered = selector_->currentRow();
  FetchData();
  // A remake rebuilds the selector entries; a plain refresh keeps them.
  if (event.type() == SelectorEvent::RemakeType()) FillSelector();
  RefreshPages();
  const int index = SelectorIndexAfterRefresh(
      event.selector_index(), remembered, selector_->currentRow(), selector_->count());
  if (index != selector_->currentRow()) {
    // Signals are blocked so that the page is switched once, by the explicit call below.
    QSignalBlocker block(selector_);
    selector_->setCurrentRow(index);
  }
  ShowSelectedPage();
}

bool COrvallineMonitorDlg::event(QEvent* event) {
  if (event->type() == SelectorEvent::RefreshType() ||
      event->type() == SelectorEvent::RemakeType()) {
    // Both custom types are consumed here and are not passed to QDialog.
    HandleSelectorEvent(static_cast<const SelectorEvent&>(*event));
    return true;
  }
  return QDialog::event(event);
}

void COrvallineMonitorDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_F5:
      RefreshAll();
      return;
    case Qt::Key_F1:
      OpenHelp();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return;  // the window has no OK command
    default:
      // QDialog's handling of Esc calls reject, which closes the window.
      QDialog::keyPressEvent(event);  // Esc closes
  }
}

void COrvallineMonitorDlg::OpenHelp() {
  const std::string manual = InstallDir(KeyOf(mode_)) + "share/doc/Reference.pdf";
  // Opened with the desktop's viewer; a failure shows nothing.
  platform::StartProgram(manual);
}

QIcon COrvallineMonitorDlg::StatusIcon(StatusIconIndex index) const {
  const size_t at = static_cast<size_t>(index);
  // An out-of-range index, or any index before Initialize fills the list, gives a null icon.
  return at < status_icons_.size() ? status_icons_[at] : QIcon();
}

void COrvallineMonitorDlg::PostRefresh(int selector_index) {
  // Qt takes ownership of the posted event; it reaches event() later, on the event loop, not
  // inside this call.
  QCoreApplication::postEvent(
      this, new SelectorEvent(SelectorEvent::RefreshType(), selector_index));
}

void COrvallineMonitorDlg::PostRemake(int selector_index) {
  QCoreApplication::postEvent(
      this, new SelectorEvent(SelectorEvent::RemakeType(), selector_index));
}

std::string COrvallineMonitorDlg::LastErrorMessage() const {
  return library_->LastErrorMessage();
}

uint32_t COrvallineMonitorDlg::GetServerInformation(ServerInformation* info) const {
  return IsServerMode() ? library_->ZUNQ_ServerGetInformation(info)
                        : library_->ZUNQ_LocalGetServerInformation(info);
}

uint32_t COrvallineMonitorDlg::AppendUpdate(const std::string& path, bool overwrite) {
  // In local mode the library is not called at all.
  if (!IsServerMode()) return kErrBadEnvironment;
  return library_->ZUNQ_ServerAppendUpdate(path.c_str(), overwrite ? 1 : 0);
}

uint32_t COrvallineMonitorDlg::RemoveUpdate(const std::string& apsys_name,
                                            const std::string& file_name) {
  if (!IsServerMode()) return kErrBadEnvironment;
  return library_->ZUNQ_ServerRemoveUpdate(apsys_name.c_str(), file_name.c_str());
}

bool COrvallineMonitorDlg::RegisterAsApplication() {
  // registered_ is set only in local mode, so in server mode this always answers false.
  if (registered_ || IsServerMode()) return registered_;
  const std::string name = MonitorNameOrDefault(InstallKey::kLocal);
  if (library_->ZUNQ_LocalStartAp(name.c_str()) == 0) {
    registered_ = true;
    return true;
  }
  const std::string message = library_->LastErrorMessage();
  // A failure without a library message stays silent but still answers false.
  if (!message.empty()) {
    ShowMessage(
        this,
        FormatText(Sjis("Orvalline管理ツールの開始に失敗しました。\n\n%s"), message),
        platform::PromptIcon::kError);
  }
  return false;
}

void COrvallineMonitorDlg::UnregisterAsApplication() {
  if (!registered_) return;
  // The result of ZUNQ_LocalEndAp is ignored; the flag is cleared either way.
  library_->ZUNQ_LocalEndAp();
  registered_ = false;
}

void COrvallineMonitorDlg::OpenConnectionSettings(QWidget* owner) {
  // In local mode this does nothing.
  if (IsServerMode()) RunConnectionSettings(*this, owner);
}

uint32_t COrvallineMonitorDlg::ChangeServer(const std::string& name) {
  uint32_t code = ChangeServerTo(*library_, name);
  // Registration follows a successful change; the change counts either way.
  if (code == 0) RegisterAsApplication();
  return code;
}

std::string COrvallineMonitorDlg::SelectServerByBrowsing(QWidget* owner) {
  // In server mode no dialog runs and the answer is an empty name.
  return IsServerMode() ? std::string() : RunServerSelection(*this, owner);
}

}  // namespace orv::monitor
