/*
 * Shows the server-connection failure and the computer chooser as Qt dialogs, and keeps a short
 * list of earlier chosen computers in the user's settings. Every decision comes from
 * ServerConnectErrorModel: each button asks the model for an outcome, and Apply shows the
 * outcome's error message and closes with its result when the outcome says so. The "yes" path runs
 * through the hooks: earlier choices, then the chooser, then the model, and it remembers the name
 * only once the model closes the dialog. The default hooks bind these steps to the local functions
 * here.
 */
#include "local/qt/connect_error_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QVBoxLayout>

#include "common/qt/qt_text.h"

namespace orv::local {
namespace {

// At most 10 names are kept; older ones fall off the end.
constexpr int kMaxEarlierChoices = 10;
const char kChoicesKey[] = "ServerConnection/EarlierServerComputers";

QSettings UserProfile() { return QSettings("Tarsel-Brouck", "OrvallineLocal"); }

// Names that FromQString cannot convert to CP932 are dropped rather than returned.
std::vector<std::string> LoadEarlierChoices() {
  std::vector<std::string> names;
  for (const QString& name : UserProfile().value(kChoicesKey).toStringList()) {
    if (std::optional<std::string> cp932_name = FromQString(name))
      names.push_back(*cp932_name);
  }
  return names;
}

void RememberChoice(const std::string& name) {
  QSettings profile = UserProfile();
  QStringList names = profile.value(kChoicesKey).toStringList();
  const QString chosen = ToQString(name);
  // Move-to-front with exact, case-sensitive matching: with ["B","A"] stored, choosing "A" gives
  // ["A","B"]; an eleventh name pushes out the oldest.
  names.removeAll(chosen);
  names.prepend(chosen);
  while (names.size() > kMaxEarlierChoices) names.removeLast();
  profile.setValue(kChoicesKey, names);
}

std::optional<std::string> ChooseComputer(const std::vector<std::string>& computers,
                                          QWidget* parent) {
  ComputerChooserDialog chooser(computers, parent);
  // Cancelling or closing the chooser gives nullopt.
  if (chooser.exec() != QDialog::Accepted) return std::nullopt;
  return chooser.ChosenComputer();
}

void ShowError(const std::string& title, const std::string& text, QWidget* parent) {
  QMessageBox::critical(parent, ToQString(title), ToQString(text));
}

}  // namespace

ConnectErrorDialogHooks DefaultConnectErrorDialogHooks() {
  // The order follows the fields of ConnectErrorDialogHooks: chooser, error box, earlier choices,
  // remember.
  return {ChooseComputer, ShowError, LoadEarlierChoices, RememberChoice};
}

ServerConnectErrorDialog::ServerConnectErrorDialog(ServerConnectErrorModel& model,
                                                   ConnectErrorDialogHooks hooks,
                                                   QWidget* parent)
    : QDialog(parent), model_(model), hooks_(std::move(hooks)) {
  setWindowTitle(ToQString(model_.Title()));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setModal(true);

  icon_ = new QLabel(this);
  icon_->setObjectName("icon");
  // controlId properties carry numeric IDs that the tests read back (icon 1000, message 1001).
  icon_->setProperty("controlId", 1000);
  const int icon_size =
      style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon_->setPixmap(style()
                       ->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this)
                       .pixmap(icon_size, icon_size));
  icon_->setAlignment(Qt::AlignTop);

  message_ = new QLabel(ToQString(model_.Message()), this);
  message_->setObjectName("message");
  message_->setProperty("controlId", 1001);
  question_ = new QLabel(ToQString(ServerConnectErrorModel::Question()), this);
  question_->setObjectName("question");

