/*
 * Lets code obtain web cameras, players, level meters and sound playback without depending on the
 * classes that implement them. Each kind has one global slot: a register call fills it, and a
 * create call runs the stored function with its own arguments, or returns null while the slot is
 * empty. A separate function maps colour controls to web camera properties.
 */
#include "foundation/fmxZkoMediaSource_Consumers.h"

#include <utility>

namespace kelvora {

bool ConvertColorControlToWebCamProperty(TKoColorControlProperty Prop, TKoWebCamProperty& Property) {
  switch (Prop) {
    case koccpBrightness:
      Property = kowcpBrightness;
      return true;
    case koccpContrast:
      Property = kowcpContrast;
      return true;
    case koccpSaturation:
      Property = kowcpSaturation;
      return true;
    case koccpHue:
      Property = kowcpHue;
      return true;
    case koccpSharpness:
      Property = kowcpSharpness;
      return true;
  }
  // Reached by controls without a case above, as the switch has no default.
  return false;
}

namespace {

// Main thread only, like the components that use them.
TKoWebCamCreator gWebCamCreator;
TKoPlayerCreator gPlayerCreator;
TKoMicrophoneViewCreator gMicrophoneViewCreator;
TKoPlaySoundCreator gPlaySoundCreator;

}  // namespace

// Registering again replaces the earlier creator; an empty function clears the slot.
void KoxRegisterWebCamCreator(TKoWebCamCreator Creator) { gWebCamCreator = std::move(Creator); }
void KoxRegisterPlayerCreator(TKoPlayerCreator Creator) { gPlayerCreator = std::move(Creator); }
void KoxRegisterMicrophoneViewCreator(TKoMicrophoneViewCreator Creator) {
  gMicrophoneViewCreator = std::move(Creator);
}

void KoxRegisterPlaySoundCreator(TKoPlaySoundCreator Creator) { gPlaySoundCreator = std::move(Creator); }

std::shared_ptr<IKoPlaySound> KoxCreatePlaySound() {
  // The test matters because calling an empty std::function throws std::bad_function_call.
  return gPlaySoundCreator ? gPlaySoundCreator() : nullptr;
}

IKoWebCam* KoxCreateWebCam(bool CreateSuspended) {
  // Nothing is cached: each call runs the creator again.
  return gWebCamCreator ? gWebCamCreator(CreateSuspended) : nullptr;
}

IKoPlayer* KoxCreatePlayer(bool CreateSuspended, const std::string& AFromFileName, TKoCamera* ACamera) {
  return gPlayerCreator ? gPlayerCreator(CreateSuspended, AFromFileName, ACamera) : nullptr;
}

IKoMicrophoneView* KoxCreateMicrophoneView(TComponent* AOwner) {
  return gMicrophoneViewCreator ? gMicrophoneViewCreator(AOwner) : nullptr;
}

}  // namespace kelvora
