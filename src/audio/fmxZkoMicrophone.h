// The microphone component applications place: the platform microphone with
// its settings published. See fmxZkoCustomMic for the threads.
#pragma once

#include "audio/fmxZkoWinMicrophone.h"

namespace kelvora {

class TKoMicrophone : public TCustomKoMicrophonePlatform {
public:
  explicit TKoMicrophone(TComponent* AOwner) : TCustomKoMicrophonePlatform(AOwner) {}
};

}  // namespace kelvora
