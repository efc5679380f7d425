#include "manager/window/main_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

#include "manager/app/connect_adapter.h"
#include "manager/session/adapter_connection.h"
#include "manager/window/application.h"
#include "ui_main_form.h"

namespace zuno {
namespace {

constexpr const char* kSiteUrl = "https://zuno.example.com";
constexpr const char* kSupportMail = "support@zuno.example.com";

// Tahoma where it is installed; otherwise a close sans-serif that has Cyrillic letters.
// Debian's fonts-wine ships a free Tahoma outside fontconfig's folders, so it is added to
// the program's own fonts when it is there.
QString InterfaceFamily() {
  static const bool added = [] {
    for (const char* file :
         {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"}) {
      if (QFile::exists(file)) QFontDatabase::addApplicationFont(file);
    }
    return true;
  }();
  (void)added;
  const QStringList families = QFontDatabase::families();
  for (const char* name : {"Tahoma", "Verdana", "DejaVu Sans", "Liberation Sans"}) {
    if (families.contains(name)) return name;
  }
  return QFont().family();
}

QPixmap WarningSign(int width, int height) {
  QPixmap pixmap(width, height);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath triangle;
  triangle.moveTo(width / 2.0, 4);
  triangle.lineTo(width - 4, height - 4);
  triangle.lineTo(4, height - 4);
  triangle.closeSubpath();
  p.setPen(QPen(QColor(150, 0, 0), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(QColor(220, 20, 20));
  p.drawPath(triangle);
  // The exclamation mark: a bar and a dot, in white.
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const double cx = width / 2.0;
  p.drawRoundedRect(QRectF(cx - 7, height * 0.30, 14, height * 0.38), 5, 5);
  p.drawEllipse(QPointF(cx, height * 0.80), 8, 8);
  return pixmap;
}

QPixmap Banner(int width, int height, const QString& family) {
  QPixmap pixmap(width, height);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, width, height);
  sky.setColorAt(0, QColor(18, 42, 86));
  sky.setColorAt(1, QColor(40, 110, 170));
  p.fillRect(pixmap.rect(), sky);
  // A stylised dashboard encoder on the left.
  p.setPen(QPen(QColor(230, 235, 245), 3));
  p.setBrush(QColor(25, 60, 110));
  p.drawEllipse(QPointF(60, height / 2.0), 34, 34);
  p.drawEllipse(QPointF(60, height / 2.0), 14, 14);
  for (int i = 0; i < 12; ++i) {
    p.save();
    p.translate(60, height / 2.0);
    p.rotate(i * 30);
    p.drawLine(QPointF(0, -22), QPointF(0, -30));
    p.restore();
  }
  QFont title(family);
  title.setPixelSize(44);
  title.setBold(true);
  p.setFont(title);
  p.setPen(Qt::white);
  p.drawText(QRect(120, 8, width - 130, 56), Qt::AlignLeft | Qt::AlignVCenter, "ZUNO");
  QFont sub(family);
  sub.setPixelSize(16);
  p.setFont(sub);
  p.setPen(QColor(200, 220, 240));
  p.drawText(QRect(122, 62, width - 130, 30), Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromUtf8("адаптер штатных органов управления"));
  return pixmap;
}

}  // namespace

std::unique_ptr<Ui::TMainForm> TMainForm::SetUpUi(QWidget* form) {
  auto ui = std::make_unique<Ui::TMainForm>();
  ui->setupUi(form);
  return ui;
}

TMainForm::TMainForm(Dialogs& dialogs, LibraryLoader& loader, std::string programFolder,
                     QWidget* parent)
    : QWidget(parent),
      ui_(SetUpUi(this)),
      dialogs_(dialogs),
      loader_(loader),
      programFolder_(std::move(programFolder)),
      lines_(ui_->Memo),
      log_(lines_),
      gui_(this),
      jobLines_(gui_, lines_),
      jobLog_(jobLines_),
      manager_(jobLog_, clock_, jobPump_),
      updateBar_(ui_->ProgressBarUpdate),
      memoryBars_(ui_->Progress1, ui_->Progress2),
      namesList_(ui_->LbIrCodesNames),
      powerOffList_(ui_->CbIrCmdPowerOff),
      keysList_(ui_->LwKeys),
      irControls_{namesList_, powerOffList_, keysList_},
      settingsControls_(ui_.get()),
      jobUpdateBar_(gui_, updateBar_),
      jobMemoryBars_(gui_, memoryBars_),
      jobNames_(gui_, namesList_),
      jobPowerOff_(gui_, powerOffList_),
      jobKeys_(gui_, keysList_),
      jobIrControls_{jobNames_, jobPowerOff_, jobKeys_},
      jobSettings_(gui_, settingsControls_),
      jobDialogs_(gui_, dialogs) {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(740, 641);
  ApplyFonts();
  SetUpFileButton();
  DrawPictures();
  SetUpAssignmentList();
  ConnectHandlers();
  SetUpIrTab();
  SetUpSettingsTab();
}

void TMainForm::SetUpFileButton() {
  // "[...]" looks like a button and is reached with Tab, between the file name and Update.
  ui_->SbFileName->setAutoRaise(false);
  ui_->SbFileName->setFocusPolicy(Qt::StrongFocus);
  ui_->SbFileName->setCursor(Qt::PointingHandCursor);
  setTabOrder(ui_->EdFile, ui_->SbFileName);
}

void TMainForm::SetUpAssignmentList() {
  // Three columns of fixed width whose headers do not react to clicks.
  QHeaderView* header = ui_->LwKeys->horizontalHeader();
  header->setSectionsClickable(false);
  header->setSectionResizeMode(QHeaderView::Fixed);
  header->setStretchLastSection(false);
  header->resizeSection(0, 135);
  header->resizeSection(1, 117);
  header->resizeSection(2, 117);
  header->setFont(font());
  // Rows as high as their text (near 14 px), not the style's roomier default.
  QHeaderView* rows = ui_->LwKeys->verticalHeader();
  rows->setMinimumSectionSize(1);
  rows->setSectionResizeMode(QHeaderView::Fixed);
  rows->setDefaultSectionSize(std::max(14, QFontMetrics(ui_->LwKeys->font()).height()));
  // The selection stays visible when the list loses focus.
  QPalette palette = ui_->LwKeys->palette();
  palette.setColor(QPalette::Inactive, QPalette::Highlight,
                   palette.color(QPalette::Active, QPalette::Highlight));
  palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   palette.color(QPalette::Active, QPalette::HighlightedText));
  ui_->LwKeys->setPalette(palette);
  ui_->LwKeys->scrollToTop();
}

TMainForm::~TMainForm() = default;

void TMainForm::ApplyFonts() {
  const QString family = InterfaceFamily();
  QFont base(family);
  base.setPointSize(8);
  setFont(base);
  // Labels size themselves to their text; the larger ones carry their pixel size.
  for (QLabel* label : findChildren<QLabel*>()) {
    const QVariant px = label->property("zunoPixelSize");
    if (px.isValid()) {
      QFont f(family);
      f.setPixelSize(px.toInt());
      label->setFont(f);
    }
    if (!label->wordWrap() && label->pixmap().isNull() && !label->text().isEmpty())
      label->adjustSize();
  }
  QFont bold = ui_->SbFileName->font();
  bold.setBold(true);
  ui_->SbFileName->setFont(bold);
  // Boxes, the input box and menus in the window's own typeface, not the desktop's.
  QApplication::setFont(base);
  // The drop-down lists' texts get the room the style would spend on padding: the longest
  // entries fit the lists' specified widths.
  for (QComboBox* combo : findChildren<QComboBox*>()) {
    combo->setStyleSheet(
        "QComboBox { padding-left: 1px; padding-right: 0px; } QComboBox::drop-down { width: 14px; "
        "}");
  }
}

void TMainForm::PaintWarning() {
  // The warning's runs of spaces stand for line breaks in a text laid out as centred
  // lines; any other typeface would wrap it elsewhere. Each run starts a line, and every
  // line is drawn centred. The label's text stays as it is.
  QLabel* label = ui_->Label21;
  QPainter painter(label);
  painter.setFont(label->font());
  painter.setPen(label->palette().color(QPalette::WindowText));
  const QFontMetrics metrics(label->font());
  int y = 0;
  for (const QString& line : label->text().split(QRegularExpression(" {2,}"), Qt::SkipEmptyParts)) {
    painter.drawText(QRect(0, y, label->width(), metrics.height()), Qt::AlignHCenter,
                     line.trimmed());
    y += metrics.height();
  }
}

void TMainForm::DrawPictures() {
  const QPixmap sign = WarningSign(150, 125);
  ui_->Image2->setPixmap(sign);
  ui_->Image3->setPixmap(sign);
  ui_->Image4->setPixmap(Banner(728, 104, InterfaceFamily()));
  ui_->Label21->installEventFilter(this);
}

void TMainForm::ConnectHandlers() {
  connect(ui_->BtConnect1, &QPushButton::clicked, this, &TMainForm::BtConnect1Click);
  connect(ui_->BtConnect2, &QPushButton::clicked, this, &TMainForm::BtConnect1Click);
  connect(ui_->BtDisconnect1, &QPushButton::clicked, this, &TMainForm::BtDisconnect1Click);
  connect(ui_->BtDisconnect2, &QPushButton::clicked, this, &TMainForm::BtDisconnect1Click);
  connect(ui_->SbFileName, &QToolButton::clicked, this, &TMainForm::SbFileNameClick);
  connect(ui_->BtUpdate, &QPushButton::clicked, this, &TMainForm::BtUpdateClick);
  connect(ui_->BtCancel, &QPushButton::clicked, this, &TMainForm::BtCancelClick);

  // The log's right-click menu holds one item, "Clear".
  connect(ui_->Clear1, &QAction::triggered, this, &TMainForm::Clear1Click);
  connect(ui_->Memo, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    menu.addAction(ui_->Clear1);
    menu.exec(ui_->Memo->mapToGlobal(at));
  });

