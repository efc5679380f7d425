/*
 * Shows a form model in a Qt window and hands the user's actions back to it. The constructor
 * builds the widgets and maps the layout table's ids to them; after that, clicks, typed text, keys
 * and close requests go to the model, which answers through the view methods. Methods that take an
 * id look the control up, so an id with no widget of the fitting kind gets a neutral answer or no
 * change. Pictures and fonts are set up in code, and the warning text is painted through an event
 * filter. Calls from other threads reach the window through its event loop.
 */
#include "frontends/qt/main_form.h"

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
#include <QScrollBar>
#include <QSessionManager>
#include <QThread>
#include <QUrl>
#include <algorithm>

#include "frontends/qt/application.h"
#include "frontends/qt/form_select_code.h"
#include "ui_main_form.h"

namespace zuno {
namespace {

// Tahoma where it is installed; otherwise a close sans-serif that has Cyrillic letters.
// Debian's fonts-wine ships a free Tahoma outside fontconfig's folders, so it is added to
// the program's own fonts when it is there.
QString InterfaceFamily() {
  // A static's initialiser runs once, so the fonts are added a single time although both
  // ApplyFonts and DrawPictures come through here. The list of families is read after it, or the
  // added Tahoma would be missing.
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
  // Twelve ticks, 30 degrees apart, between the two circles. Without save and restore the shifts
  // and turns would add up from tick to tick.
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

bool QtUiThread::OnUiThread() const {
  return QThread::currentThread() == context_->thread();
}

// Returns at once, also on the window's thread: the work runs later, when the event loop reaches
// it, and is dropped if the context object is destroyed first.
void QtUiThread::Post(std::function<void()> work) {
  QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

// Blocks until the event loop has run the work, which may therefore refer to the caller's locals.
// On the window's own thread this would wait for itself forever, so OnUiThread has to be false
// here.
void QtUiThread::CallAndWait(const std::function<void()>& work) {
  QMetaObject::invokeMethod(context_, work, Qt::BlockingQueuedConnection);
}

// Static and called from the initialiser list: at that point only the QWidget base of the form
// exists, and memoLines_ needs the finished Memo box soon after.
std::unique_ptr<Ui::TMainForm> TMainForm::SetUpUi(QWidget* form) {
  auto ui = std::make_unique<Ui::TMainForm>();
  ui->setupUi(form);
  return ui;
}

// Members are initialised in the order of their declaration, not of this list. programFolder_
// copies the path before the model's initialiser moves it away, and the model is handed jobs_ and
// this form before either is fully constructed, so its constructor must not call into them.
TMainForm::TMainForm(Dialogs& dialogs, LibraryLoader& loader, std::string programFolder,
                     QWidget* parent)
    : QWidget(parent),
      ui_(SetUpUi(this)),
      loader_(loader),
      programFolder_(programFolder),
      memoLines_(ui_->Memo),
      uiThread_(this),
      model_(*this, dialogs, std::move(programFolder), {uiThread_, jobs_, pump_, clock_}),
      jobs_(uiThread_) {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  const form::ControlSpec& spec = form::Spec(form::ControlId::kMainForm);
  setFixedSize(spec.width, spec.height);
  // The order counts: ConnectHandlers walks the map that FindControls fills, and
  // SetUpAssignmentList measures fonts that ApplyFonts has set.
  FindControls();
  ApplyFonts();
  SetUpFileButton();
  DrawPictures();
  SetUpAssignmentList();
  ConnectHandlers();
  SetUpIrTab();
  SetUpSettingsTab();
  // The session manager asks before a log-off or a shut-down: a write holds it up.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
    // The model is asked first, even where the session manager then allows no interaction.
    // cancel() needs that permission, and release() gives it back so that other programs may
    // interact.
    if (model_.SessionEndQuery() && manager.allowsInteraction()) {
      manager.cancel();
      manager.release();
    }
  });
}

// Defined here because the header only declares Ui::TMainForm, and unique_ptr needs the complete
// type to delete it.
TMainForm::~TMainForm() = default;

// Looks up each layout entry by its object name. findChild does not consider the form itself,
// hence the special case. An entry with no object is left out of the map, and Control then gives
// null for it.
void TMainForm::FindControls() {
  for (const form::ControlSpec& spec : form::Layout()) {
    if (spec.id == form::ControlId::kFormSelectCode ||
        spec.parent == form::ControlId::kFormSelectCode)
      continue;  // the picker's
    const QString name =
        QString::fromUtf8(spec.name.data(), static_cast<qsizetype>(spec.name.size()));
    QObject* control = spec.id == form::ControlId::kMainForm ? this : findChild<QObject*>(name);
    if (control != nullptr) controls_[spec.id] = control;
  }
}

QObject* TMainForm::Control(form::ControlId id) const {
  const auto found = controls_.find(id);
  return found != controls_.end() ? found->second : nullptr;
}

void TMainForm::SetUpFileButton() {
  // "[...]" looks like a button but is a speed button: a click neither takes the focus nor
  // moves it, and Tab passes it by, from the file name straight to Update.
  ui_->SbFileName->setAutoRaise(false);
  ui_->SbFileName->setFocusPolicy(Qt::NoFocus);
  ui_->SbFileName->setCursor(Qt::PointingHandCursor);
}

void TMainForm::SetUpAssignmentList() {
  // Three columns of fixed width whose headers do not react to clicks.
  QHeaderView* header = ui_->LwKeys->horizontalHeader();
  header->setSectionsClickable(false);
  header->setSectionResizeMode(QHeaderView::Fixed);
  header->setStretchLastSection(false);
  const auto& columns = form::Spec(form::ControlId::kLwKeys).columns;
  for (size_t i = 0; i < columns.size(); ++i)
    header->resizeSection(static_cast<int>(i), columns[i].width);
  header->setFont(font());
  // Rows as high as their text (near 14 px), not the style's roomier default.
  QHeaderView* rows = ui_->LwKeys->verticalHeader();
  // Lowers the smallest height allowed, so the style's own minimum cannot hold the rows above the
  // height set below: a font 13 pixels high gives rows of 14, one of 17 gives 17.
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

void TMainForm::ApplyFonts() {
  const QString family = InterfaceFamily();
  QFont base(family);
  base.setPointSize(8);
  setFont(base);
  // Labels size themselves to their text; the larger ones carry their pixel size.
  for (QLabel* label : findChildren<QLabel*>()) {
    const auto id = form::IdByName(label->objectName().toStdString());
    // 11 stands for the window's own font here: a label that is not in the layout table, or is
    // listed with 11, is left with the inherited one.
    const int px = id ? form::Spec(*id).font.pixels : 11;
    if (px != 11) {
      QFont f(family);
      f.setPixelSize(px);
      label->setFont(f);
    }
    if (!label->wordWrap() && label->pixmap().isNull() && !label->text().isEmpty())
      label->adjustSize();
  }
  QFont bold = ui_->SbFileName->font();
  bold.setBold(form::Spec(form::ControlId::kSbFileName).font.bold);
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
  // Qt lets a painter open on a widget only while that widget's paint event is handled, so this
  // method may be called only from the event filter.
  QPainter painter(label);
  painter.setFont(label->font());
  painter.setPen(label->palette().color(QPalette::WindowText));
  const QFontMetrics metrics(label->font());
  int y = 0;
  for (const std::string& line : form::CentredLines(label->text().toStdString())) {
    painter.drawText(QRect(0, y, label->width(), metrics.height()), Qt::AlignHCenter, ToQt(line));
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
  // Every click goes through the model's one table, whatever the control's kind.
  for (const auto& [id, control] : controls_) {
    if (!form::MainFormModel::HasClickHandler(id)) continue;
    const form::ControlId clicked = id;
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      connect(button, &QAbstractButton::clicked, this,
              [this, clicked] { model_.Activate(clicked); });
    } else if (auto* action = qobject_cast<QAction*>(control)) {
      connect(action, &QAction::triggered, this, [this, clicked] { model_.Activate(clicked); });
    }
  }
  // The model keeps the image file's name as the user types it.
  connect(ui_->EdFile, &QLineEdit::textChanged, this, [this](const QString& text) {
    model_.TextEdited(form::ControlId::kEdFile, text.toStdString());
  });

  // The log's right-click menu holds one item, "Clear".
  connect(ui_->Memo, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    menu.addAction(ui_->Clear1);
    menu.exec(ui_->Memo->mapToGlobal(at));
  });

  // The About links: blue while the mouse is over them, a click opens them.
  ui_->LbSite->installEventFilter(this);
  ui_->LbMail->installEventFilter(this);
}

// Returning true ends the event here; false lets the watched widget handle it as usual. The table
// itself gets the keys, while its mouse events go to the viewport, hence the two different
// objects.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->Label21 && event->type() == QEvent::Paint) {
    PaintWarning();
    return true;
  }
  if (watched == ui_->LwKeys && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
        model_.KeyPressed(form::ControlId::kLwKeys, form::Key::kEnter))
      return true;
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
        model_.Activate(label == ui_->LbSite ? form::ControlId::kLbSite : form::ControlId::kLbMail);
        return true;
      default: break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // When the model refuses, the event is ignored and does not close the window. Otherwise closed()
  // is emitted after the base class has handled the event; main connects it to quit, which ends
  // the event loop.
  if (model_.FormCloseQuery()) {
    QWidget::closeEvent(event);
    emit closed();
    return;
  }
  event->ignore();
}

