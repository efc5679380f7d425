// The program's QApplication: a failure that escapes an event handler is shown in a box
// and the program goes on, instead of leaving through the event loop.
#pragma once

#include <QApplication>
#include <QTranslator>

#include "manager/form/form_layout.h"
#include "manager/form/form_view.h"

namespace zuno {

// The main window's caption, and the caption of the program's own message boxes.
inline constexpr const char* kProgramTitle = form::kProgramTitle.data();

// Names the program as its desktop entry does, gives it its icon (built in) and Qt's own
// dialogs their Russian texts. No display name: the platform would append it to every
// secondary window's caption.
class Application final : public QApplication {
 public:
  Application(int& argc, char** argv);
  ~Application() override;
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  QTranslator qtbase_;
};

// The box a failure is shown in: "Внутренняя ошибка: " and what failed.
void ShowFailure(QWidget* owner, const QString& what);

}  // namespace zuno
