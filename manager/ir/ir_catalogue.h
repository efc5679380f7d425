// The IR catalogue the windows show: the names list, the power-off choice and the 18
// assignment rows. The core owns it: the jobs on the worker thread and the window's own
// handlers change it through IrControls, and a window shows what a Snapshot holds. Every
// call takes one lock, so a window never reads a half-made change.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "manager/ir/ir_controls.h"
#include "manager/ir/memory_ir_controls.h"

namespace zuno {

class IrCatalogue {
 public:
  enum class Part { kNames, kPowerOff, kAssignments };

  struct Snapshot {
    std::vector<std::string> names;
    int namesSelected = 0;
    std::vector<std::string> powerOff;
    int powerOffSelected = 0;
    std::array<VectorAssignments::Row, kCarControls> rows;
  };

  IrCatalogue();
  IrCatalogue(const IrCatalogue&) = delete;
  IrCatalogue& operator=(const IrCatalogue&) = delete;

  IrControls& controls() { return controls_; }
  const IrControls& controls() const { return controls_; }
  Snapshot Take() const;

  // Told after every change of a part (outside the lock, on the thread that made it); a
  // change inside the assignment list's BeginUpdate/EndUpdate is told once, at its end.
  void SetObserver(std::function<void(Part)> observer) { observer_ = std::move(observer); }

  // A pick the user made in a window: the catalogue takes it without telling the window
  // back what it already shows.
  void TakeSelection(Part part, int index);

 private:
  class Strings final : public StringList {
   public:
    Strings(IrCatalogue& owner, VectorStrings& list, Part part)
        : owner_(owner), list_(list), part_(part) {}
    size_t Count() const override;
    std::string At(size_t index) const override;
    void Clear() override;
    void Add(std::string_view text) override;
    void Delete(size_t index) override;
    int Selected() const override;
    void Select(int index) override;

   private:
    IrCatalogue& owner_;
    VectorStrings& list_;
    Part part_;
  };
  class Assignments final : public AssignmentList {
   public:
    explicit Assignments(IrCatalogue& owner) : owner_(owner) {}
    size_t Rows() const override { return kCarControls; }
    std::string Caption(size_t row) const override;
    uint32_t Data(size_t row) const override;
    void SetData(size_t row, uint32_t data) override;
    std::string Text(size_t row, int set) const override;
    void SetText(size_t row, int set, std::string_view text) override;
    void BeginUpdate() override;
    void EndUpdate() override;

   private:
    IrCatalogue& owner_;
    int updates_ = 0;  // guarded by the owner's lock
    bool changed_ = false;
  };

  void Changed(Part part) const {
    if (observer_) observer_(part);
  }

  mutable std::mutex lock_;
  MemoryIrControls data_;
  Strings names_{*this, data_.names, Part::kNames};
  Strings powerOff_{*this, data_.powerOff, Part::kPowerOff};
  Assignments keys_{*this};
  IrControls controls_{names_, powerOff_, keys_};
  std::function<void(Part)> observer_;
};

}  // namespace zuno