void TMainForm::FormCreate() {
  form::FolderLibraries libraries(loader_, programFolder_);
  model_.FormCreate(libraries);
}

void TMainForm::ApplyStates(const form::ControlStates& states) {
  for (const auto& [id, control] : controls_) {
    // Disabling the window would disable every child with it.
    if (id == form::ControlId::kMainForm) continue;
    if (auto* widget = qobject_cast<QWidget*>(control)) {
      widget->setEnabled(states.Enabled(id));
    } else if (auto* action = qobject_cast<QAction*>(control)) {
      action->setEnabled(states.Enabled(id));
    }
  }
}

std::string TMainForm::Text(form::ControlId id) const {
  QObject* control = Control(id);
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text().toStdString();
  if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentText().toStdString();
  return {};
}

bool TMainForm::Checked(form::ControlId id) const {
  auto* box = qobject_cast<QAbstractButton*>(Control(id));
  return box != nullptr && box->isChecked();
}

int TMainForm::CurrentColumn(form::ControlId id) const {
  auto* table = qobject_cast<QTableWidget*>(Control(id));
  return table != nullptr ? table->currentColumn() : -1;
}

int TMainForm::SelectedRow(form::ControlId id) const {
  if (auto* table = qobject_cast<QTableWidget*>(Control(id))) return table->currentRow();
  if (auto* list = qobject_cast<QListWidget*>(Control(id))) return list->currentRow();
  return -1;
}

