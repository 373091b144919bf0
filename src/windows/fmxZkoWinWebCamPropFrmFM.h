// The web camera properties form: one slider per property with its value, an
// automatic box where the device has both modes, default buttons per page,
// and OK and Cancel, where Cancel (and the close box, and Escape) put every
// property back as it was. It talks only to the web camera's property
// operations. Main thread only. Sliders span the whole 32-bit range
// (INT32_MIN .. INT32_MAX) before a device range narrows them.
#pragma once

#include <array>
#include <string>

#include "fmx/ExtCtrls.h"
#include "fmx/Forms.h"
#include "fmx/StdCtrls.h"
#include "foundation/fmxZkoLocalize.h"
#include "windows/fmxZkoCustomWebCam.h"

namespace kelvora {

class TfrmKoWebCamPropertiesWin : public TForm {
public:
  explicit TfrmKoWebCamPropertiesWin(TComponent* AOwner);

  void Init(TKoCustomWebCam* AWebCam, const std::string& ACaption, TKoxLanguage Language);

  // Handlers.
  void FormCreate(TObject* Sender);
  void tbChange(TObject* Sender);
  void cbAutoClick(TObject* Sender);
  void btnCCDefaultClick(TObject* Sender);
  void btnVPADefaultClick(TObject* Sender);
  void btnOKClick(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action);

  TTabControl* pc;
  TTabItem* tsVideoProcAmp;
  TTabItem* tsCamControl;
  TLabel* lblVPAAuto;
  TLabel* lblCCAuto;
  std::array<TLabel*, 9> lblVPACaption{}, lblVPAValue{};
  std::array<TTrackBar*, 9> tbVPA{};
  std::array<TCheckBox*, 9> cbVPA{};
  std::array<TLabel*, 7> lblCCCaption{}, lblCCValue{};
  std::array<TTrackBar*, 7> tbCC{};
  std::array<TCheckBox*, 7> cbCC{};
  TCheckBox* cbColorEnable;
  TButton* btnVPADefault;
  TButton* btnCCDefault;
  TButton* btnOK;
  TButton* btnCancel;

  // Indexed by property; nil for colour enable.
  std::array<TTrackBar*, 17> FTrackBars{};
  std::array<TLabel*, 17> FCaptionLabels{};
  std::array<TLabel*, 17> FValueLabels{};
  std::array<TCheckBox*, 17> FAutoCheckBoxes{};

private:
  void UpdateUI();
  void Localize(TKoxLanguage Language);
  void SetDefaults(Integer First, Integer Last);
  void StoreInitialValues();
  void RestoreInitialValues();
  void AssignFocusControls();
  TKoWebCamProperty GetTrackBarProp(TObject* TrackBar) const;
  TKoWebCamProperty GetAutoCheckBoxProp(TObject* Box) const;
  bool Available(Integer P) { return FWebCam && (FWebCam->AvailableProperties() & (1u << P)) != 0; }

  bool FUpdatingUI = false;
  bool FItsOK = false;
  TKoCustomWebCam* FWebCam = nullptr;
  std::array<Integer, 17> FInitialValues{};
  std::array<bool, 17> FInitialAuto{};
};

}  // namespace kelvora
