/*
 * Copies connection settings from one property group to another and turns a wire data type into
 * the time-out and blocking mode that apply to it. The readers at the end keep no state: each call
 * looks at the current property values, so a later change shows up at the next call.
 */
#include "net/fmxZkoConnectionProp.h"

namespace kelvora {

TKoConnectionProperties::TKoConnectionProperties(TPersistent* AOwner) : FOwner(AOwner) {}

void TKoConnectionProperties::Assign(TPersistent* Source) {
  auto* src = dynamic_cast<TKoConnectionProperties*>(Source);
  // A nil Source fails the cast too and takes this path.
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  // FOwner is left out, so the target stays with its own owner.
  FConnectTimeout = src->FConnectTimeout;
  FVideoTimeout = src->FVideoTimeout;
  FAudioTimeout = src->FAudioTimeout;
  FCmdTimeout = src->FCmdTimeout;
  FDataTimeout = src->FDataTimeout;
  FFileTimeout = src->FFileTimeout;
  FUseBlockingSocketsForConnect = src->FUseBlockingSocketsForConnect;
  FUseBlockingSocketsForVideo = src->FUseBlockingSocketsForVideo;
  FUseBlockingSocketsForAudio = src->FUseBlockingSocketsForAudio;
  FUseBlockingSocketsForCmd = src->FUseBlockingSocketsForCmd;
  FUseBlockingSocketsForData = src->FUseBlockingSocketsForData;
  FUseBlockingSocketsForFile = src->FUseBlockingSocketsForFile;
}

TKoReceiverConnectionProperties::TKoReceiverConnectionProperties(TPersistent* AOwner)
    : TKoConnectionProperties(AOwner) {
  // Runs after the base initialisers and replaces their values; FConnectTimeout stays 3000 and the
  // switches keep their defaults.
  FVideoTimeout = 15000;
  FAudioTimeout = 15000;
  FCmdTimeout = 15000;
  FDataTimeout = 15000;
  FFileTimeout = 15000;
}

Integer GetConnectTimeOut(const TKoConnectionProperties* Properties) {
  // With the defaults this gives 0, not 3000, because the connect switch starts off.
  return Properties->UseBlockingSocketsForConnect() ? Properties->ConnectTimeout() : 0;
}

Integer GetTimeOut(const TKoConnectionProperties* Properties, Word DataType) {
  // Matches whole values, not bits: 3 (video plus audio) falls to the default.
  switch (DataType) {
    case 1:
      return Properties->VideoTimeout();
    case 2:
      return Properties->AudioTimeout();
    case 4:
      return Properties->DataTimeout();
    case 8:
      return Properties->CmdTimeout();
    case 16:
      return Properties->FileTimeout();
    default:
      return 15000;
  }
}

bool GetUseBlocking(const TKoConnectionProperties* Properties, Word DataType) {
  switch (DataType) {
    case 1:
      return Properties->UseBlockingSocketsForVideo();
    case 2:
      return Properties->UseBlockingSocketsForAudio();
    case 4:
      return Properties->UseBlockingSocketsForData();
    case 8:
      return Properties->UseBlockingSocketsForCmd();
    case 16:
      return Properties->UseBlockingSocketsForFile();
    default:
      return true;
  }
}

}  // namespace kelvora
