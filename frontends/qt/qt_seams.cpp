/*
 * Carries the core's log, progress, waiting and questions to Qt widgets and dialogs. The log keeps
 * no copy of its own: the text box holds its lines, and each addition scrolls the box to the end.
 * The dialogs are modal, so a call returns only when the user has answered, and a file dialog that
 * is cancelled comes back as no value.
 */
#include "frontends/qt/qt_seams.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <algorithm>

#include "frontends/qt/application.h"

namespace zuno {

bool MemoLogLines::Empty() const {
  return memo_->document()->isEmpty();
}

void MemoLogLines::AddLine(std::string_view text) {
  // An empty document already has one empty line, and insertBlock would leave it above the first
  // entry, so the first text replaces it.
  if (Empty()) {
    memo_->setPlainText(ToQt(text));
  } else {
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

void MemoLogLines::Clear() {
  memo_->clear();
}

void QtProgressBar::SetMaximum(uint32_t maximum) {
  const int m = static_cast<int>(std::min<uint32_t>(maximum, INT32_MAX));
  for (QProgressBar* bar : bars_) {
    if (bar == nullptr) continue;
    bar->setMinimum(0);
    bar->setMaximum(m);
  }
}

void QtProgressBar::SetPosition(uint32_t position) {
  // Kept uncut while the bar gets at most its maximum: with a maximum of 100, a position of 120
  // shows 100 and Position() still gives 120.
  position_ = position;
  for (QProgressBar* bar : bars_) {
    if (bar != nullptr)
      bar->setValue(
          static_cast<int>(std::min<uint32_t>(position, static_cast<uint32_t>(bar->maximum()))));
  }
}

void QtClock::Sleep(uint32_t ms) {
  QThread::msleep(ms);
}

void QtDialogs::Message(std::string_view text) {
  QMessageBox::information(owner_, QString::fromUtf8(kProgramTitle), ToQt(text));
}

void QtDialogs::ErrorMessage(std::string_view text, std::string_view detail) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kProgramTitle), ToQt(text),
                  QMessageBox::Ok, owner_);
  box.setInformativeText(ToQt(detail));
  box.exec();
}

bool QtDialogs::AskOkCancel(std::string_view text, std::string_view caption) {
  // A box with no owner window, as the question asks.
  return QMessageBox::question(nullptr, ToQt(caption), ToQt(text),
                               QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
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

std::string QtDialogs::InputBox(std::string_view caption, std::string_view prompt,
                                std::string_view initial, size_t maxLength) {
  QInputDialog box(owner_);
  box.setWindowTitle(ToQt(caption));
  box.setLabelText(ToQt(prompt));
  box.setInputMode(QInputDialog::TextInput);
  box.setTextValue(ToQt(initial));
  // A maxLength of 0 sets no limit. Otherwise an initial text that is too long is cut here, as it
  // is already in the field.
  if (auto* edit = box.findChild<QLineEdit*>(); edit != nullptr && maxLength > 0) {
    edit->setMaxLength(static_cast<int>(std::min<size_t>(maxLength, INT32_MAX)));
  }
  // Cancel and an accepted empty text both give an empty string.
  return box.exec() == QDialog::Accepted ? box.textValue().toStdString() : std::string();
}

}  // namespace zuno