  // The About links: blue while the mouse is over them, a click opens them.
  ui_->LbSite->installEventFilter(this);
  ui_->LbMail->installEventFilter(this);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->Label21 && event->type() == QEvent::Paint) {
    PaintWarning();
    return true;
  }
  if (watched == ui_->LwKeys && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      PickForAssignmentColumn(ui_->LwKeys->currentColumn());
      return true;
    }
  }
  if (watched == ui_->LwKeys->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    // The double click's first press has already selected the row under the mouse.
    LwKeysDblClick(static_cast<QMouseEvent*>(event)->position().toPoint());
    return true;
  }
  auto* label = qobject_cast<QLabel*>(watched);
  if (label == ui_->LbSite || label == ui_->LbMail) {
    QPalette palette = label->palette();
    switch (event->type()) {
      case QEvent::Enter:
        palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
        label->setPalette(palette);
        break;
      case QEvent::Leave:
        palette.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::WindowText));
        label->setPalette(palette);
        break;
      case QEvent::MouseButtonRelease:
        if (label == ui_->LbSite) {
          LbSiteClick();
        } else {
          LbMailClick();
        }
        return true;
      default: break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (job_ == Job::kNone) {
    manager_.busy.Lower();
    QWidget::closeEvent(event);
    emit closed();
    return;
  }
  event->ignore();
  if (closePending_) return;
  closePending_ = true;
  if (job_ == Job::kUpdate || job_ == Job::kSaveSettings) {
    // Stopping a write half-way would leave the adapter with half its memory: the window
    // stays until the write has ended, then closes itself.
    QMessageBox box(QMessageBox::Information, QString::fromUtf8(kProgramTitle),
                    QString::fromUtf8("Идёт запись в ZUNO. Не отключайте адаптер: окно "
                                      "закроется само, когда запись закончится."),
                    QMessageBox::Ok, this);
    box.exec();
    return;
  }
  // A search, a read, a learn or a play: stopped at its next step; nothing more is sent.
  StopJob();
  hide();
}

