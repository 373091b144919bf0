/*
 * Turns device buffers or timed reads from a WAV file into PCM chunks and delivers them on a
 * separate thread. CaptureChunk and ReadWavFile filter, gate and shape the sound, then GetAudio
 * queues it with a format header; DoGetData unpacks the queue on the data thread and calls
 * OutputSound. DoSetActive opens the chosen source and starts that thread, and closes both kinds
 * of source when switched off. Setters that change the format or device go through Reset, since an
 * open source does not pick up the new values.
 */
#include "audio/fmxZkoCustomMic.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/fmxZkoAudioFuncs.h"
#include "audio/fmxZkoWavFile.h"
#include "foundation/fmxZkoFormatInfo.h"
#include "foundation/fmxZkoType.h"

namespace kelvora {

namespace {

// What precedes each chunk in the data thread's bytes: a chunk keeps its own
// format however many are queued behind it.
#pragma pack(push, 1)
struct TChunkHead {
  TGUID Guid;
  int32_t SamplesPerSec;
  int32_t Channels;
  uint8_t Bits;
  // Counts the PCM bytes alone. The packed head takes 29 bytes (16 + 4 + 4 + 1 + 4), so after a
  // chunk of 100 bytes the next head starts at offset 129.
  uint32_t Size;
};
#pragma pack(pop)

Integer BytesOf(TKoBitsPerSample Bits) { return Bits == kobps16 ? 2 : 1; }

// The 16-bit scan takes a count of samples, hence the halved byte count.
Integer PeakOf(TMemoryStream* Chunk, TKoBitsPerSample Bits) {
  const auto n = Integer(Chunk->Size());
  return Bits == kobps16 ? GetSoundLevel_S16(Chunk->Memory(), n / 2) : GetSoundLevel_U8(Chunk->Memory(), n);
}

}  // namespace

TCustomKoMicrophone::TCustomKoMicrophone(TComponent* AOwner) : TKoAudioSourceWithOutput(AOwner) {
  DataThread = new TKoDataThread(true);
  DataThread->OnGetData = [this](TObject*, TMemoryStream* AStream, int ASize) { DoGetData(AStream, ASize); };
}

TCustomKoMicrophone::~TCustomKoMicrophone() { Shutdown(); }

void TCustomKoMicrophone::BeforeDestruction() {
  Shutdown();
  TKoAudioSourceWithOutput::BeforeDestruction();
}

// FShutdown is set before the source closes, so a close handler that tries to switch the source on
// again gets nowhere: DoSetActive(true) returns at once.
void TCustomKoMicrophone::Shutdown() {
  if (FShutdown) return;
  FShutdown = true;
  // The device, the timer and the data thread stop before the rest goes.
  if (Active()) DoSetActive(false);
  KoxFreeThread(DataThread);
}

// While loading or designing just the flag is stored; Loaded opens the source later if the flag is
// on.
void TCustomKoMicrophone::SetActive(bool Value) {
  FSilenceCount = 0;
  const TComponentState state = ComponentState();
  if (state.Contains(csDesigning) || state.Contains(csLoading) || Value == Active()) {
    TKoAudioSourceWithOutput::SetActive(Value);
    return;
  }
  DoSetActive(Value);
}

void TCustomKoMicrophone::Loaded() {
  TKoAudioSourceWithOutput::Loaded();
  if (Active()) DoSetActive(true);
}

// The active flag follows the result of opening, so a failed open leaves the source inactive with
// the reason in FLastError. The opener's own text wins over the generic one.
void TCustomKoMicrophone::DoSetActive(bool Value) {
  if (Value) {
    if (ComponentState().Contains(csDesigning) || FShutdown) return;
    std::string error;
    const bool wav = FSourceType == kosstWav;
    const bool ok = wav ? OpenWavFile(error) : InitMicrophone(error);
    TKoAudioSourceWithOutput::SetActive(ok);
    if (ok) {
      FLastError.clear();
      if (DataThread) DataThread->Run();
    } else {
      FLastError = error.empty()
                       ? std::string(wav ? "the WAV file did not open" : "the capture device did not open")
                       : error;
      KoxDebugNotice(ClassName(), wav ? 0 : Int64(AudioInputDeviceIndex()), FLastError);
    }
  } else {
    TKoAudioSourceWithOutput::SetActive(false);
    // Both: a source type changed while active leaves nothing open.
    DeinitMicrophone();
    CloseWavFile();
  }
}

// If reopening fails, the source stays inactive.
void TCustomKoMicrophone::Reset() {
  if (!Active()) return;
  DoSetActive(false);
  DoSetActive(true);
}

void TCustomKoMicrophone::SetAudioBufferSize(Cardinal Value) {
  if (Value == FAudioBufferSize) return;
  FAudioBufferSize = Value;
  // Just the WAV reader sizes its buffer from this value, so a running device is not interrupted.
  if (FSourceType == kosstWav) Reset();
}

void TCustomKoMicrophone::SetVolumeMultiplier(Double Value) {
  FVolumeMultiplier = std::clamp(Value, 0.001, 9999.0);
}

// The type changes between closing and opening, because DoSetActive(true) reads FSourceType to
// choose what to open.
void TCustomKoMicrophone::SetSourceType(TKoSoundSourceType Value) {
  if (Value == FSourceType) return;
  if (Active()) {
    DoSetActive(false);
    FSourceType = Value;
    DoSetActive(true);
  } else {
    FSourceType = Value;
  }
}

void TCustomKoMicrophone::SetSamplesPerSec(TKoSamplesPerSec Value) {
  if (Value == FSamplesPerSec) return;
  FSamplesPerSec = Value;
  Reset();
}

void TCustomKoMicrophone::SetBitsPerSample(TKoBitsPerSample Value) {
  if (Value == FBitsPerSample) return;
  FBitsPerSample = Value;
  Reset();
}

void TCustomKoMicrophone::SetBufferDuration(Word Value) {
  Value = std::max<Word>(Value, 1);
  if (Value == FBufferDuration) return;
  FBufferDuration = Value;
  Reset();
}

// With 3 devices, 5 becomes 2 and -4 becomes -1; with none, any value becomes -1.
void TCustomKoMicrophone::DoSetAudioInputDeviceIndex(Integer Value) {
  Value = std::min(Value, GetAudioInputDeviceCount() - 1);
  FAudioInputDeviceIndex = Value < 0 ? -1 : Value;
  Reset();
}

void TCustomKoMicrophone::DoNoiseReduction(TMemoryStream* Buffer, TKoBitsPerSample ABitsPerSample,
                                           Integer AChannels, Integer ASamplesPerSec) {
  if (FNoiseReduction)
    kelvora::NoiseReduction(Buffer, ABitsPerSample == kobps16 ? 16 : 8, AChannels,
                            FNoiseReductionLevel.load(), ASamplesPerSec);
}

// Counts silent chunks in a row: the third and later ones return false, and one chunk with sound
// sets the count back to 0. With both thresholds at 0 the gate is off and everything passes.
bool TCustomKoMicrophone::GateSilence(TMemoryStream* Chunk, TKoBitsPerSample Bits, Integer AChannels) {
  const Byte minLevel = FSoundMinLevel, interval = FSoundIgnoreInterval;
  if ((minLevel != 0 || interval != 0) && Silence(Chunk, minLevel, interval, Bits, AChannels))
    ++FSilenceCount;
  else
    FSilenceCount = 0;
  // The first two silent chunks still go out, so a sound's tail is not cut.
  return FSilenceCount < 3;
}

// Always decides whether a multiplier below 1 counts. At 0.5 a WAV chunk (true) is made quieter,
// while a captured chunk (false) keeps its amplitude; at 2.0 both are amplified.
void TCustomKoMicrophone::ShapeChunk(TMemoryStream* Chunk, TKoBitsPerSample Bits, Integer AChannels,
                                     bool Always) {
  if (const int8_t pitch = FPitch; pitch != 0) VoiceChange(Chunk, pitch, Bits, AChannels);
  const Double multiplier = FVolumeMultiplier;
  if (Always ? multiplier != 1.0 : multiplier > 1.0) MulAmplitude(Chunk, multiplier, Bits, AChannels);
}

void TCustomKoMicrophone::CaptureChunk(const uint8_t* Data, size_t Size) {
  if (!FCapturing || FMute) return;
  // Format settings are read once, so all steps treat this chunk alike even if a setter runs
  // meanwhile.
  const TKoBitsPerSample bits = FBitsPerSample;
  const Integer rate = GetSamplesPerSec(FSamplesPerSec);
  TMemoryStream chunk;
  chunk.WriteBuffer(Data, int64_t(Size));
  DoNoiseReduction(&chunk, bits, FChannels, rate);
  const bool deliver = GateSilence(&chunk, bits, FChannels);
  // Reported before the gate's verdict is applied, so viewers see the level fall during silence.
  // It is measured after noise reduction but before pitch and gain.
  SetLevel(128 + PeakOf(&chunk, bits));
  if (!deliver) return;
  ShapeChunk(&chunk, bits, FChannels, false);
  GetAudio(&chunk, TGUID{}, FChannels, bits, rate);
}

// The stream's bytes are copied into one block with their head, so the caller may reuse or free
// the stream on return. Empty chunks are dropped.
void TCustomKoMicrophone::GetAudio(TMemoryStream* AStream, const TGUID& AGUID, Integer AChannels,
                                   TKoBitsPerSample ABitsPerSample, Integer ASamplesPerSec) {
  TKoDataThread* thread = DataThread;
  if (!thread || AStream->Size() <= 0) return;
  const TChunkHead head{AGUID, ASamplesPerSec, AChannels, uint8_t(ABitsPerSample), uint32_t(AStream->Size())};
  // One append, so chunks of two producers never interleave.
  std::vector<uint8_t> bytes(sizeof head + size_t(AStream->Size()));
  std::memcpy(bytes.data(), &head, sizeof head);
  std::memcpy(bytes.data() + sizeof head, AStream->Memory(), size_t(AStream->Size()));
  thread->CopyFromBuffer(bytes.data(), int(bytes.size()));
}

// One call may bring several chunks: 258 bytes can hold two of 129 bytes each, head included, and
// both go out in order.
void TCustomKoMicrophone::DoGetData(TMemoryStream* AStream, Integer ASize) {
  const auto* p = static_cast<const uint8_t*>(AStream->Memory());
  size_t at = 0;
  const size_t end = size_t(std::max<Integer>(ASize, 0));
  TMemoryStream chunk;
  while (end - at >= sizeof(TChunkHead)) {
    TChunkHead head;
    // Copied out rather than read in place, because a head can start at any byte offset.
    std::memcpy(&head, p + at, sizeof head);
    at += sizeof head;
    if (head.Size > end - at) break;  // never: GetAudio appends whole chunks
    chunk.SetSize(head.Size);
    std::memcpy(chunk.Memory(), p + at, head.Size);
    at += head.Size;
    // Fresh variables for each chunk: OutputSound takes them by reference, and a consumer's change
    // must not reach the next chunk.
    Integer size = Integer(head.Size), rate = head.SamplesPerSec, channels = head.Channels;
    TKoBitsPerSample bits = TKoBitsPerSample(head.Bits);
    chunk.SetPosition(0);
    OutputSound(&chunk, size, head.Guid, rate, bits, channels);
  }
}

// ---- the WAV source ----

bool TCustomKoMicrophone::OpenWavFile(std::string& Error) {
  CloseWavFile();
  if (FWavFileName.empty()) {
    Error = "no WAV file is set (WavFileName is empty)";
    return false;
  }
  try {
    FWavFile = std::make_unique<TFileStream>(FWavFileName, fmOpenRead | fmShareDenyNone);
    Integer frames = 0, rate = 0;
    int16_t bits = 0, channels = 0;
    ReadWaveHeader(FWavFile.get(), frames, rate, bits, channels);
    FWavSampleCount = frames;
    FWavSamplesPerSec = rate;
    FWavBitsPerSample = bits;
    FWavChanneles = channels;
    // The samples start where the header reader stopped; repeating seeks back to this position.
    FWavDataStart = FWavFile->Position();
    // Bytes per frame, one sample for each channel: 16-bit stereo gives 2 * (16 / 8) = 4.
    FWavSampleSize = channels * (bits / 8);
    // A tick reads at most a second, or the power of two the processing
    // chain needs; the buffer holds at least that, never more than the file.
    const Int64 tick = FWavUseOptions ? GetMaxPower2(rate, false) : rate;
    // Example: 8000 bytes at 4 bytes a frame make 2000 frames; at a rate of 44100 without options
    // that rises to 44100, and a file of 10000 frames brings it down to 10000.
    Int64 bufferFrames =
        FAudioBufferSize > 0 ? Int64(FAudioBufferSize) / FWavSampleSize : kMaxWavBufferBytes / FWavSampleSize;
    bufferFrames = std::max(bufferFrames, tick);
    // An empty file still gets room for one frame.
    bufferFrames = std::min<Int64>(bufferFrames, std::max(frames, 1));
    // Applied last, so this cap wins even over a tick's need; ReadWavFile limits its chunk to
    // FWavBufferSample to match.
    bufferFrames = std::min<Int64>(bufferFrames, kMaxWavBufferBytes / FWavSampleSize);
    FWavData.assign(size_t(bufferFrames * FWavSampleSize), 0);
    FWavBufferSample = Integer(bufferFrames);
    FCurSample = 0;
    FWavAccessSampleCount = 0;
    FWavReadSample = 0;
    FWavFileSample = 0;
    FillWavBuffer();
  } catch (const std::exception& E) {
    if (dynamic_cast<const EFOpenError*>(&E))
      Error = E.what();  // names the file and the system's reason
    else if (dynamic_cast<const EKoMediaError*>(&E))
      Error = "\"" + FWavFileName + "\" is not a WAV file of 8- or 16-bit PCM: " + E.what();
    else
      Error = "cannot read the WAV file \"" + FWavFileName + "\": " + E.what();
    CloseWavFile();
    return false;
  }
  if (OnOpenWavFile)
    OnOpenWavFile(this, FWavSampleCount, FWavSamplesPerSec, FWavBitsPerSample, FWavChanneles);
  // Started after the event, so the handler learns the format before the first read.
  StartTimer(0);
  return true;
}

// Moves the unread frames to the front and fills the rest from the file. FWavReadSample is the
// first unread frame, FWavAccessSampleCount the number unread, FWavFileSample the frames taken
// from the file. With a buffer of 1000, 200 unread and 500 left in the file, it reads 500 and ends
// with 700 unread.
void TCustomKoMicrophone::FillWavBuffer() {
  if (FWavAccessSampleCount > 0 && FWavReadSample > 0)
    std::memmove(FWavData.data(), FWavData.data() + size_t(FWavReadSample) * size_t(FWavSampleSize),
                 size_t(FWavAccessSampleCount) * size_t(FWavSampleSize));
  FWavReadSample = 0;
  const Integer room = FWavBufferSample - FWavAccessSampleCount;
  const Integer left = FWavSampleCount - FWavFileSample;
  const Integer want = std::min(room, left);
  if (want <= 0) return;
  const int64_t bytes = int64_t(want) * FWavSampleSize;
  int64_t got = 0;
  uint8_t* at = FWavData.data() + size_t(FWavAccessSampleCount) * size_t(FWavSampleSize);
  // A read may return fewer bytes than asked, so it repeats until the request is met or the file
  // yields nothing.
  while (got < bytes) {
    const int64_t n = FWavFile->Read(at + got, bytes - got);
    if (n <= 0) break;
    got += n;
  }
  // Rounds down to whole frames: 1003 bytes at 4 a frame count as 250.
  const Integer frames = Integer(got / FWavSampleSize);
  // A file cut short (or shrunk) since it was opened ends at its last whole
  // frame: no stale buffer bytes go out as sound.
  if (frames < want) FWavSampleCount = FWavFileSample + frames;
  FWavFileSample += frames;
  FWavAccessSampleCount += frames;
}

// A tick that arrives after closing finds no file and does nothing.
void TCustomKoMicrophone::WavTimerTick() {
  if (!FWavFile) return;
  ReadWavFile();
}

// Handles one tick: takes up to a tick's worth of frames, delivers them and schedules the next
// tick by their playing time. A chunk held back by the gate still takes its time, so silence is
// not shortened.
void TCustomKoMicrophone::ReadWavFile() {
  const Integer rate = FWavSamplesPerSec;
  const Integer left = FWavSampleCount - FCurSample;
  Integer n = FWavUseOptions ? GetMaxPower2(rate, false) : rate;
  n = std::min({n, left, FWavBufferSample});
  if (OnReadWavFile) OnReadWavFile(this, FCurSample, n);
  if (!FWavFile) return;  // the handler deactivated the source
  if (FWavAccessSampleCount < n) FillWavBuffer();
  // The refill may have found the file shorter than expected, so the count is cut to what is
  // really buffered.
  n = std::min(n, FWavAccessSampleCount);

  const bool mono = FWavUseMonoChanneles;
  const Integer channels = FWavChanneles;
  const TKoBitsPerSample bits = FWavBitsPerSample == 16 ? kobps16 : kobps8;
  const Integer width = BytesOf(bits);
  TMemoryStream chunk;
  chunk.SetSize(int64_t(n) * (mono ? 1 : channels) * width);
  auto* out = static_cast<uint8_t*>(chunk.Memory());
  // Computed after the refill, which may have moved the unread frames.
  const uint8_t* in = FWavData.data() + size_t(FWavReadSample) * size_t(FWavSampleSize);
  Integer peak = 0;
  for (Integer f = 0; f < n; ++f) {
    int64_t sum = 0;
    for (Integer c = 0; c < channels; ++c, in += width) {
      Integer s;
      if (width == 2) {
        int16_t v;
        std::memcpy(&v, in, 2);
        s = v;
        // Scales 16-bit samples to the range of 8-bit ones: 32767 gives 127 and -32768 gives 128.
        // In 8-bit PCM silence is 128, so the distance from it is taken instead.
        peak = std::max(peak, std::abs(s) >> 8);
      } else {
        s = *in;
        peak = std::max(peak, std::abs(s - 128));
      }
      sum += s;
      if (!mono) {
        std::memcpy(out, in, size_t(width));
        out += width;
      }
    }
    if (mono) {
      // A mean stays within the range of its samples, so the narrowing below loses nothing: 1000
      // and -400 give 300.
      const int64_t mean = sum / channels;
      if (width == 2) {
        const auto v = int16_t(mean);
        std::memcpy(out, &v, 2);
      } else {
        *out = uint8_t(mean);
      }
      out += width;
    }
  }
  // These three move together: the position in the file, the frames still unread and where they
  // begin.
  FCurSample += n;
  FWavAccessSampleCount -= n;
  FWavReadSample += n;
  // Taken from the file's samples across all channels, before mixing down or any processing.
  SetLevel(128 + std::min(peak, 128));

  const Integer chunkChannels = mono ? 1 : channels;
  bool deliver = n > 0;
  if (FWavUseOptions && deliver) {
    DoNoiseReduction(&chunk, bits, chunkChannels, rate);
    deliver = GateSilence(&chunk, bits, chunkChannels);
  }
  if (deliver) {
    if (FWavUseOptions) ShapeChunk(&chunk, bits, chunkChannels, true);
    GetAudio(&chunk, TGUID{}, chunkChannels, bits, rate);
  }
  // The next tick when this chunk has played out.
  StartTimer(uint32_t(std::max<Int64>(1, (Int64(std::max(n, 1)) * 1000 + rate / 2) / rate)));

  if (FCurSample >= FWavSampleCount) {
    // Rewinding clears the buffer counters too, so the next tick refills from the start of the
    // data. The test for a non-zero count keeps an empty file from repeating endlessly.
    if (FWavRepeat && FWavSampleCount > 0) {
      FCurSample = 0;
      FWavFileSample = 0;
      FWavAccessSampleCount = 0;
      FWavReadSample = 0;
      FWavFile->SetPosition(FWavDataStart);
    } else {
      // Also stops the timer that was set again just above.
      CloseWavFile();
    }
  }
}

// Returns early when nothing is open, so repeated calls do not fire OnCloseWavFile again. The
// event comes last: a handler that closes again finds the file and buffer already gone.
void TCustomKoMicrophone::CloseWavFile() {
  if (FWavData.empty() && !FWavFile) return;
  StopTimer();
  FWavFile.reset();
  FWavData.clear();
  FWavData.shrink_to_fit();
  SetLevelNoSound();
  if (OnCloseWavFile) OnCloseWavFile(this, FCurSample, FWavSampleCount);
}

}  // namespace kelvora
