// The receiver pipeline's reader of audio blocks, fed untrusted bytes.
#include "receiver_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace kelvora;
  fuzz::TFuzzHost host;
  auto* pipe = new TKoMultiGetData(&host);
  TMemoryStream s;
  if (Size > 0) s.WriteBuffer(Data, int64_t(Size));
  TKoInfo info;
  info.AudioInfo.SamplesPerSec = 8000;
  info.AudioInfo.BitsPerSample = kobps16;
  info.AudioInfo.Channels = 1;
  pipe->DecodeAudio(KO_KEY_AUDIO, &s, TKoHeaderPack{}, 0, info.AudioInfo);
  KoxFreeThread(pipe);
  return 0;
}
