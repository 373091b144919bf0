// The WAV reader, which faces files from anywhere: the header and chunk
// walk, then the data walk a WAV-file source does (whole frames from where
// the reader left the stream, for as many frames as it announced), with the
// level and amplification routines over what was read; then the
// microphone's WAV source over the same bytes as a file: header, frame count
// and delivery tick by tick.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/fmxZkoAudioFuncs.h"
#include "audio/fmxZkoCustomMic.h"
#include "audio/fmxZkoWavFile.h"

using namespace kelvora;

namespace {

// The WAV source with the timer left to the caller.
class TTickedMic : public TCustomKoMicrophone {
public:
  TTickedMic() : TCustomKoMicrophone(nullptr) {}
};

void RunWavSource(const uint8_t* Data, size_t Size) {
  static const std::string path = "/tmp/kelvora-wav-fuzz-" + std::to_string(::getpid()) + ".wav";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (Size) std::fwrite(Data, 1, Size, f);
    std::fclose(f);
  } else {
    return;
  }
  auto* mic = new TTickedMic();
  mic->SetSourceType(kosstWav);
  mic->SetWavFileName(path);
  mic->SetNoiseReduction(false);
  mic->SetWavUseMonoChanneles(Size % 2);
  mic->SetWavUseOptions(Size % 3 == 0);
  mic->SetAudioBufferSize(Size % 5 == 0 ? 0 : 4096);
  mic->SetActive(true);
  // Every tick hands out at least one frame, so a small file ends soon; a
  // tiny rate is cut off here.
  for (int i = 0; i < 64 && mic->WavOpen(); ++i) {
    const Integer before = mic->CurSample();
    mic->WavTimerTick();
    if (mic->CurSample() > mic->WavSampleCount() || mic->CurSample() < before) __builtin_trap();
  }
  mic->Free();
  std::remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TBytesStream s(std::vector<uint8_t>(Data, Data + Size));
  Integer samples = 0, rate = 0;
  int16_t bits = 0, channels = 0;
  RunWavSource(Data, Size);
  try {
    ReadWaveHeader(&s, samples, rate, bits, channels);
  } catch (const EKoMediaError&) {
    return 0;
  }
  if ((bits != 8 && bits != 16) || channels < 1 || rate < 1 || samples < 0) __builtin_trap();
  const int64_t frame = int64_t(channels) * (bits / 8);
  // The announced frames must lie inside the input.
  if (s.Position() + int64_t(samples) * frame > int64_t(Size)) __builtin_trap();
  TMemoryStream chunk;
  const TKoBitsPerSample bps = bits == 16 ? kobps16 : kobps8;
  for (int64_t left = samples; left > 0;) {
    const int64_t n = std::min<int64_t>(left, 4096);
    chunk.SetSize(n * frame);
    s.ReadBuffer(chunk.Memory(), n * frame);
    const Integer count = Integer(bits == 16 ? n * frame / 2 : n * frame);
    const Integer level =
        bits == 16 ? GetSoundLevel_S16(chunk.Memory(), count) : GetSoundLevel_U8(chunk.Memory(), count);
    if (level < 0 || level > 128) __builtin_trap();
    MulAmplitude(&chunk, 2.0, bps, channels);
    (void)GetTrackMSec(Cardinal(n * frame), rate, bps, channels);
    left -= n;
  }
  return 0;
}