void TMainForm::SetText(form::ControlId id, std::string_view text) {
  if (auto* edit = qobject_cast<QLineEdit*>(Control(id))) edit->setText(ToQt(text));
}

void TMainForm::ShowEntry(form::ControlId id, int entry) {
  if (auto* combo = qobject_cast<QComboBox*>(Control(id))) {
    // Without the blocker, currentIndexChanged would report this change to the model as the user's
    // pick.
    const QSignalBlocker quiet(combo);
    combo->setCurrentIndex(entry);
  }
}

// The texts are compared first and the control is refilled only when they differ, so a repeated
// call with the same items just moves the selection. A negative `selected` leaves nothing
// selected.
void TMainForm::ShowList(form::ControlId id, const std::vector<std::string>& items, int selected) {
  QStringList texts;
  for (const std::string& item : items) texts << ToQt(item);
  if (auto* list = qobject_cast<QListWidget*>(Control(id))) {
    const QSignalBlocker quiet(list);
    QStringList shown;
    for (int i = 0; i < list->count(); ++i) shown << list->item(i)->text();
    if (shown != texts) {
      list->clear();
      list->addItems(texts);
    }
    if (list->currentRow() != selected) list->setCurrentRow(selected);
    if (selected < 0) list->clearSelection();
  } else if (auto* combo = qobject_cast<QComboBox*>(Control(id))) {
    const QSignalBlocker quiet(combo);
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
    if (shown != texts) {
      combo->clear();
      combo->addItems(texts);
    }
    combo->setCurrentIndex(selected);
  }
}

