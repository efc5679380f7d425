// Random clicks on whatever is enabled while sequences run: the program must not crash and
// must never interleave two sequences' commands on the adapter.
#include <QAbstractButton>
#include <QComboBox>
#include <random>
#include <sstream>

#include "window_fixture.h"

namespace zuno {
namespace {

class Monkey : public test::WindowTest {};

TEST_F(Monkey, RandomClicksWhileSequencesRun) {
  Open();
  ASSERT_EQ(emulator->Control("record clear"), "ok");
  ui().CbUpdate->setChecked(false);  // every update then runs in full, with its uploads
  dialogs.openFiles.assign(1000, std::string(ZUNO_SAMPLES_DIR) + "/update-newer.bin");
  std::mt19937 random(20261216);
  const QList<QAbstractButton*> buttons = form->findChildren<QAbstractButton*>();
  const QList<QComboBox*> boxes = form->findChildren<QComboBox*>();
  int events = 0;
  constexpr int kEvents = 1500;
  std::function<void()> poke = [&] {
    if (++events >= kEvents) return;
    // The next poke is due before this one runs its handler, so that clicks keep coming
    // while a sequence pumps inside it.
    After(static_cast<int>(random() % 12), poke);
    if (random() % 5 == 0) {
      QComboBox* box =
          boxes[static_cast<qsizetype>(random() % static_cast<uint32_t>(boxes.size()))];
      if (box->isEnabled() && box->count() > 0)
        box->setCurrentIndex(static_cast<int>(random() % static_cast<uint32_t>(box->count())));
      return;
    }
    QAbstractButton* b =
        buttons[static_cast<qsizetype>(random() % static_cast<uint32_t>(buttons.size()))];
    if (b->isEnabled()) b->click();
  };
  After(0, poke);
  ASSERT_TRUE(test::ProcessUntil(
      [&] { return events >= kEvents && form->job() == TMainForm::Job::kNone; }, 120000));

  const std::string record = emulator->Control("record");
  EXPECT_EQ(record.rfind("ok ", 0), 0u) << record.substr(0, 200);
  EXPECT_NE(record.find("alternation clean"), std::string::npos) << record.substr(0, 200);
  // Two sequences interleaving their uploads would break the block order, which the
  // adapter answers with an error status; a clean run has none.
  std::istringstream lines(record);
  std::string line;
  std::getline(lines, line);
  int responses = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string time, direction;
    uint64_t code = 0;
    fields >> time >> direction >> code;
    if (direction != "I") continue;
    ++responses;
    EXPECT_EQ(code, 0u) << line;
  }
  EXPECT_GT(responses, 20) << "the monkey got sequences to talk to the adapter";
}

}  // namespace
}  // namespace zuno