  yes_ = new QPushButton(ToQString(ServerConnectErrorModel::YesLabel()), this);
  yes_->setObjectName("yesButton");
  yes_->setProperty("controlId", kConnectErrorYesButtonId);
  no_ = new QPushButton(ToQString(ServerConnectErrorModel::NoLabel()), this);
  no_->setObjectName("noButton");
  no_->setProperty("controlId", kConnectErrorNoButtonId);
  reconnect_ =
      new QPushButton(ToQString(ServerConnectErrorModel::ReconnectLabel()), this);
  reconnect_->setObjectName("reconnectButton");
  reconnect_->setProperty("controlId", kConnectErrorReconnectButtonId);
  // Enter presses reconnect.
  reconnect_->setDefault(true);

  auto* texts = new QVBoxLayout;
  texts->addWidget(message_);
  texts->addSpacing(8);
  texts->addWidget(question_);
  auto* top = new QHBoxLayout;
  top->addWidget(icon_);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(yes_);
  buttons->addWidget(no_);
  buttons->addWidget(reconnect_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(buttons);

  // Each button only asks the model for an outcome; the dialog never decides the result itself.
  connect(reconnect_, &QPushButton::clicked, this, [this] { Apply(model_.Reconnect()); });
  connect(no_, &QPushButton::clicked, this, [this] { Apply(model_.No()); });
  connect(yes_, &QPushButton::clicked, this, [this] { OnYes(); });
}

// Escape and the window's close button both land here, so they give the model's "no" result
// instead of QDialog::Rejected.
void ServerConnectErrorDialog::reject() { Apply(model_.No()); }

void ServerConnectErrorDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Raised and activated on every show, so the modal failure gets focus.
  raise();
  activateWindow();
}

void ServerConnectErrorDialog::Apply(const ConnectErrorOutcome& outcome) {
  // The error is shown before any closing, with the dialog as its parent; an outcome may carry an
  // error and still keep the dialog open.
  if (!outcome.error_message.empty() && hooks_.show_error)
    hooks_.show_error(model_.Title(), outcome.error_message, this);
  // The outcome's result becomes the value exec() returns.
  if (outcome.close) done(static_cast<int>(outcome.result));
}

void ServerConnectErrorDialog::OnYes() {
  std::vector<std::string> earlier;
  // Every hook is optional: a missing chooser leaves chosen empty, and the model then receives the
  // same nullopt as for a cancel.
  if (hooks_.earlier_choices) earlier = hooks_.earlier_choices();
  std::optional<std::string> chosen;
  if (hooks_.choose_computer)
    chosen = hooks_.choose_computer(model_.ComputerCandidates(earlier), this);
  ConnectErrorOutcome outcome = model_.ComputerChosen(chosen);
  // Remembering only on a closing outcome keeps failed stores and cancelled choices out of the
  // list.
  if (outcome.close && chosen && hooks_.remember_choice) hooks_.remember_choice(*chosen);
  Apply(outcome);
}

ComputerChooserDialog::ComputerChooserDialog(const std::vector<std::string>& computers,
                                             QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(ToQString(ServerConnectErrorModel::ChooserCaption()));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  instruction_ =
      new QLabel(ToQString(ServerConnectErrorModel::ChooserInstruction()), this);
  instruction_->setObjectName("instruction");
  computers_ = new QComboBox(this);
  computers_->setObjectName("computerList");
  computers_->setEditable(true);
  // NoInsert keeps typed names out of the list; they are read through currentText.
  computers_->setInsertPolicy(QComboBox::NoInsert);
  for (const std::string& name : computers) computers_->addItem(ToQString(name));
  // No item is preselected, so the edit field starts empty.
  computers_->setCurrentIndex(-1);
  computers_->setMinimumWidth(260);
  auto* buttons =
      new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName("buttons");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(instruction_);
  layout->addWidget(computers_);
  layout->addWidget(buttons);
}

std::optional<std::string> ComputerChooserDialog::ChosenComputer() const {
  // Surrounding blanks are trimmed first, so "  " gives an empty name and " NEWSRV " gives
  // "NEWSRV".
  return FromQString(computers_->currentText().trimmed());
}

}  // namespace orv::local
