#include "audio/fmxZkoAudioSourceEx.h"

namespace kelvora {

// The microphone's base, compiled once here.
template class TKoAudioSourceWithOutputT<TKoAudioSource>;

}  // namespace kelvora
