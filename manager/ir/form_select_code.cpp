/*
 * Sets up the picker window from its generated form, at a fixed size.
 */
#include "manager/ir/form_select_code.h"

#include <QFont>

#include "ui_form_select_code.h"

namespace zuno {

TFormSelectCode::TFormSelectCode(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFormSelectCode>()) {
  ui_->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(224, 374);
}

// Defined here because unique_ptr must see the complete form class to delete it.
TFormSelectCode::~TFormSelectCode() = default;

}  // namespace zuno
