// The window's longest pause in handling events while each adapter job runs: a connect, an
// update with a 1 MiB firmware, a settings read, a settings save and a 10 s learn, against
// the emulator it starts (offscreen). A 1 ms timer ticks on the window's thread; the gap is
// the longest time between two ticks during the job. Prints figures; asserts nothing.
//   bench_window_gaps [--load N]   N busy processes beside it for the whole run (a busy machine)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontends/qt/application.h"
#include "frontends/qt/form_select_code.h"
#include "frontends/qt/main_form.h"
#include "platform/posix/dl_library_loader.h"
#include "platform/program_folder.h"
#include "testkit/emulator_process.h"
#include "testkit/scripted_dialogs.h"
#include "testkit/temp_dir.h"
#include "testkit/update_image.h"
#include "ui_main_form.h"

namespace {

// The longest time between two ticks of a 1 ms timer while it runs.
class GapMeter {
 public:
  GapMeter() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0) longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
    timer_.setTimerType(Qt::PreciseTimer);
  }
  void Start() {
    longest_ = 0;
    last_ = -1;
    clock_.start();
    timer_.start(1);
  }
  double StopMs() {
    timer_.stop();
    // The time from the last tick to the end counts too.
    if (last_ >= 0) longest_ = std::max(longest_, clock_.nsecsElapsed() - last_);
    return static_cast<double>(longest_) / 1e6;
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 longest_ = 0;
};

// Processes that only spin, as a build or a virtual machine beside the program would; they
// end with the bench, whichever way it ends.
class Load {
 public:
  explicit Load(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::vector<pid_t> children_;
};

int LoadAsked(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--load") return std::atoi(argv[i + 1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int load = LoadAsked(argc, argv);
  Load spinners(load);
  if (load > 0) std::printf("under a load of %d busy processes\n", load);
  zuno::test::TempDir dir;
  const std::string socket = dir.File("emulator.sock");
  ::setenv("ZUNO_EMULATOR", socket.c_str(), 1);
  zuno::Application app(argc, argv);
  zuno::test::EmulatorProcess emulator({"--wire-model"}, socket);
  if (!emulator.Start()) {
    std::fprintf(stderr, "bench_window_gaps: the emulator did not start\n");
    return 1;
  }
  zuno::test::ScriptedDialogs dialogs;
  zuno::DlLibraryLoader loader;
  zuno::TMainForm form(dialogs, loader, zuno::ProgramFolder());
  form.FormCreate();
  zuno::TFormSelectCode picker(&form);
  form.SetPicker(&picker);
  form.show();
  QApplication::processEvents();
  const std::string image = zuno::test::WriteUpdateImageWith1MibFirmware(dir);

  GapMeter meter;
  // A handler returns at once; the job ends later, on the window's thread.
  const auto measure = [&](const char* job, const std::function<void()>& start) {
    meter.Start();
    start();
    while (form.job() != zuno::form::Job::kNone)
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double gap = meter.StopMs();
    const QStringList lines = form.ui()->Memo->toPlainText().split('\n');
    std::printf("longest gap during %s: %.1f ms   (log ends: %s)\n", job, gap,
                lines.isEmpty() ? "" : lines.back().toStdString().c_str());
    std::fflush(stdout);
  };
  measure("connect", [&] { form.model().BtConnect1Click(); });
  measure("settings read", [&] { form.model().BtReadSettings1Click(); });
  measure("settings save", [&] { form.model().BtSaveSettings1Click(); });
  emulator.Control("remote delay 10000");
  dialogs.typed.push_back(std::string("Громче"));
  measure("learn (10 s)", [&] { form.model().BtScanClick(); });
  form.ui()->EdFile->setText(QString::fromStdString(image));
  form.ui()->CbUpdate->setChecked(false);
  measure("update (1 MiB firmware)", [&] { form.model().BtUpdateClick(); });
  return 0;
}