std::vector<QWidget*> TMainForm::JobStarters() const {
  return {ui_->BtConnect1,      ui_->BtConnect2,      ui_->BtUpdate,        ui_->EdFile,
          ui_->SbFileName,      ui_->CbUpdate,        ui_->BtReadSettings1, ui_->BtReadSettings2,
          ui_->BtSaveSettings1, ui_->BtSaveSettings2, ui_->BtScan,          ui_->BtPlay,
          ui_->BtLoad,          ui_->BtSave};
}

void TMainForm::SetEnabled(QWidget* control, bool enabled) {
  const auto held = heldEnabled_.find(control);
  if (held != heldEnabled_.end()) {
    held->second = enabled;
  } else {
    control->setEnabled(enabled);
  }
}

void TMainForm::SetEnabledNow(QWidget* control, bool enabled) {
  heldEnabled_.erase(control);
  control->setEnabled(enabled);
}

bool TMainForm::RunJob(Job job, const std::function<void()>& work) {
  if (job_ != Job::kNone) return false;
  job_ = job;
  stopped_ = false;
  for (QWidget* control : JobStarters()) {
    heldEnabled_[control] = control->isEnabled();
    control->setEnabled(false);
  }
  jobUpdateBar_.Sync();
  jobMemoryBars_.Sync();
  jobs_.Run(work, [this](const std::string& what) { ShowFailure(this, ToQt(what)); });
  const auto held = std::move(heldEnabled_);
  heldEnabled_.clear();
  for (const auto& [control, enabled] : held) control->setEnabled(enabled);
  job_ = Job::kNone;
  if (closePending_) QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  return true;
}

