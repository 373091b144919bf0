// The timed frame queue of the FFmpeg engine: while a stream plays with its
// sound, the decoding thread queues a copy of each scaled picture with its
// time, and the queue's own thread hands them out when they are due on the
// engine's clock. Also the clock every pacing wait of the engine goes
// through, so tests can put their own.
//
// Threads: AddBitmap, IsFull and Terminate on the engine's decoding thread
// (Terminate also from an aborting thread); the body on the queue's thread.
// The engine owns the queue and joins its thread before freeing it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/fmxZkoBitmap.h"
#include "rtl/Mutex.h"
#include "rtl/System.h"

namespace kelvora {

// A stop flag that cuts waits short.
class TKoFFmpegStop {
public:
  void Stop();
  bool Stopped() const;
  // Waits Ms milliseconds or until stopped; false when stopped.
  bool WaitFor(Int64 Ms);
  // Waits until the steady clock reaches Deadline or until stopped; false
  // when stopped.
  bool WaitUntil(std::chrono::steady_clock::time_point Deadline);

private:
  mutable TKoxMutex FLock;
  TKoxCondition FWake;
  bool FStopped KOX_GUARDED_BY(FLock) = false;
};

// Where the engine reads time and sleeps for pacing. The default is the
// system's: the wall clock of av_gettime and a sleep cut by the stop. (The
// 20 s cut-off of a blocking FFmpeg call reads the tick counter of
// TKoFFmpegInterrupt::Now.) Any thread.
class TKoFFmpegClock {
public:
  virtual ~TKoFFmpegClock() = default;
  // Microseconds of the wall clock (av_gettime).
  virtual Int64 Microseconds();
  // Monotonic milliseconds (KoxGetTickCount): what cuts off a blocking call
  // that makes no progress, so a wall-clock step cannot.
  virtual Int64 Ticks();
  // Sleeps Ms milliseconds unless Stop comes first; false when stopped.
  virtual bool Sleep(Int64 Ms, TKoFFmpegStop& Stop);
};

// The clock of the process (shared, stateless).
TKoFFmpegClock& KoxFFmpegSystemClock();

// A pacing delay in seconds as whole milliseconds (delay x 1000 + 0.5,
// halves to even): what the engine and the queue sleep before a frame.
Int64 KoxFFmpegDelayMs(double Delay);

// What the queue asks of the engine that feeds it, on the queue's thread.
class TKoFFmpegBitmapQueueOwner {
public:
  virtual ~TKoFFmpegBitmapQueueOwner() = default;
  virtual double ComputeVideoFrameDelay(double APts) = 0;
  virtual bool ShouldDropFrame(double& ADelay, bool AIsFirstFrame) = 0;
  virtual bool DoOnDropFrame(bool ADropIt) = 0;
  virtual TKoFFmpegClock& Clock() = 0;
  // Hands a due frame out; the frame is freed right after.
  virtual void DeliverQueuedImage(TKoxBitmap* ABitmap) = 0;
};

// One queued frame: a private copy of the picture and its time in seconds.
struct TKoFFmpegBitmapItem {
  std::unique_ptr<TKoxBitmap> FBitmap;
  double FPts = 0;
  void Init(const TKoxBitmap* ABitmap, double APts);
};

// First in, first out.
class TKoFFmpegBitmapCollection {
public:
  void AddBitmap(const TKoxBitmap* ABitmap, double APts);
  void Append(TKoFFmpegBitmapItem&& AItem);
  // False when empty; else the oldest frame, now the caller's.
  bool PopBitmap(std::unique_ptr<TKoxBitmap>& ABitmap, double& APts);
  size_t Count() const { return FItems.size(); }

private:
  std::deque<TKoFFmpegBitmapItem> FItems;
};

class TKoFFmpegBitmapQueueThread {
public:
  // More than this many frames queued: the producer reads nothing for a
  // while (bounds the memory and the latency the queue adds).
  static constexpr size_t FullCount = 9;

  explicit TKoFFmpegBitmapQueueThread(TKoFFmpegBitmapQueueOwner* AOwner);
  // Terminates and joins; frames still queued are freed undelivered.
  ~TKoFFmpegBitmapQueueThread();
  TKoFFmpegBitmapQueueThread(const TKoFFmpegBitmapQueueThread&) = delete;
  TKoFFmpegBitmapQueueThread& operator=(const TKoFFmpegBitmapQueueThread&) = delete;

  void Start();
  // Queues a copy of ABitmap (the caller keeps it) and wakes the thread.
  void AddBitmap(const TKoxBitmap* ABitmap, double APts);
  bool IsFull() const;
  size_t Count() const;
  // Ends the body soon: wakes a waiting thread and cuts its pacing sleep.
  void Terminate();
  // At the end of the input: the body hands out every frame still queued,
  // each at its time, then ends; waits for that. A Terminate meanwhile (an
  // abort) cuts it short.
  void FinishAndWait();
  // Terminate, then wait for the body to end.
  void TerminateAndWait();
  // How many frames the body has handed out.
  Int64 Delivered() const { return FDelivered.load(); }

private:
  void Execute();
  bool PopBitmap(std::unique_ptr<TKoxBitmap>& ABitmap, double& APts);

  const std::string FThreadName = "KoFFmpegQueue";
  TKoFFmpegBitmapQueueOwner* const FOwner;
  // One lock: FBitmapsCriticalSection guards the frames and the new-frame
  // signal; nothing else is taken under it.
  mutable TKoxMutex FBitmapsCriticalSection;
  TKoxCondition FNewBitmapEvent;
  TKoFFmpegBitmapCollection FBitmaps;  // guarded by FBitmapsCriticalSection
  bool FNewBitmap = false;             // guarded by FBitmapsCriticalSection
  bool FTerminated = false;            // guarded by FBitmapsCriticalSection
  bool FFinishing = false;             // guarded by FBitmapsCriticalSection
  TKoFFmpegStop FStop;                 // cuts the pacing sleep
  std::atomic<Int64> FDelivered{0};
  std::thread FThread;
};

}  // namespace kelvora
