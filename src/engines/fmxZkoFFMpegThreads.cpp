#include "engines/fmxZkoFFMpegThreads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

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

void TKoFFMpegEncode::Run(bool ASizeFromFirstFrame) {
  if (!FFFMpeg) return;
  if (ASizeFromFirstFrame)
    FAwaitingSize = FFFMpeg->VideoEncodeOpenOutput(FOutputFileName);
  else
    (void)FFFMpeg->VideoEncodeFile(FOutputFileName);
  StartThread(this);
}

bool TKoFFMpegEncode::OpenAtSize(Integer AWidth, Integer AHeight) {
  if (!FFFMpeg || !FAwaitingSize.load()) return false;
  FFFMpeg->Lock();
  FFFMpeg->OutVideoWidth = AWidth;
  FFFMpeg->OutVideoHeight = AHeight;
  const bool opened = FFFMpeg->VideoEncodeFile(FOutputFileName);
  FFFMpeg->Unlock();
  FAwaitingSize = false;
  return opened;
}

bool TKoFFMpegEncode::Recording() const {
  return FFFMpeg && !FFailed.load() && !FFFMpeg->WriteFailed() &&
         (FAwaitingSize.load() || !FFFMpeg->ErrInit());
}

void TKoFFMpegEncode::AddFrame(const TKoxBitmap* AImg) {
  if (Paused.load() || !AImg) return;
  TKoxSafeLock lock(SectionTempLastFrame);
  std::unique_ptr<TKoxBitmap> copy;
  if (FArrived.size() >= kMaxWaitingFrames) {
    // The encoder is behind: the newest frame takes the last one's place.
    copy = std::move(FArrived.back().Bitmap);
    FArrived.pop_back();
  } else if (!FSpare.empty()) {
    copy = std::move(FSpare.back());
    FSpare.pop_back();
  } else {
    copy = std::make_unique<TKoxBitmap>();
  }
  copy->AssignKoxBitmap(AImg);
  // Stamped under the lock the tick takes the frames under: a frame the tick
  // does not see is later than the tick's own time.
  FArrived.push_back({std::move(copy), FClock->NowUs()});
  FFirstFrameReceived = true;
}

void TKoFFMpegEncode::AddTrackData(TStream* AStream) {
  if (Paused.load() || FAwaitingSize.load() || !AStream) return;
  TKoxSafeLock lock(SectionTempTracks);
  TempTracks->AddData(AStream, 0);
}

void TKoFFMpegEncode::AddTrack(const TKoxTrack* ATrack) {
  if (Paused.load() || FAwaitingSize.load() || !ATrack) return;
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
  TKoBaseThread::Abort();
  // The body writes what it was given before it ends; the file is finished
  // after that.
  if (IsState.load() != kotsNotInit && ThreadID() != std::this_thread::get_id())
    while (!KoxWaitUntil([this] { return IsFinished(); }, 1000)) {
    }
  if (FFFMpeg) FFFMpeg->VideoEncodeDeinit();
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
  // A frame added between creation and start counts: it is in FArrived and
  // would otherwise never be encoded if the source then paused.
  IsState = kotsRun;
  std::string failure;
  bool writeFailed = false;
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
      // The engine has told why (a full disk): the file takes nothing more.
      writeFailed = FFFMpeg && FFFMpeg->WriteFailed();
      if (writeFailed) break;
    }
    if (!writeFailed) FinishRecording();
  } catch (const std::exception& e) {
    // The locks are scoped, so none is held here.
    failure = e.what();
  }
  if (failure.empty() && !writeFailed) return;
  if (!failure.empty()) {
    {
      TKoxMutexLock lock(FErrorLock);
      FErrorText = failure;
    }
    try {
      if (OnBodyError) OnBodyError(this, failure);
    } catch (...) {
      // The report must not end the thread's end.
    }
  }
  // The recording ends here: the file keeps what reached it (and its
  // trailer, when the disk still takes it), so that it plays without the
  // owner's stop.
  FFailed = true;
  try {
    if (FFFMpeg) FFFMpeg->VideoEncodeDeinit();
    if (OnFailed) OnFailed(this);
  } catch (...) {
  }
}

void TKoFFMpegEncode::DoRepeat() {
  if (FFFMpeg && FillVideoFrameAndAudio()) EncodeSteps();
}

Int64 TKoFFMpegEncode::SlotOf(Int64 StampUs) const {
  // The nearest slot, halves up, in whole numbers: (2 d fps + 1e6) / 2e6.
  const Int64 twice = 2 * (StampUs - FOriginUs) * FFramePerSec + 1000000;
  const Int64 slot = twice / 2000000;
  return twice < 0 && twice % 2000000 != 0 ? slot - 1 : slot;
}

void TKoFFMpegEncode::Recycle(std::unique_ptr<TKoxBitmap> Bitmap) {
  if (!Bitmap) return;
  TKoxSafeLock lock(SectionTempLastFrame);
  if (FSpare.size() < kMaxWaitingFrames) FSpare.push_back(std::move(Bitmap));
}

