/*
 * Draws the page selector's rows itself. A delegate makes every row ItemHeight tall and paints the
 * background, the selection and the focus frame from the list's palette. The selection colours
 * depend on whether the list itself has keyboard focus, so the list repaints its viewport on each
 * focus change.
 */
#include "monitor/selector_list_box.h"

#include <QPainter>
#include <QStyledItemDelegate>

namespace orv::monitor {
namespace {

class SelectorItemDelegate : public QStyledItemDelegate {
 public:
  explicit SelectorItemDelegate(CSelectorListBox* list)
      : QStyledItemDelegate(list), list_(list) {}

  // Keeps the base width but replaces the height, so every row is ItemHeight tall whatever the
  // text or font of the item.
  QSize sizeHint(const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(list_->ItemHeight());
    return size;
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const QPalette& palette = list_->palette();
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    // Focus is read from the list rather than from option.state, so a selected row switches
    // between highlight and button colours as the whole list gains or loses focus.
    const bool focused = list_->hasFocus();
    painter->save();
    painter->fillRect(option.rect, palette.color(QPalette::Base));
    QColor text_colour = palette.color(QPalette::Text);
    if (selected && focused) {
      painter->fillRect(option.rect, palette.color(QPalette::Highlight));
      text_colour = palette.color(QPalette::HighlightedText);
    } else if (selected) {
      painter->fillRect(option.rect, palette.color(QPalette::Button));
      text_colour = palette.color(QPalette::ButtonText);
    }
    // Example: a 100×20 row at (0,0) gives a text rectangle from x 3 to 98 and y 1 to 18.
    QRect text_rect = option.rect.adjusted(1 + 2, 1, -1, -1);
    painter->setPen(text_colour);
    painter->setFont(option.font);
    painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      index.data(Qt::DisplayRole).toString());
    if (selected && focused) {
      QPen pen(palette.color(QPalette::HighlightedText));
      pen.setStyle(Qt::DotLine);
      painter->setPen(pen);
      // For a 100×20 row the dotted frame starts at (1,1) and measures 97×17.
      painter->drawRect(option.rect.adjusted(1, 1, -2, -2));
    }
    painter->restore();
  }

 private:
  CSelectorListBox* list_;
};

}  // namespace

CSelectorListBox::CSelectorListBox(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setUniformItemSizes(true);
  setItemDelegate(new SelectorItemDelegate(this));
}

// Example: a line height of 16 gives 20, times 1.2 is 24.0, so 24; a line height of 17 gives 21,
// then 25.2, truncated to 25.
int CSelectorListBox::ItemHeight() const {
  // The default height of a text item: the font's line height plus the list's
  // item margins, as the default drawing would make it.
  const int default_height = fontMetrics().height() + 4;
  return static_cast<int>(default_height * 1.2);
}

void CSelectorListBox::focusInEvent(QFocusEvent* event) {
  QListWidget::focusInEvent(event);
  // The delegate reads focus only at paint time, so without this repaint a selected row would keep
  // the colours of the previous focus state.
  viewport()->update();
}

void CSelectorListBox::focusOutEvent(QFocusEvent* event) {
  QListWidget::focusOutEvent(event);
  viewport()->update();
}

}  // namespace orv::monitor
