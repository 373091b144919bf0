// UI framework stand-in: the Qt-free parts of the controls (dialog keys, the
// text control). Main thread.
#include "fmx/Controls.h"

namespace kelvora {

void TControl::DialogKey(Word& Key, TShiftState Shift) {
  // A copy: a click may change the children.
  for (TControl* c : std::vector<TControl*>(FControls)) {
    if (!c->Visible() || !c->Enabled()) continue;
    c->DialogKey(Key, Shift);
    if (Key == 0) return;
  }
}

TTextControl::~TTextControl() = default;

void TTextControl::SetText(const std::string& Value) {
  if (FText == Value) return;
  FText = Value;
  DoTextChanged();
}

TTextSettings* TTextControl::TextSettings() {
  if (!FTextSettings) {
    FTextSettings = CreateTextSettings();
    FTextSettings->OnChanged = [this](TObject*) { DoTextChanged(); };
  }
  return FTextSettings.get();
}

std::unique_ptr<TTextSettings> TTextControl::CreateTextSettings() {
  return std::make_unique<TTextSettings>();
}

}  // namespace kelvora
