/*
 * Wraps Qt's event dispatch in a catch, so a handler's exception ends in a modal box and a false
 * return, Qt's value for an unhandled event, instead of unwinding through the loop.
 */
#include "manager/window/application.h"

#include <QMessageBox>
#include <exception>

namespace zuno {

void ShowFailure(QWidget* owner, const QString& what) {
  QMessageBox::critical(owner, QApplication::applicationDisplayName(),
                        QString::fromUtf8("Внутренняя ошибка: ") + what);
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowFailure(nullptr, QString::fromUtf8(e.what()));
  } catch (...) {
    ShowFailure(nullptr, QString());
  }
  return false;
}

}  // namespace zuno
