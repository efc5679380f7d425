// The IR command picker: a small modal window with the list of command names.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TFormSelectCode;
}

namespace zuno {

class TFormSelectCode : public QDialog {
  Q_OBJECT

 public:
  explicit TFormSelectCode(QWidget* parent = nullptr);
  ~TFormSelectCode() override;
  Ui::TFormSelectCode* ui() const { return ui_.get(); }

 private:
  std::unique_ptr<Ui::TFormSelectCode> ui_;
};

}  // namespace zuno
