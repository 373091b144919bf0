#include "engines/fmxZkoFFMpegThreads.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoFFmpegFuncs.h"
#include "foundation/fmxZkoType.h"
#include "rtl/Mutex.h"

namespace kelvora {

Int64 TKoEncodeClock::NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool TKoEncodeClock::SleepUntil(Int64 DeadlineUs, TKoFFmpegStop& Stop) {
  return Stop.WaitUntil(std::chrono::steady_clock::time_point(std::chrono::microseconds(DeadlineUs)));
}

TKoEncodeClock& KoxEncodeSystemClock() {
  static TKoEncodeClock clock;
  return clock;
}

TKoFFMpegEncode::TKoFFMpegEncode(TObject* AOwner, const std::string& AOutputFileName, Integer AFramePerSec,
                                 TKoEncodeClock* AClock)
    : TKoBaseThread(true),
      FOwner(AOwner),
      FOutputFileName(AOutputFileName),
      FFramePerSec(std::max<Integer>(AFramePerSec, 1)),
      FClock(AClock ? AClock : &KoxEncodeSystemClock()),
      TempTracks(std::make_unique<TKoxTrack>(1)),
      Tracks(std::make_unique<TKoxTrack>(1)),
      TempLastFrame(std::make_unique<TKoxBitmap>()),
      LastFrame(std::make_unique<TKoxBitmap>()),
      FFittedFrame(std::make_unique<TKoxBitmap>()) {
  if (IsSupportedFFmpegLibs()) {
    FFFMpeg = std::make_unique<ffm::TKoxFFMPEG>(this, true);
    FFFMpeg->OnNextVideoFrame = [this](void* Frame) { DoNextVideoFrame(Frame); };
    FFFMpeg->OnNextAudioFragment = [this](void* Buffer, Integer& NbSamples, bool AllowIncomplete) {
      DoNextAudioFragment(Buffer, NbSamples, AllowIncomplete);
    };
  }
}

TKoFFMpegEncode::~TKoFFMpegEncode() {
  // The body uses everything below: it ends first.
  if (Started() && !Finished()) {
    Terminate();
    WaitFor();
  }
  if (FFFMpeg) {
    FFFMpeg->VideoEncodeDeinit();
    FFFMpeg->OnNextVideoFrame = nullptr;
    FFFMpeg->OnNextAudioFragment = nullptr;
  }
  FFFMpeg.reset();
}

void TKoFFMpegEncode::Run() {
  if (!FFFMpeg) return;
  (void)FFFMpeg->VideoEncodeFile(FOutputFileName);
  StartThread(this);
}

void TKoFFMpegEncode::AddFrame(const TKoxBitmap* AImg) {
  if (Paused.load() || !AImg) return;
  TKoxSafeLock lock(SectionTempLastFrame);
  TempLastFrame->AssignKoxBitmap(AImg);
  FNewFrame = true;
  FFirstFrameReceived = true;
}

void TKoFFMpegEncode::AddTrackData(TStream* AStream) {
  if (Paused.load() || !AStream) return;
  TKoxSafeLock lock(SectionTempTracks);
  TempTracks->AddData(AStream, 0);
}

void TKoFFMpegEncode::AddTrack(const TKoxTrack* ATrack) {
  if (Paused.load() || !ATrack) return;
  TKoxSafeLock lock(SectionTempTracks);
  TempTracks->Add(ATrack);
}

void TKoFFMpegEncode::Clear() {
  {
    TKoxSafeLock lock(SectionTempTracks);
    TempTracks->Clear();
  }
  TKoxSafeLock lock(SectionTracks);
  Tracks->Clear();
}

void TKoFFMpegEncode::Abort() {
  if (FFFMpeg) FFFMpeg->VideoEncodeDeinit();
  TKoBaseThread::Abort();
}

void TKoFFMpegEncode::StopMedia() {
  Abort();
  Clear();
}

std::string TKoFFMpegEncode::ErrorText() const {
  TKoxMutexLock lock(FErrorLock);
  return FErrorText;
}

void TKoFFMpegEncode::Execute() {
  TKoStateFinisher finisher(this);
  // A frame added between creation and start counts: it is in TempLastFrame
  // and would otherwise never be encoded if the source then paused.
  IsState = kotsRun;
  try {
    const Int64 t0 = FClock->NowUs();
    for (Int64 i = 0; !Terminated(); ++i) {
      if (i > 0) {
        // Frame i is due at an absolute time: no rounding of the period
        // and no late wake-up adds up. A late frame is encoded at once.
        const Int64 due = t0 + i * 1000000 / FFramePerSec;
        if (FClock->NowUs() < due && !FClock->SleepUntil(due, FStop)) break;
        if (Terminated()) break;
      }
      DoRepeat();
    }
  } catch (const std::exception& e) {
    // The locks are scoped, so none is held here.
    TKoxMutexLock lock(FErrorLock);
    FErrorText = e.what();
  }
}

void TKoFFMpegEncode::DoRepeat() {
  if (FFFMpeg && FillVideoFrameAndAudio()) FFFMpeg->EncodeVideoFrameAndAudio();
}

bool TKoFFMpegEncode::FillVideoFrameAndAudio() {
  if (Paused.load() || !FFFMpeg) return false;
  if (FFFMpeg->UseAudio) {
    TKoxSafeLock temp(SectionTempTracks);
    if (TempTracks->DataSize() > 0) {
      TKoxSafeLock tracks(SectionTracks);
      Tracks->Add(TempTracks.get());
    }
    TempTracks->Clear();
  }
  {
    TKoxSafeLock temp(SectionTempLastFrame);
    TKoxSafeLock last(SectionLastFrame);
    // A new frame changes places with the encoder's; without one the last
    // frame is encoded again.
    if (FNewFrame) {
      std::swap(TempLastFrame, LastFrame);
      FNewFrame = false;
    }
  }
  return FFFMpeg->UseAudio || FFirstFrameReceived.load();
}

void TKoFFMpegEncode::DoNextVideoFrame(void* Frame) {
  const Integer w = FFFMpeg->GetOutputVideoWidth(), h = FFFMpeg->GetOutputVideoHeight();
  TKoxSafeLock lock(SectionLastFrame);
  const TKoxBitmap* source = LastFrame.get();
  if (source->Width() != w || source->Height() != h) {
    // An odd frame is cropped to the even size (a plain resize would keep
    // the bytes and shear the rows); a smaller one, or none yet, is padded
    // with black.
    TKoxBitmap* fitted = FFittedFrame.get();
    if (fitted->Width() != w || fitted->Height() != h) fitted->SetSize(w, h);
    const Integer rows = std::min(h, source->Height()), cols = std::min(w, source->Width());
    for (Integer y = 0; y < h; ++y) {
      uint32_t* dst = fitted->ScanLine(y);
      if (y < rows) std::memcpy(dst, source->ScanLine(y), size_t(cols) * 4);
      std::fill(dst + (y < rows ? cols : 0), dst + w, 0u);
    }
    source = fitted;
  }
  (void)SetFrameImg(Frame, source);
}

void TKoFFMpegEncode::DoNextAudioFragment(void* Buffer, Integer& NbSamples, bool AllowIncomplete) {
  if (NbSamples <= 0) return;
  TKoxSafeLock lock(SectionTracks);
  if (Tracks->DataSize() <= 0) {
    NbSamples = 0;
    return;
  }
  const Integer sample = FFFMpeg->GetInAudioSampleSize() * FFFMpeg->InAudioChannels;
  const Int64 need = Int64(NbSamples) * sample;
  if (sample <= 0 || need > FFFMpeg->InAudioBufferSize)
    throw EKoMediaError("Too small input buffer for audio encoding");
  Integer size = Integer(std::min<Int64>(need, Tracks->DataSize()));
  if (size < need && !AllowIncomplete) {
    NbSamples = 0;
    return;
  }
  // Producers deliver whole samples; a stray byte waits for its sample.
  size -= size % sample;
  if (size > 0) Tracks->ExtractData(Buffer, size, 0);
  NbSamples = size / sample;
}

}  // namespace kelvora
