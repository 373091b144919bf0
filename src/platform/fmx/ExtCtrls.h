// The controls the properties dialogs add to the standard ones, drawn by
// themselves on the framework's canvas: a horizontal track bar, a check box,
// and a tab control whose items hold the controls of each page. Values of the
// track bar are doubles, so a 32-bit device range fits whole. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "fmx/Controls.h"

namespace kelvora {

class TTrackBar : public TControl {
public:
  explicit TTrackBar(TComponent* AOwner);
  double Min() const { return FMin; }
  double Max() const { return FMax; }
  double Value() const { return FValue; }
  double Frequency() const { return FFrequency; }
  // A new range clamps the value into it (raising OnChange when it moves).
  void SetMin(double Value);
  void SetMax(double Value);
  void SetFrequency(double Value) { FFrequency = Value; }
  // Clamped to [Min, Max]; OnChange when it changes.
  void SetValue(double Value);
  TNotifyEvent OnChange;

protected:
  void Paint() override;
  void MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) override;

private:
  double FMin = 0, FMax = 10, FValue = 0, FFrequency = 1;
};

class TCheckBox : public TTextControl {
public:
  explicit TCheckBox(TComponent* AOwner);
  bool IsChecked() const { return FIsChecked; }
  // OnChange when it changes.
  void SetIsChecked(bool Value);
  TNotifyEvent OnChange;

protected:
  void Paint() override;
  void Click() override;

private:
  bool FIsChecked = false;
};

class TTabControl;

// One page: its controls are its children; shown while it is the active tab.
class TTabItem : public TTextControl {
public:
  explicit TTabItem(TComponent* AOwner) : TTextControl(AOwner) {}
};

class TTabControl : public TControl {
public:
  explicit TTabControl(TComponent* AOwner) : TControl(AOwner) {}
  // Adds a page filling the area under the tab row.
  TTabItem* Add(const std::string& Text);
  Integer TabCount() const { return static_cast<Integer>(FItems.size()); }
  TTabItem* Tabs(Integer Index) const { return FItems.at(static_cast<size_t>(Index)); }
  Integer TabIndex() const { return FTabIndex; }
  void SetTabIndex(Integer Value);
  static constexpr Single kTabHeight = 24;

protected:
  void Paint() override;
  void MouseDown(TMouseButton Button, TShiftState Shift, Single X, Single Y) override;

private:
  std::vector<TTabItem*> FItems;
  Integer FTabIndex = -1;
};

}  // namespace kelvora
