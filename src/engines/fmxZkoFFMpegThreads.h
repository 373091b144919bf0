// The recorder's encode thread: keeps the frames and the sound that have
// arrived, and on a fixed frame clock has its FFmpeg engine encode them, one
// video frame per frame period and every whole audio frame on offer.
//
// Each frame is stamped when it arrives and given the frame period (slot)
// its time falls in, the slots counted from the first frame (or, with sound,
// from the start) and in its phase: a source at the recording's rate has
// every frame written in its own slot, with up to half a period of jitter
// either way, and a frame up to one and a half periods late when the next
// one is on time (it takes the free slot before the one they both want); a
// faster source has its surplus frames replaced by newer ones (one frame per
// slot); a slower one, or one that skips a frame, has its last frame
// repeated over the slots it leaves empty. A slot is written
// once no frame can still claim it (one slot behind the clock); at the stop
// and when a pause begins, everything accepted is written, and every slot up
// to the last tick's (the last frame repeated where none came). The engine
// numbers the written frames consecutively from 0, so each frame's time
// stamp is its slot on the stream's time base.
//
// Threads: producers (a source's drawing thread, audio delivery threads) call
// AddFrame, AddTrackData and AddTrack and take only the lock of the input
// they fill; the thread's body moves inputs to the encoder's side once per
// tick. StopMedia and Abort come from the recorder's thread.
//
// The thread runs at normal priority: raising it needs a privilege
// (CAP_SYS_NICE) a desktop application does not have. Ticks are due at
// absolute times of a monotonic clock (frame i at t0 + i x 1000 / fps ms), so
// a late wake-up never adds up and 30 frames/s is exactly 30.
//
// Lock order: the recorder's lock, then the engine's lock, then
// SectionTempTracks before SectionTracks and SectionTempLastFrame before
// SectionLastFrame (an input lock before the matching encoder-side lock,
// never the reverse).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFmpegQueues.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoType_Threads.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "rtl/Mutex.h"

namespace kelvora {

// The time the encode thread schedules on: monotonic microseconds and a wait
// for an absolute time. Tests put their own. Any thread.
class TKoEncodeClock {
public:
  virtual ~TKoEncodeClock() = default;
  virtual Int64 NowUs();
  // Waits until NowUs() reaches DeadlineUs unless Stop comes first; false
  // when stopped.
  virtual bool SleepUntil(Int64 DeadlineUs, TKoFFmpegStop& Stop);
};

// The steady clock of the process (shared, stateless).
TKoEncodeClock& KoxEncodeSystemClock();

class TKoFFMpegEncode : public TKoBaseThread {
public:
  // Created suspended. AFramePerSec below 1 counts as 1. The engine is made
  // when FFmpeg is usable (else FFMpeg() is nil and nothing is encoded);
  // the creator sets its parameters before Run. AClock: nil for the
  // system's; the caller keeps it alive as long as the thread.
  TKoFFMpegEncode(TObject* AOwner, const std::string& AOutputFileName, Integer AFramePerSec,
                  TKoEncodeClock* AClock = nullptr);
  ~TKoFFMpegEncode() override;

  // Opens the file (a failure leaves the engine's ErrInit set), then starts
  // the thread. Nothing without an engine. ASizeFromFirstFrame: the picture
  // size comes with the first frame: only the file is opened now (a failure
  // is reported the same way), and OpenAtSize adds the streams.
  void Run(bool ASizeFromFirstFrame = false);
  // Whether the file waits for its picture size (Run with
  // ASizeFromFirstFrame, no OpenAtSize yet). Any thread.
  bool AwaitingSize() const { return FAwaitingSize.load(); }
  // The engine's output size becomes AWidth x AHeight, and the streams are
  // added and the header written; false (reported through the engine's
  // OnError) when that fails. Called by the producer of the first frame,
  // before its AddFrame.
  bool OpenAtSize(Integer AWidth, Integer AHeight);
  // Whether a recording runs: the file is open, or opened and waiting for
  // its picture size, and the thread has not ended on a failure.
  bool Recording() const;
  // Dropped while Paused; the caller keeps what it passes. Stamped with the
  // thread's clock.
  void AddFrame(const TKoxBitmap* AImg);
  // Appends the whole stream (PCM in the engine's input format); dropped
  // while Paused or while the file waits for its picture size.
  void AddTrackData(TStream* AStream);
  void AddTrack(const TKoxTrack* ATrack);
  // Drops the audio not yet encoded.
  void Clear();
  // Stops the thread, which first writes what was accepted before the stop;
  // then finishes the file (remaining audio, encoder tails, trailer). Later
  // ticks write nothing. Waits for the thread's body to end (the caller is
  // never that thread).
  void Abort() override;
  // Abort, then Clear.
  void StopMedia();

