// The IR command picker: a small modal window with the list of command names.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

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

  // Shows the names (or the single entry "None" without a list) modally. Gives 0 when
  // nothing was chosen, else the chosen entry's index + 1.
  int PickIrCode(const std::vector<std::string>* names);
  void LbCodesDblClick();

  int pickedIrCode() const { return pickedIrCode_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<Ui::TFormSelectCode> ui_;
  int pickedIrCode_ = 0;
};

}  // namespace zuno