// Rows beyond the table's row count are dropped, and table rows beyond `rows` keep what they show.
// Cells are made when first needed and reused; the table owns them. Updates are off meanwhile, so
// that the table is not repainted cell by cell.
void TMainForm::ShowAssignments(const form::AssignmentRows& rows) {
  QTableWidget* keys = ui_->LwKeys;
  keys->setUpdatesEnabled(false);
  for (size_t r = 0; r < rows.size() && static_cast<int>(r) < keys->rowCount(); ++r) {
    const int row = static_cast<int>(r);
    for (int column = 0; column < 3; ++column) {
      if (keys->item(row, column) == nullptr) keys->setItem(row, column, new QTableWidgetItem);
    }
    keys->item(row, 0)->setText(ToQt(rows[r].caption));
    keys->item(row, 0)->setData(Qt::UserRole, rows[r].data);
    keys->item(row, 1)->setText(ToQt(rows[r].texts[0]));
    keys->item(row, 2)->setText(ToQt(rows[r].texts[1]));
  }
  keys->setUpdatesEnabled(true);
}

void TMainForm::ShowProgress(form::ControlId id, uint32_t maximum, uint32_t position) {
  if (auto* bar = qobject_cast<QProgressBar*>(Control(id))) {
    // QProgressBar counts in int and ignores a value outside its range, so both numbers are cut:
    // 3000000000 of 3000000000 becomes 2147483647 of 2147483647, a full bar.
    const int m = static_cast<int>(std::min<uint32_t>(maximum, INT32_MAX));
    bar->setRange(0, m);
    bar->setValue(static_cast<int>(std::min<uint32_t>(position, static_cast<uint32_t>(m))));
  }
}

int TMainForm::PickIrCode(const std::vector<std::string>& names) {
  return picker_ != nullptr ? picker_->PickIrCode(&names) : 0;
}

void TMainForm::OpenSite(std::string_view url) {
  QDesktopServices::openUrl(QUrl(ToQt(url)));
}

void TMainForm::OpenMail(std::string_view address) {
  // "mailto:" and the address; a URL cannot carry a space between them.
  QDesktopServices::openUrl(QUrl(QString("mailto:") + ToQt(address)));
}

void TMainForm::ShowNotice(std::string_view text) {
  QMessageBox box(QMessageBox::Information, QString::fromUtf8(kProgramTitle), ToQt(text),
                  QMessageBox::Ok, this);
  box.exec();
}

void TMainForm::ShowFailure(std::string_view what) {
  // The qualifier picks the free function; unqualified, the name would find this member.
  zuno::ShowFailure(this, ToQt(what));
}

void TMainForm::LwKeysDblClick(QPoint at) {
  QTableWidget* keys = ui_->LwKeys;
  const auto column =
      form::ColumnAt(form::ControlId::kLwKeys, at.x() + keys->horizontalScrollBar()->value());
  // Outside the cells the model gets -1: from rowAt below the last row, and from value_or when
  // ColumnAt finds no column.
  model_.LwKeysDblClick(keys->rowAt(at.y()), column.value_or(-1));
}

}  // namespace zuno
