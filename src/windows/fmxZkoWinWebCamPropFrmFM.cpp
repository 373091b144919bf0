/*
 * Builds the web camera dialog in code and keeps its sliders, value labels and auto boxes in step
 * with the device. The constructor lays out the rows page by page, and FormCreate re-indexes the
 * same controls by property number, which the later methods use. Init has to run before the form
 * is shown: it binds the camera, records the starting state and fills the controls. After that a
 * slider or auto box writes to the device and reads the result back, with FUpdatingUI telling user
 * input from the form's own updates. FormClose writes the recorded state back unless OK was
 * clicked.
 */
#include "windows/fmxZkoWinWebCamPropFrmFM.h"

#include <cmath>
#include <cstdint>

namespace kelvora {

namespace {
// Removes one accelerator mark at most: "Shar&pness:" becomes "Sharpness:", and text without a
// mark comes back unchanged.
std::string WithoutFirstAmpersand(std::string S) {
  const size_t at = S.find('&');
  if (at != std::string::npos) S.erase(at, 1);
  return S;
}
}  // namespace

TfrmKoWebCamPropertiesWin::TfrmKoWebCamPropertiesWin(TComponent* AOwner) : TForm(AOwner) {
  SetBorderStyle(TFormBorderStyle::Single);
  SetCaption("Web Camera Properties");
  SetClientWidth(614);
  SetClientHeight(431);
  SetFormPosition(TFormPosition::ScreenCenter);
  pc = new TTabControl(this);
  pc->SetParent(this);
  pc->SetBounds(7, 8, 601, 377);
  tsVideoProcAmp = pc->Add("Video Processing Amplifier");
  tsCamControl = pc->Add("Camera Control");
  auto label = [this](TControl* Page, Single X, Single Y, const std::string& Text) {
    auto* l = new TLabel(this);
    l->SetParent(Page);
    // X doubles as the column kind: captions stand at 24 and get 136 units, while the value and
    // "Auto" columns get 48.
    l->SetBounds(X, Y, X == 24 ? 136 : 48, 17);
    l->SetText(Text);
    return l;
  };
  auto row = [&, this](TControl* Page, int Row, const char* Caption, TLabel*& Cap, TTrackBar*& Tb,
                       TLabel*& Val, TCheckBox*& Box) {
    // Row 0 lands at y = 40 and row 8 at 40 + 31 * 8 = 288, so the colour box at 319 takes the
    // place of a tenth row.
    const Single y = 40 + 31 * Single(Row);
    Cap = label(Page, 24, y, Caption);
    Tb = new TTrackBar(this);
    Tb->SetParent(Page);
    Tb->SetBounds(160, y - 4, 100, 19);
    Tb->OnChange = [this](TObject* S) { tbChange(S); };
    Val = label(Page, 479, y, "-9999");
    Box = new TCheckBox(this);
    Box->SetParent(Page);
    Box->SetBounds(528, y - 1, 40, 17);
    Box->OnClick = [this](TObject* S) { cbAutoClick(S); };
  };
  static const char* const kVPA[9] = {
      "&Brightness:", "&Contrast:", "&Hue:",           "&Saturation",
      "Shar&pness:",  "&Gamma:",    "&White balance:", "B&acklight Compensation:",
      "&Gain:"};
  for (int i = 0; i < 9; ++i)
    row(tsVideoProcAmp, i, kVPA[i], lblVPACaption[i], tbVPA[i], lblVPAValue[i], cbVPA[i]);
  static const char* const kCC[7] = {
      "&Zoom:", "&Focus:", "&Exposure:", "&Aperture (iris):", "&Pan:", "&Tilt:", "&Roll:"};
  for (int i = 0; i < 7; ++i) row(tsCamControl, i, kCC[i], lblCCCaption[i], tbCC[i], lblCCValue[i], cbCC[i]);
  lblVPAAuto = label(tsVideoProcAmp, 528, 16, "Auto");
  lblCCAuto = label(tsCamControl, 528, 16, "Auto");
  cbColorEnable = new TCheckBox(this);
  cbColorEnable->SetParent(tsVideoProcAmp);
  cbColorEnable->SetBounds(24, 319, 200, 17);
  cbColorEnable->SetText("Color &enable");
  auto button = [this](TControl* Parent, Single X, Single Y, const char* Text, Integer Result) {
    auto* b = new TButton(this);
    b->SetParent(Parent);
    b->SetBounds(X, Y, 80, 22);
    b->SetText(Text);
    b->SetModalResult(Result);
    return b;
  };
  btnVPADefault = button(tsVideoProcAmp, 467, 315, "&Default", mrNone);
  btnVPADefault->OnClick = [this](TObject* S) { btnVPADefaultClick(S); };
  btnCCDefault = button(tsCamControl, 467, 315, "&Default", mrNone);
  btnCCDefault->OnClick = [this](TObject* S) { btnCCDefaultClick(S); };
  btnOK = button(this, 432, 398, "OK", mrOk);
  btnOK->SetDefault(true);
  btnOK->OnClick = [this](TObject* S) { btnOKClick(S); };
  btnCancel = button(this, 522, 398, "Cancel", mrCancel);
  btnCancel->SetCancel(true);
  OnClose = [this](TObject* S, TCloseAction& A) { FormClose(S, A); };
  // Runs last because it copies the control pointers that the row calls have just stored.
  FormCreate(this);
}

void TfrmKoWebCamPropertiesWin::FormCreate(TObject*) {
  // Camera-control rows of pan, tilt, roll, zoom, exposure, iris, focus.
  static const int kCCRow[7] = {5, 6, 7, 1, 3, 4, 2};
  for (int p = 0; p < 7; ++p) {
    // The table counts rows from 1: property 0 (pan) reads 5, so r is 4, the "&Pan:" entry of kCC.
    const int r = kCCRow[p] - 1;
    FTrackBars[p] = tbCC[r];
    FCaptionLabels[p] = lblCCCaption[r];
    FValueLabels[p] = lblCCValue[r];
    FAutoCheckBoxes[p] = cbCC[r];
  }
  for (int p = 7; p <= 16; ++p) {
    if (p == kowcpColorEnable) continue;
    // Colour enable has a number but no slider row, so the numbers after it shift by one: 12 gives
    // row 5 and 14 gives row 6.
    const int r = p <= 12 ? p - 7 : p - 8;
    FTrackBars[p] = tbVPA[r];
    FCaptionLabels[p] = lblVPACaption[r];
    FValueLabels[p] = lblVPAValue[r];
    FAutoCheckBoxes[p] = cbVPA[r];
  }
  AssignFocusControls();
}

// The colour enable slot stays null, hence the test.
void TfrmKoWebCamPropertiesWin::AssignFocusControls() {
  for (TLabel* l : FCaptionLabels)
    if (l) l->SetText(WithoutFirstAmpersand(l->Text()));
}

// FWebCam is set first because Available answers false for every property without it. The state is
// recorded before the user can move anything.
void TfrmKoWebCamPropertiesWin::Init(TKoCustomWebCam* AWebCam, const std::string& ACaption,
                                     TKoxLanguage Language) {
  FWebCam = AWebCam;
  StoreInitialValues();
  std::string caption = KoxGetMessage(Language, komm_wcd_Caption);
  // Only the first "%s" is replaced, as plain text, so percent signs in ACaption do no harm. A
  // message without it is used as it is.
  if (const size_t at = caption.find("%s"); at != std::string::npos) caption.replace(at, 2, ACaption);
  UpdateUI();
  Localize(Language);
  SetCaption(caption);
}

void TfrmKoWebCamPropertiesWin::Localize(TKoxLanguage Language) {
  btnOK->SetText(KoxGetMessage(Language, komm_dlg_OK));
  btnCancel->SetText(KoxGetMessage(Language, komm_dlg_Cancel));
  btnVPADefault->SetText(KoxGetMessage(Language, komm_dlg_Default));
  btnCCDefault->SetText(KoxGetMessage(Language, komm_dlg_Default));
  tsVideoProcAmp->SetText(KoxGetMessage(Language, komm_wcd_VideoProcAmp));
  tsCamControl->SetText(KoxGetMessage(Language, komm_wcd_CameraControl));
  lblVPAAuto->SetText(KoxGetMessage(Language, komm_wcd_Auto));
  lblCCAuto->SetText(KoxGetMessage(Language, komm_wcd_Auto));
  // Relies on the caption messages being numbered in property order from komm_wcd_Pan on. The null
  // slot of colour enable is skipped, and its text is set on the check box below.
  for (int p = 0; p < 17; ++p)
    if (FCaptionLabels[p])
      FCaptionLabels[p]->SetText(KoxGetMessage(Language, TKoxMessageId(komm_wcd_Pan + p)));
  cbColorEnable->SetText(KoxGetMessage(Language, komm_wcd_ColorEnable));
}

// FUpdatingUI stays true while device values are loaded, so tbChange shows them without writing
// them back. It is cleared on an exception too, or later slider moves would never reach the
// device.
void TfrmKoWebCamPropertiesWin::UpdateUI() {
  FUpdatingUI = true;
  try {
    for (int i = 0; i < 17; ++i) {
      TTrackBar* tb = FTrackBars[i];
      if (!tb) continue;
      const auto p = TKoWebCamProperty(i);
      if (Available(i)) {
        tb->SetEnabled(true);
        // The widest range first, so no device range is cut on the way.
        tb->SetMin(INT32_MIN);
        tb->SetMax(INT32_MAX);
        Integer mn, mx, step, mode;
        FWebCam->GetPropertyRange(p, mn, mx, step, mode);
        tb->SetMin(mn);
        tb->SetMax(mx);
        tb->SetFrequency(step);
        tb->SetValue(FWebCam->GetPropertyValue(p));
        // Called directly so that the label and box are filled even if SetValue raises no change
        // event.
        tbChange(tb);
        // Mode 3 means the property has both manual and automatic control; otherwise the box has
        // nothing to switch.
        FAutoCheckBoxes[i]->SetEnabled(mode == 3);
        if (mode == 3) FAutoCheckBoxes[i]->SetIsChecked(FWebCam->GetPropertyAutoMode(p));
      } else {
        tb->SetEnabled(false);
        FAutoCheckBoxes[i]->SetEnabled(false);
        FValueLabels[i]->SetText(" ");
      }
    }
    if (Available(kowcpColorEnable)) {
      cbColorEnable->SetEnabled(true);
      cbColorEnable->SetIsChecked(FWebCam->GetPropertyValue(kowcpColorEnable) != 0);
    } else {
      cbColorEnable->SetEnabled(false);
    }
  } catch (...) {
    FUpdatingUI = false;
    throw;
  }
  FUpdatingUI = false;
}

// Finds the property by comparing pointers. Null slots are skipped, so a null sender matches
// nothing and raises the error.
TKoWebCamProperty TfrmKoWebCamPropertiesWin::GetTrackBarProp(TObject* TrackBar) const {
  for (int p = 0; p < 17; ++p)
    if (FTrackBars[p] && static_cast<TObject*>(FTrackBars[p]) == TrackBar) return TKoWebCamProperty(p);
  throw EKoMediaError("Internal error: control not found");
}

TKoWebCamProperty TfrmKoWebCamPropertiesWin::GetAutoCheckBoxProp(TObject* Box) const {
  for (int p = 0; p < 17; ++p)
    if (FAutoCheckBoxes[p] && static_cast<TObject*>(FAutoCheckBoxes[p]) == Box) return TKoWebCamProperty(p);
  throw EKoMediaError("Internal error: control not found");
}

void TfrmKoWebCamPropertiesWin::tbChange(TObject* Sender) {
  auto* tb = dynamic_cast<TTrackBar*>(Sender);
  if (!tb || !tb->Enabled() || !FWebCam) return;
  const TKoWebCamProperty p = GetTrackBarProp(Sender);
  // Slider positions are floating point and device values whole; in the default rounding mode a
  // half goes to the even neighbour, so 2.5 becomes 2.
  if (!FUpdatingUI) FWebCam->SetPropertyValue(p, static_cast<Integer>(std::nearbyint(tb->Value())));
  // Shows what the device reports, which may differ from the slider position. The box is refreshed
  // as well, because writing a value can end automatic mode.
  FValueLabels[p]->SetText(std::to_string(FWebCam->GetPropertyValue(p)));
  FAutoCheckBoxes[p]->SetIsChecked(FWebCam->GetPropertyAutoMode(p));
}

void TfrmKoWebCamPropertiesWin::cbAutoClick(TObject* Sender) {
  auto* box = dynamic_cast<TCheckBox*>(Sender);
  if (!box || !box->Enabled() || !FWebCam) return;
  const TKoWebCamProperty p = GetAutoCheckBoxProp(Sender);
  FWebCam->SetPropertyAutoMode(p, box->IsChecked());
  // Showing the device's value must not set it again: that would switch the
  // property back to manual at once.
  FUpdatingUI = true;
  try {
    FTrackBars[p]->SetValue(FWebCam->GetPropertyValue(p));
  } catch (...) {
    FUpdatingUI = false;
    throw;
  }
  FUpdatingUI = false;
}

// First and Last are both included. The default value goes first and automatic mode second:
// writing a value switches the property to manual, so the other order would undo the automatic
// mode.
void TfrmKoWebCamPropertiesWin::SetDefaults(Integer First, Integer Last) {
  for (Integer i = First; i <= Last; ++i) {
    if (!Available(i)) continue;
    const auto p = TKoWebCamProperty(i);
    FWebCam->SetPropertyValue(p, FWebCam->GetPropertyDefaultValue(p));
    if (FAutoCheckBoxes[i] && FAutoCheckBoxes[i]->Enabled()) FWebCam->SetPropertyAutoMode(p, true);
  }
}

void TfrmKoWebCamPropertiesWin::btnCCDefaultClick(TObject*) {
  SetDefaults(kowcpPan, kowcpFocus);
  UpdateUI();
}

void TfrmKoWebCamPropertiesWin::btnVPADefaultClick(TObject*) {
  // This span includes colour enable, which has no auto box and so gets only its default value.
  SetDefaults(kowcpBrightness, kowcpGain);
  UpdateUI();
}

// FormClose reads this flag to decide whether the changes stay.
void TfrmKoWebCamPropertiesWin::btnOKClick(TObject*) { FItsOK = true; }

// Unavailable properties keep their zero entries, and RestoreInitialValues passes over them by the
// same test.
void TfrmKoWebCamPropertiesWin::StoreInitialValues() {
  for (int i = 0; i < 17; ++i) {
    if (!Available(i)) continue;
    FInitialValues[i] = FWebCam->GetPropertyValue(TKoWebCamProperty(i));
    FInitialAuto[i] = FWebCam->GetPropertyAutoMode(TKoWebCamProperty(i));
  }
}

void TfrmKoWebCamPropertiesWin::RestoreInitialValues() {
  for (int i = 0; i < 17; ++i) {
    if (!Available(i)) continue;
    // The value comes before the mode, since writing a value ends automatic mode and the next call
    // then brings it back.
    FWebCam->SetPropertyValue(TKoWebCamProperty(i), FInitialValues[i]);
    FWebCam->SetPropertyAutoMode(TKoWebCamProperty(i), FInitialAuto[i]);
  }
}

void TfrmKoWebCamPropertiesWin::FormClose(TObject*, TCloseAction&) {
  if (!FItsOK) RestoreInitialValues();
}

}  // namespace kelvora
