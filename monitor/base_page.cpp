/*
 * Registers the two custom event types that pages post through the shell, constructs the page
 * base, and turns an unmodified F5 into a refresh that keeps the current selection.
 */
#include "monitor/base_page.h"

#include <QKeyEvent>

namespace orv::monitor {

QEvent::Type SelectorEvent::RefreshType() {
  // A function-local static, so the type is registered on the first call only and every later call
  // returns the same id.
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type SelectorEvent::RemakeType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

CBasePage::CBasePage(int template_id, MonitorShell* shell, QWidget* parent)
    : QWidget(parent), template_id_(template_id), shell_(shell) {}

void CBasePage::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F5 && event->modifiers() == Qt::NoModifier) {
    shell_->PostRefresh(-1);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace orv::monitor