void TKoFFMpegEncode::Repeat() {
  FSteps.push_back(nullptr);
  ++FNextSlot;
}

void TKoFFMpegEncode::CommitPending(Int64 At) {
  if (!FPending.Bitmap) return;
  const Int64 slot = At >= FNextSlot && At < FPendingSlot ? At : std::max(FPendingSlot, FNextSlot);
  while (FNextSlot < slot) Repeat();
  FSteps.push_back(std::move(FPending.Bitmap));
  FNextSlot = slot + 1;
}

void TKoFFMpegEncode::PlaceFrame(TStampedFrame&& Frame) {
  if (FPhaseFromFrame) {
    // The first frame (after the start or a pause) sets the slots' phase: it
    // lies in the middle of the first free slot, so the frames after it may
    // come up to half a period early or late (and later, see below) and still
    // fall in their own slots.
    FOriginUs = Frame.StampUs - FNextSlot * 1000000 / FFramePerSec;
    FHasOrigin = true;
    FPhaseFromFrame = false;
  }
  const Int64 slot = std::max(SlotOf(Frame.StampUs), FNextSlot);
  if (FPending.Bitmap) {
    if (slot > FPendingSlot)
      CommitPending();
    else if (FNextSlot < FPendingSlot)
      // Both want one slot: the older came late and takes the free one
      // before it.
      CommitPending(FNextSlot);
    else
      // No room before it: the newer frame replaces it.
      Recycle(std::move(FPending.Bitmap));
  }
  FPending = std::move(Frame);
  FPendingSlot = slot;
}

bool TKoFFMpegEncode::FillVideoFrameAndAudio() { return TakeInputs(true); }

// The written slots reach the last tick's: the one before it was held open
// for a late frame and the tick's own waited for its frame; no later tick
// comes to write them.
void TKoFFMpegEncode::WriteToLastTick() {
  CommitPending();
  if (FHasTickSlot)
    while (FNextSlot <= FTickSlot) Repeat();
  FHasTickSlot = false;
}

bool TKoFFMpegEncode::TakeInputs(bool ATick) {
  if (!FFFMpeg) return false;
  Int64 now;
  std::deque<TStampedFrame> arrived;
  {
    TKoxSafeLock lock(SectionTempLastFrame);
    now = FClock->NowUs();
    arrived.swap(FArrived);
  }
  const bool paused = Paused.load();
  if (FFFMpeg->UseAudio && !paused) {
    TKoxSafeLock temp(SectionTempTracks);
    if (TempTracks->DataSize() > 0) {
      TKoxSafeLock tracks(SectionTracks);
      Tracks->Add(TempTracks.get());
    }
    TempTracks->Clear();
  }
  const bool withSound = FFFMpeg->UseAudio && !FAwaitingSize.load();
  if (FRebase && !paused) {
    FRebase = false;
    // The slots go on from the end of the pause (its time is not in the
    // file), in the phase of the first frame after it.
    if (FHasOrigin) FOriginUs = now - FNextSlot * 1000000 / FFramePerSec;
    FPhaseFromFrame = true;
  }
  // The file starts with the first frame; with sound, at its start (empty
  // frames until the first one).
  if (!FHasOrigin && arrived.empty() && withSound && !paused && !FFFMpeg->ErrInit()) {
    FOriginUs = now;
    FHasOrigin = true;
  }
  for (TStampedFrame& f : arrived) PlaceFrame(std::move(f));
  if (paused) {
    // What came before the pause is written once, every slot up to it; then
    // nothing until it ends.
    if (!FRebase) {
      WriteToLastTick();
      FRebase = true;
    }
    return !FSteps.empty();
  }
  if (FHasOrigin && ATick) {
    const Int64 current = SlotOf(now);
    FTickSlot = current;
    FHasTickSlot = true;
    // No frame still to come can claim the pending frame's slot.
    if (FPending.Bitmap && current > FPendingSlot) CommitPending();
    // Slots the source left empty show its last frame; the one before the
    // current stays open for a late frame.
    while (FNextSlot < current - 1) Repeat();
  }
  return !FSteps.empty() || withSound;
}

void TKoFFMpegEncode::EncodeSteps() {
  std::vector<std::unique_ptr<TKoxBitmap>> steps;
  steps.swap(FSteps);
  for (std::unique_ptr<TKoxBitmap>& step : steps) {
    if (step) {
      TKoxSafeLock lock(SectionLastFrame);
      std::swap(LastFrame, step);
    }
    Recycle(std::move(step));
    FFFMpeg->EncodeVideoFrameAndAudio();
  }
  if (steps.empty() && FFFMpeg->UseAudio) FFFMpeg->EncodeAudioFrames();
}

void TKoFFMpegEncode::FinishRecording() {
  if (!FFFMpeg || FFFMpeg->ErrInit()) return;
  // The frames that came since the last tick, then every slot up to that
  // tick's (a paused recording wrote them when the pause began).
  (void)TakeInputs(false);
  WriteToLastTick();
  EncodeSteps();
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
