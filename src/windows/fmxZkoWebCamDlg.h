// The web camera dialog component: dropped beside a camera, Execute shows the
// properties form of the camera's selected web camera. Main thread only.
#pragma once

#include <functional>

#include "foundation/fmxZkoLocalize.h"
#include "rtl/Classes.h"

namespace kelvora {

class TKoCamera;
class TfrmKoWebCamPropertiesWin;

class TKoWebCamDialog : public TComponent {
public:
  explicit TKoWebCamDialog(TComponent* AOwner);
  ~TKoWebCamDialog() override;

  TKoCamera* Camera() const { return FCamera; }
  void SetCamera(TKoCamera* Value);
  TKoxLanguage Language() const { return FLanguage; }
  void SetLanguage(TKoxLanguage Value) { FLanguage = Value; }

  // False, showing nothing, unless the camera is a web camera source with a
  // selected device; else True once the form closed (OK or Cancel).
  bool Execute();

  // Called with the form once it is shown modally (tests answer it there).
  static inline std::function<void(TfrmKoWebCamPropertiesWin*)> OnShowing;

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  TKoCamera* FCamera = nullptr;
  TKoxLanguage FLanguage = komlEnglish;
};

}  // namespace kelvora
