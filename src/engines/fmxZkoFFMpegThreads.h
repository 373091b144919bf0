// The recorder's encode thread: keeps the newest frame and the sound that has
// arrived, and on a fixed frame clock has its FFmpeg engine encode one video
// frame and every whole audio frame on offer, so a file gets exactly one
// frame per frame period whatever rate the sources deliver at.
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
#include <memory>
#include <mutex>
#include <string>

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
  // the thread. Nothing without an engine.
  void Run();
  // Dropped while Paused; the caller keeps what it passes.
  void AddFrame(const TKoxBitmap* AImg);
  // Appends the whole stream (PCM in the engine's input format).
  void AddTrackData(TStream* AStream);
  void AddTrack(const TKoxTrack* ATrack);
  // Drops the audio not yet encoded.
  void Clear();
  // Finishes the file (remaining audio, encoder tails, trailer), then sets
  // the stop flag; later ticks write nothing.
  void Abort() override;
  // Abort, then Clear.
  void StopMedia();

  // The engine's events, on the thread that encodes, under the engine's lock.
  void DoNextVideoFrame(void* Frame);
  // Raises EKoMediaError "Too small input buffer for audio encoding" when
  // more is asked than the engine's input buffer holds.
  void DoNextAudioFragment(void* Buffer, Integer& NbSamples, bool AllowIncomplete);
  // One tick's move of the inputs; true when the tick encodes.
  bool FillVideoFrameAndAudio();

  ffm::TKoxFFMPEG* FFMpeg() const { return FFFMpeg.get(); }
  TObject* Owner() const { return FOwner; }
  Integer FramePerSec() const { return FFramePerSec; }
  bool FirstFrameReceived() const { return FFirstFrameReceived.load(); }
  // Why the body ended early ("" when it did not); read after it finished.
  std::string ErrorText() const;

  // While set, inputs are dropped and ticks encode nothing; the schedule
  // runs on.
  std::atomic<bool> Paused{false};

  TKoCriticalSection SectionTempTracks, SectionTracks, SectionTempLastFrame, SectionLastFrame;

protected:
  void Execute() override;
  void TerminatedSet() override { FStop.Stop(); }
  // One tick: the engine encodes when FillVideoFrameAndAudio allows.
  virtual void DoRepeat();

private:
  TObject* const FOwner;
  const std::string FOutputFileName;
  const Integer FFramePerSec;
  TKoEncodeClock* const FClock;
  TKoFFmpegStop FStop;  // set by Terminate: cuts the sleep between ticks
  std::atomic<bool> FFirstFrameReceived{false};

  std::unique_ptr<TKoxTrack> TempTracks;      // guarded by SectionTempTracks
  std::unique_ptr<TKoxTrack> Tracks;          // guarded by SectionTracks
  std::unique_ptr<TKoxBitmap> TempLastFrame;  // guarded by SectionTempLastFrame
  bool FNewFrame = false;                     // guarded by SectionTempLastFrame
  std::unique_ptr<TKoxBitmap> LastFrame;      // guarded by SectionLastFrame
  std::unique_ptr<TKoxBitmap> FFittedFrame;   // guarded by SectionLastFrame
  std::unique_ptr<ffm::TKoxFFMPEG> FFFMpeg;

  mutable TKoxMutex FErrorLock;
  std::string FErrorText KOX_GUARDED_BY(FErrorLock);
};

}  // namespace kelvora
