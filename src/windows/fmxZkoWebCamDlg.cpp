/*
 * Shows the modal properties form for the web camera selected in a linked camera, and drops that
 * link when the camera is destroyed.
 */
#include "windows/fmxZkoWebCamDlg.h"

#include "camera/fmxZkoCamera.h"
#include "windows/fmxZkoWinWebCamPropFrmFM.h"

namespace kelvora {

TKoWebCamDialog::TKoWebCamDialog(TComponent* AOwner) : TComponent(AOwner) {}

TKoWebCamDialog::~TKoWebCamDialog() { SetCamera(nullptr); }

void TKoWebCamDialog::SetCamera(TKoCamera* Value) {
  if (Value == FCamera) return;
  // The notification is moved along with the pointer, so only the current camera reports its
  // destruction here and Notification can clear FCamera before it dangles.
  if (FCamera) FCamera->RemoveFreeNotification(this);
  FCamera = Value;
  if (FCamera) FCamera->FreeNotification(this);
}

void TKoWebCamDialog::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == FCamera) FCamera = nullptr;
}

bool TKoWebCamDialog::Execute() {
  if (!FCamera || FCamera->DeviceType() != kodtWebCamera) return false;
  const Integer index = FCamera->GetVideoDeviceIndex();
  auto* cam = dynamic_cast<TKoCustomWebCam*>(FCamera->WebCam());
  if (index < 0 || !cam) return false;
  auto* form = new TfrmKoWebCamPropertiesWin(Application);
  try {
    form->Init(cam, FCamera->GetVideoDeviceList(index), FLanguage);
  } catch (...) {
    form->Free();
    throw;
  }
  if (OnShowing) {
    // The handler keeps its own copy, so changing OnShowing while the form is open does not affect
    // the hook being run.
    const auto hook = OnShowing;
    form->OnShow = [form, hook](TObject*) { hook(form); };
  }
  form->ShowModal();
  form->Free();
  return true;
}

}  // namespace kelvora