  // The engine's events, on the thread that encodes, under the engine's lock.
  void DoNextVideoFrame(void* Frame);
  // Raises EKoMediaError "Too small input buffer for audio encoding" when
  // more is asked than the engine's input buffer holds.
  void DoNextAudioFragment(void* Buffer, Integer& NbSamples, bool AllowIncomplete);
  // One tick's move of the inputs (the sound, and the frames into their
  // slots); true when the tick encodes.
  bool FillVideoFrameAndAudio();

  ffm::TKoxFFMPEG* FFMpeg() const { return FFFMpeg.get(); }
  TObject* Owner() const { return FOwner; }
  Integer FramePerSec() const { return FFramePerSec; }
  bool FirstFrameReceived() const { return FFirstFrameReceived.load(); }
  // Why the body ended early ("" when it did not); read after it finished.
  std::string ErrorText() const;
  // Raised on the thread when an error ends its body, with the reason.
  std::function<void(TKoFFMpegEncode* Sender, const std::string& Text)> OnBodyError;
  // Raised on the thread when its body ended early (a write into the file
  // failed, or OnBodyError), after the file was finished with what it holds.
  std::function<void(TKoFFMpegEncode* Sender)> OnFailed;
  // Whether the body ended early, as told by OnFailed. Any thread.
  bool Failed() const { return FFailed.load(); }

  // While set, inputs are dropped and ticks encode nothing; the schedule
  // runs on.
  std::atomic<bool> Paused{false};

  TKoCriticalSection SectionTempTracks, SectionTracks, SectionTempLastFrame, SectionLastFrame;

protected:
  void Execute() override;
  void TerminatedSet() override {
    TKoBaseThread::TerminatedSet();
    FStop.Stop();
  }
  // One tick: the engine encodes when FillVideoFrameAndAudio allows.
  virtual void DoRepeat();

private:
  struct TStampedFrame {
    std::unique_ptr<TKoxBitmap> Bitmap;
    Int64 StampUs = 0;
  };
  // At most this many frames wait for the thread (a slow encoder must not
  // grow the memory without bound): beyond, the newest replaces the last.
  static constexpr size_t kMaxWaitingFrames = 8;

  // The slot of a time stamp, the nearest frame period from the origin.
  Int64 SlotOf(Int64 StampUs) const;
  // Places one arrived frame (see the head comment).
  void PlaceFrame(TStampedFrame&& Frame);
  // Writes the pending frame at its slot (or at At when that is earlier and
  // free), the last frame repeated over the slots before it.
  void CommitPending(Int64 At = -1);
  void Repeat();
  // The steps planned, into the engine: each a frame (or the last again).
  void EncodeSteps();
  // After the stop: the frames and sound accepted before it.
  void FinishRecording();
  void Recycle(std::unique_ptr<TKoxBitmap> Bitmap);
  // FillVideoFrameAndAudio; ATick: called for a tick, whose slot counts.
  bool TakeInputs(bool ATick);
  // The pending frame, then the last frame repeated up to the last tick's
  // slot (at the stop and when a pause begins).
  void WriteToLastTick();

  TObject* const FOwner;
  const std::string FOutputFileName;
  const Integer FFramePerSec;
  TKoEncodeClock* const FClock;
  TKoFFmpegStop FStop;  // set by Terminate: cuts the sleep between ticks
  std::atomic<bool> FFirstFrameReceived{false};

  std::atomic<bool> FAwaitingSize{false};
  std::atomic<bool> FFailed{false};

  std::unique_ptr<TKoxTrack> TempTracks;  // guarded by SectionTempTracks
  std::unique_ptr<TKoxTrack> Tracks;      // guarded by SectionTracks
  // The frames added since the last tick, oldest first, and spare bitmaps
  // to copy the next ones into; guarded by SectionTempLastFrame.
  std::deque<TStampedFrame> FArrived;
  std::vector<std::unique_ptr<TKoxBitmap>> FSpare;
  std::unique_ptr<TKoxBitmap> LastFrame;     // guarded by SectionLastFrame
  std::unique_ptr<TKoxBitmap> FFittedFrame;  // guarded by SectionLastFrame
  std::unique_ptr<ffm::TKoxFFMPEG> FFFMpeg;

  // The slots, the thread's own (or, before it runs, its creator's).
  bool FHasOrigin = false;
  Int64 FOriginUs = 0;     // the start of slot 0
  Int64 FNextSlot = 0;     // the first slot not written
  TStampedFrame FPending;  // the newest frame, its slot not yet sure
  Int64 FPendingSlot = 0;
  bool FRebase = false;         // a pause ended: its time is not in the file
  bool FPhaseFromFrame = true;  // the next frame sets the slots' phase
  // The slot of the last tick that ran unpaused with the slots set up.
  bool FHasTickSlot = false;
  Int64 FTickSlot = 0;
  // The frames to encode at this tick (nil: the last frame again).
  std::vector<std::unique_ptr<TKoxBitmap>> FSteps;

  mutable TKoxMutex FErrorLock;
  std::string FErrorText KOX_GUARDED_BY(FErrorLock);
};

}  // namespace kelvora
