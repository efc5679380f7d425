// Window start-up to first paint: from the start of main to the first paint of the main
// window, on the platform the program runs on (QT_QPA_PLATFORM=offscreen here).
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>

#include "frontends/qt/form_select_code.h"
#include "frontends/qt/main_form.h"
#include "platform/posix/dl_library_loader.h"
#include "platform/program_folder.h"

namespace {

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QElapsedTimer& clock) : clock_(clock) {}
  // Nanoseconds on the caller's clock; -1 until a paint is seen, which also keeps later paints
  // from overwriting it.
  qint64 at = -1;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && at < 0) {
      at = clock_.nsecsElapsed();
      // Queued, not called: the filter runs before the form gets the event, so this paint can
      // still be delivered before the loop quits. The time taken is thus the paint's start.
      QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
    // The form must still receive the event.
    return false;
  }

 private:
  QElapsedTimer& clock_;
};

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer clock;
  clock.start();
  QApplication app(argc, argv);
  const qint64 appReady = clock.nsecsElapsed();
  zuno::QtDialogs dialogs;
  zuno::DlLibraryLoader loader;
  zuno::TMainForm form(dialogs, loader, zuno::ProgramFolder());
  form.FormCreate();
  zuno::TFormSelectCode picker(&form);
  const qint64 built = clock.nsecsElapsed();
  FirstPaint paint(clock);
  // Installed before show, or the first paint could pass unseen and exec would wait for a later
  // one.
  form.installEventFilter(&paint);
  form.show();
  QApplication::exec();
  std::printf("QApplication ready:   %6.1f ms\n", static_cast<double>(appReady) / 1e6);
  std::printf("window built:         %6.1f ms\n", static_cast<double>(built) / 1e6);
  std::printf("first paint:          %6.1f ms after the start of main\n",
              static_cast<double>(paint.at) / 1e6);
  return 0;
}
