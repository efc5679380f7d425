// The program's QApplication: a failure that escapes an event handler is shown in a box
// and the program goes on, instead of leaving through the event loop.
#pragma once

#include <QApplication>

namespace zuno {

class Application final : public QApplication {
 public:
  Application(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
};

// The box a failure is shown in: "Внутренняя ошибка: " and what failed.
void ShowFailure(QWidget* owner, const QString& what);

}  // namespace zuno
