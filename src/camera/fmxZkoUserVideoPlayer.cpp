/*
 * Has the application paint the picture: each due frame is sized to the stored width and height,
 * passed to the camera's OnNewImage handler and then handed over.
 */
#include "camera/fmxZkoUserVideoPlayer.h"

#include "camera/fmxZkoCamera.h"
#include "foundation/fmxZkoFormatInfo.h"

namespace kelvora {

TKoUserVideoPlayer::TKoUserVideoPlayer(bool CreateSuspended, TKoCamera* AOwner, const std::string& AFileName)
    : TKoCustomBase(CreateSuspended, AOwner, AFileName) {
  FAlias = "User player";
}

void TKoUserVideoPlayer::SetVideoResolution(TKoVideoResolution Value) {
  if (Value == FVideoResolution.load()) return;
  Integer w = 0, h = 0;
  GetSizeFromResolution(Value, w, h);
  FResWidth = w;
  FResHeight = h;
  FVideoResolution = Value;
}

void TKoUserVideoPlayer::NextFrame() {
  // A frame due while Stop runs is skipped; the producer stays resumable.
  if (Aborting()) return;
  TKoCamera* cam = KoCamera;
  TKoImageEvent paint = cam ? cam->OnNewImage.Get() : TKoImageEvent();
  // Without a camera or a handler nothing is painted, so the frame is dropped before it is resized
  // or handed over.
  if (!paint) return;
  Frame.SetSize(FResWidth.load(), FResHeight.load());
  paint(cam, &Frame);
  Frame.ModifiedData = true;
  HandOver(96, 4, "User player");
}

}  // namespace kelvora