void TMainForm::StopJob() {
  manager_.busy.Lower();
  if (job_ != Job::kNone) {
    stopped_ = true;
    jobPump_.Wake();
  }
}

void TMainForm::FormCreate() {
  if (auto hid = LoadHidLibrary(loader_, programFolder_)) {
    manager_.BindHid(std::move(hid));
  } else {
    dialogs_.ErrorMessage("Ошибка!!! Отсутсвует библиотека HID.DLL",
                          programFolder_ + "/" + kHidLibraryFile);
    ui_->BtUpdate->setEnabled(false);
  }
  if (auto usb = LoadUsbLibrary(loader_, programFolder_)) {
    manager_.BindUsb(std::move(usb));
  } else {
    dialogs_.ErrorMessage("Ошибка!!! Отсутсвует библиотека Zorvo.dll",
                          programFolder_ + "/" + kUsbLibraryFile);
    ui_->BtUpdate->setEnabled(false);
  }
}

void TMainForm::SetConnectButtons(bool enabled) {
  SetEnabled(ui_->BtConnect1, enabled);
  SetEnabled(ui_->BtConnect2, enabled);
}

void TMainForm::SetConnectButtonsNow(bool enabled) {
  SetEnabledNow(ui_->BtConnect1, enabled);
  SetEnabledNow(ui_->BtConnect2, enabled);
}

void TMainForm::SetDisconnectButtons(bool enabled) {
  ui_->BtDisconnect1->setEnabled(enabled);
  ui_->BtDisconnect2->setEnabled(enabled);
}

void TMainForm::SetAdapterButtons(bool enabled) {
  for (QPushButton* b : {ui_->BtReadSettings1, ui_->BtSaveSettings1, ui_->BtReadSettings2,
                         ui_->BtSaveSettings2, ui_->BtScan, ui_->BtPlay}) {
    SetEnabled(b, enabled);
  }
}

void TMainForm::BtConnect1Click() {
  SequenceScope sequence(guard_);
  if (!sequence || job_ != Job::kNone) return;  // another job is talking to the adapter
  SetConnectButtons(false);
  SetDisconnectButtons(true);
  Result result = kOk;
  RunJob(Job::kConnect, [this, &result] {
    result = ConnectAdapter(manager_, RamLoaderPath(programFolder_), jobUpdateBar_);
  });
  // A Disconnect during the connect has set the buttons already, and wins.
  if (stopped_) return;
  if (result == kOk) {
    SetAdapterButtons(true);
  } else {
    SetDisconnectButtons(false);
    SetConnectButtons(true);
  }
}

void TMainForm::BtDisconnect1Click() {
  // Sends nothing: the adapter keeps running the RAM loader and the device stays open.
  // The buttons take the disconnected state at once, also while a job ends.
  StopJob();
  SetDisconnectButtons(false);
  SetConnectButtonsNow(true);
  SetAdapterButtons(false);
}

void TMainForm::Clear1Click() {
  log_.LogClear();
}

void TMainForm::LbSiteClick() {
  QDesktopServices::openUrl(QUrl(kSiteUrl));
}

void TMainForm::LbMailClick() {
  // "mailto:" and the address; a URL cannot carry a space between them.
  QDesktopServices::openUrl(QUrl(QString("mailto:") + kSupportMail));
}

}  // namespace zuno
