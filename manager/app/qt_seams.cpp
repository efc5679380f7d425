/*
 * Carries log lines, progress, waits and questions over to Qt widgets and the Qt event loop. The
 * log text is kept in the memo's document, and both ways of adding to it scroll to the bottom
 * afterwards. Waits and modal dialogs run the event loop, so other handlers may run before such a
 * call returns; Sleep instead blocks its thread.
 */
#include "manager/app/qt_seams.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QTimer>

namespace zuno {

bool MemoLogLines::Empty() const { return memo_->document()->isEmpty(); }

void MemoLogLines::AddLine(std::string_view text) {
  // An empty document already holds one empty block, so inserting another would leave a blank line
  // on top.
  if (Empty()) {
    memo_->setPlainText(ToQt(text));
  } else {
    // A separate cursor is used because inserting through the widget's own would replace whatever
    // the user has selected.
    QTextCursor cursor(memo_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    cursor.insertText(ToQt(text));
  }
  memo_->verticalScrollBar()->setValue(memo_->verticalScrollBar()->maximum());
}

void MemoLogLines::ExtendLastLine(std::string_view text) {
  QTextCursor cursor(memo_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(ToQt(text));
  memo_->verticalScrollBar()->setValue(memo_->verticalScrollBar()->maximum());
}

void MemoLogLines::Clear() { memo_->clear(); }

void QtProgressBar::SetMaximum(uint32_t maximum) {
  // QProgressBar counts in int, so a maximum of 3000000000 is cut to 2147483647 instead of turning
  // negative.
  const int m = static_cast<int>(std::min<uint32_t>(maximum, INT32_MAX));
  for (QProgressBar* bar : bars_) {
    if (bar == nullptr) continue;
    bar->setMinimum(0);
    bar->setMaximum(m);
  }
}

void QtProgressBar::SetPosition(uint32_t position) {
  // The position is kept as given, while each bar gets it cut to its own maximum: 120 on a bar of
  // 100 shows 100. Without the cut, QProgressBar would ignore the value and stay where it was.
  position_ = position;
  for (QProgressBar* bar : bars_) {
    if (bar != nullptr) bar->setValue(static_cast<int>(std::min<uint32_t>(position, static_cast<uint32_t>(bar->maximum()))));
  }
}

void QtPump::Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtPump::WaitForEvents(uint32_t maxMs) {
  // A nested loop that handles events as they come and ends after maxMs: no busy wait.
  QEventLoop loop;
  // Must be armed before exec, which blocks until the loop is told to quit.
  QTimer::singleShot(static_cast<int>(maxMs), &loop, &QEventLoop::quit);
  loop.exec();
}

void QtClock::Sleep(uint32_t ms) { QThread::msleep(ms); }

void QtDialogs::Message(std::string_view text) {
  QMessageBox::information(owner_, QApplication::applicationDisplayName(), ToQt(text));
}

bool QtDialogs::AskOkCancel(std::string_view text, std::string_view caption) {
  // A box with no owner window, as the question asks.
  return QMessageBox::question(nullptr, ToQt(caption), ToQt(text), QMessageBox::Ok | QMessageBox::Cancel) ==
         QMessageBox::Ok;
}

std::optional<std::string> QtDialogs::OpenFile() {
  const QString name = QFileDialog::getOpenFileName(owner_);
  if (name.isEmpty()) return std::nullopt;
  return name.toStdString();
}

std::optional<std::string> QtDialogs::SaveFile() {
  const QString name = QFileDialog::getSaveFileName(owner_);
  if (name.isEmpty()) return std::nullopt;
  return name.toStdString();
}

std::string QtDialogs::InputBox(std::string_view caption, std::string_view prompt, std::string_view initial) {
  bool ok = false;
  const QString text = QInputDialog::getText(owner_, ToQt(caption), ToQt(prompt), QLineEdit::Normal, ToQt(initial), &ok);
  // Cancel and an accepted empty entry both come back as the empty string.
  return ok ? text.toStdString() : std::string();
}

}  // namespace zuno
