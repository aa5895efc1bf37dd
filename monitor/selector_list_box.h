// CSelectorListBox: the page selector of the main window, an owner-drawn list.
//
// Items are 1.2 times the default height (truncated). Each item is filled with the
// list's background colour; a selected item is filled with the highlight colour and
// drawn in the highlight-text colour with a focus rectangle inset by 1 pixel while the
// list has the keyboard focus, and filled with the button-face colour and drawn in the
// button-text colour when it has not. Text: one line, vertically centred, inside the
// item inset by 1 pixel and 2 more on the left. Item data (Qt::UserRole): template id.
//
// Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_SELECTOR_LIST_BOX_H_
#define ORVALLINE_MONITOR_SELECTOR_LIST_BOX_H_

#include <QListWidget>

namespace orv::monitor {

class CSelectorListBox : public QListWidget {
  Q_OBJECT

 public:
  explicit CSelectorListBox(QWidget* parent = nullptr);

  // The item height the drawing uses.
  int ItemHeight() const;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_SELECTOR_LIST_BOX_H_
