#include "frontends/qt/form_select_code.h"

#include <QApplication>
#include <QKeyEvent>

#include "frontends/qt/qt_seams.h"
#include "manager/form/form_layout.h"
#include "ui_form_select_code.h"

namespace zuno {

TFormSelectCode::TFormSelectCode(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TFormSelectCode>()) {
  ui_->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  const form::ControlSpec& spec = form::Spec(form::ControlId::kFormSelectCode);
  setFixedSize(spec.width, spec.height);
  connect(ui_->LbCodes, &QListWidget::itemDoubleClicked, this, [this] { LbCodesDblClick(); });
  ui_->LbCodes->installEventFilter(this);
}

bool TFormSelectCode::eventFilter(QObject* watched, QEvent* event) {
  // Enter picks the highlighted command, as a double click does.
  if (watched == ui_->LbCodes && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      LbCodesDblClick();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

TFormSelectCode::~TFormSelectCode() = default;

int TFormSelectCode::PickIrCode(const std::vector<std::string>* names) {
  pickedIrCode_ = 0;
  ui_->LbCodes->clear();
  if (names == nullptr) {
    ui_->LbCodes->addItem("None");
  } else {
    for (const std::string& name : *names) ui_->LbCodes->addItem(ToQt(name));
  }
  // Entries as high as the form gives them, not the style's roomier default.
  const int itemHeight = form::Spec(form::ControlId::kLbCodes).itemHeight;
  for (int i = 0; i < ui_->LbCodes->count(); ++i)
    ui_->LbCodes->item(i)->setSizeHint(QSize(ui_->LbCodes->width(), itemHeight));
  // The window's own typeface (Tahoma where it is installed) at the picker's 11 pixels,
  // and over the window that asked: the main window opens in the middle of the desktop, and
  // a picker there would be left behind when the user has moved the window.
  if (QWidget* owner = parentWidget()) {
    QFont f = owner->font();
    f.setPixelSize(11);
    setFont(f);
    adjustSize();
    move(owner->frameGeometry().center() -
         QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
  }
  exec();
  while (isVisible()) QApplication::processEvents();
  return pickedIrCode_;
}

void TFormSelectCode::LbCodesDblClick() {
  pickedIrCode_ = ui_->LbCodes->currentRow() + 1;  // 0 when nothing is selected
  accept();
}

}  // namespace zuno
