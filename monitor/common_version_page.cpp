/*
 * Builds the versions page, a status icon and text above a sortable table of workstations and
 * systems. It keeps the table's column widths and sort in the profile through a small adapter onto
 * the shell's MonitorProfile. Construction loads the saved settings, builds columns and rows, and
 * sets the status. Every refresh saves the current settings first, then rebuilds columns and rows
 * and restores the scroll position, and the destructor saves once more. Widths are applied again
 * on the first show, when the table has its real width.
 */
#include "monitor/common_version_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "common/qt/qt_text.h"
#include "monitor/core/command_line.h"
#include "monitor/core/profile.h"
#include "monitor/core/text.h"
#include "monitor/core/uniformity.h"

namespace orv::monitor {
namespace {

// The page's profile section through the shell's profile.
class VersionPageProfile : public ProfileAccess {
 public:
  // Maps the ProfileAccess calls onto one fixed section of MonitorProfile, turning each key into a
  // QString name.
  explicit VersionPageProfile(MonitorProfile& profile) : profile_(profile) {}

  int ReadInt(std::string_view key, int default_value) override {
    return profile_.GetInt(kSection, Name(key), default_value);
  }
  void WriteInt(std::string_view key, int value) override {
    profile_.WriteInt(kSection, Name(key), value);
  }
  std::string ReadString(std::string_view key) override {
    // A stored string that cannot be converted back reads as empty.
    return FromQString(profile_.GetString(kSection, Name(key))).value_or(std::string());
  }
  void WriteString(std::string_view key, std::string_view value) override {
    profile_.WriteString(kSection, Name(key), ToQString(value));
  }
  double ReadDouble(std::string_view key) override {
    return profile_.GetBinaryDouble(kSection, Name(key));
  }
  void WriteDouble(std::string_view key, double value) override {
    profile_.WriteBinaryDouble(kSection, Name(key), value);
  }

 private:
  static QString Name(std::string_view key) {
    return QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size()));
  }
  const QString kSection = QString::fromLatin1(ColumnSettings::kSection);
  MonitorProfile& profile_;
};

}  // namespace

CCommonVersionPage::CCommonVersionPage(MonitorShell* shell, QWidget* parent)
    : CBasePage(kVersionPageId, shell, parent),
      status_icon_(new QLabel),
      status_text_(new QLabel),
      table_(new CSortListCtrl) {
  status_icon_->setObjectName("statusIcon");
  status_icon_->setFixedSize(16, 16);
  status_text_->setObjectName("statusText");
  table_->setObjectName("versionTable");

  auto* status = new QHBoxLayout;
  status->addWidget(status_icon_);
  status->addWidget(status_text_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(status);
  layout->addWidget(table_, 1);

  // Settings come first, because the sort state and widths they restore are used by the column and
  // row builds that follow.
  LoadColumnSettings();
  BuildColumns();
  BuildRows(std::nullopt);
  SetStatus();
}

CCommonVersionPage::~CCommonVersionPage() { SaveColumnSettings(); }

void CCommonVersionPage::RefreshPage() {
  // Saved before the rebuild, while the widths still belong to the titles currently shown.
  SaveColumnSettings();
  // Captured before the rows change, so BuildRows can bring the same top row back.
  const int top_index = table_->TopIndex();
  BuildColumns();
  BuildRows(top_index);
  SetStatus();
}

void CCommonVersionPage::LoadColumnSettings() {
  VersionPageProfile profile(shell()->Profile());
  column_settings_.Load(profile);
  table_->sort_state().Restore(column_settings_.loaded_sort_column(),
                               column_settings_.loaded_last_mask());
}

void CCommonVersionPage::SaveColumnSettings() {
  const VersionTable& shown = table_->model()->table();
  std::vector<int> widths;
  widths.reserve(shown.columns.size());
  for (size_t i = 0; i < shown.columns.size(); ++i) {
    widths.push_back(table_->columnWidth(static_cast<int>(i)));
  }
  VersionPageProfile profile(shell()->Profile());
  column_settings_.Save(profile, shown.columns, widths, table_->width(),
                        table_->sort_state().sort_column(),
                        table_->sort_state().last_mask());
}

void CCommonVersionPage::BuildColumns() {
  const std::vector<std::string> titles = VersionColumns(shell()->Data());
  // Updates are off while the columns and widths change, so the table is painted once afterwards.
  table_->setUpdatesEnabled(false);
  table_->model()->SetColumns(titles);
  ApplyColumnWidths();
  table_->setUpdatesEnabled(true);
}

void CCommonVersionPage::ApplyColumnWidths() {
  const std::vector<std::string>& titles = table_->model()->table().columns;
  const int table_width = table_->width();
  for (size_t i = 0; i < titles.size(); ++i) {
    // A saved ratio for this title gives the width; without one, column 0 falls back to
    // kComputerColumnWidth and every other column to kSystemColumnWidth.
    table_->setColumnWidth(
        static_cast<int>(i),
        column_settings_.WidthFor(titles[i], table_width)
            .value_or(i == 0 ? kComputerColumnWidth : kSystemColumnWidth));
  }
}

void CCommonVersionPage::showEvent(QShowEvent* event) {
  CBasePage::showEvent(event);
  // Built before the page had its place: the ratios are percents of the real width.
  if (!shown_once_) {
    shown_once_ = true;
    ApplyColumnWidths();
  }
}

void CCommonVersionPage::BuildRows(std::optional<int> top_index) {
  table_->setUpdatesEnabled(false);
  table_->model()->SetRows(
      VersionRows(shell()->Data(), table_->model()->table().columns));
  // The new rows are put back in the last sort's order and direction.
  table_->RepeatSort();
  // With 100 rows, 20 per page and a saved top of 95, the top becomes 80 so that the last page is
  // full.
  if (auto top = TopRowAfterRefresh(top_index, table_->model()->rowCount(),
                                    table_->RowsPerPage())) {
    table_->ScrollToRow(*top);
  }
  table_->setUpdatesEnabled(true);
}

void CCommonVersionPage::SetStatus() {
  const UniformityResult result = FindVersionDifference(shell()->Data());
  // Only a version difference shows the error icon; every other result, including no clients,
  // shows the information icon.
  const StatusIconIndex icon = result.kind == UniformityResult::Kind::kDiffers
                                   ? kStatusIconError
                                   : kStatusIconInformation;
  status_icon_->setPixmap(shell()->StatusIcon(icon).pixmap(16, 16));
  status_text_->setText(ToQString(UniformityText(result)));
}

}  // namespace orv::monitor
