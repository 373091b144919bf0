// UI framework stand-in: the Qt-free parts of the controls (the text
// control). Main thread.
#include "fmx/Controls.h"

namespace kelvora {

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
