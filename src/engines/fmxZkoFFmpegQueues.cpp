/*
 * Paces video frames: a worker thread takes copied bitmaps in order, waits until each is due and
 * hands it to its owner. AddBitmap feeds the queue from other threads; Execute asks the owner for
 * the delay and whether to drop, then sleeps on the clock and delivers. One mutex guards the queue
 * and its flags, while TKoFFmpegStop has its own so that a sleep can be cut short. FinishAndWait
 * lets the queue run empty first, TerminateAndWait abandons what is left.
 */
#include "engines/fmxZkoFFmpegQueues.h"

#include <pthread.h>

#include <chrono>
#include <cmath>

#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoFFMpeg5_api.inc"
extern "C" {
#include <libavutil/time.h>
}
#include "foundation/fmxZkoType.h"
#include "rtl/Mutex.h"

namespace kelvora {

// ---- stop flag and clock ----

void TKoFFmpegStop::Stop() {
  {
    // Set under the lock, so a waiter cannot miss the wake between testing the flag and going to
    // sleep.
    TKoxMutexLock lock(FLock);
    FStopped = true;
  }
  FWake.notify_all();
}

bool TKoFFmpegStop::Stopped() const {
  TKoxMutexLock lock(FLock);
  return FStopped;
}

bool TKoFFmpegStop::WaitFor(Int64 Ms) {
  TKoxUniqueLock lock(FLock);
  // The deadline is fixed once, so spurious wakes do not lengthen the wait. Zero or negative Ms
  // only reports the flag.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms > 0 ? Ms : 0);
  while (Ms > 0 && !FStopped && FWake.wait_until(lock, until) == std::cv_status::no_timeout) {
  }
  return !FStopped;
}

bool TKoFFmpegStop::WaitUntil(std::chrono::steady_clock::time_point Deadline) {
  TKoxUniqueLock lock(FLock);
  while (!FStopped && FWake.wait_until(lock, Deadline) == std::cv_status::no_timeout) {
  }
  return !FStopped;
}

Int64 TKoFFmpegClock::Microseconds() {
  // Both branches give wall-clock time since the Unix epoch, which may jump when the system time
  // is set.
  if (ff::av_gettime) return KOFF(av_gettime)();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Int64 TKoFFmpegClock::Ticks() { return KoxGetTickCount(); }

bool TKoFFmpegClock::Sleep(Int64 Ms, TKoFFmpegStop& Stop) { return Stop.WaitFor(Ms); }

TKoFFmpegClock& KoxFFmpegSystemClock() {
  static TKoFFmpegClock clock;
  return clock;
}

Int64 KoxFFmpegDelayMs(double Delay) {
  // Adding a half before rounding in effect rounds up: 0.0402 s gives 40.7, so 41 ms, and 0.0397 s
  // gives 40.2, so 40 ms. The negated test below also catches NaN, which compares false, and turns
  // it into one hour.
  const double ms = std::nearbyint(Delay * 1000 + 0.5);
  // A clock gone wild must not put a thread to sleep for ages.
  if (!(ms < 3.6e6)) return 3600000;
  if (!(ms > -3.6e6)) return -3600000;
  return static_cast<Int64>(ms);
}

// ---- frames ----

void TKoFFmpegBitmapItem::Init(const TKoxBitmap* ABitmap, double APts) {
  FBitmap = std::make_unique<TKoxBitmap>(ABitmap);
  FPts = APts;
}

void TKoFFmpegBitmapCollection::AddBitmap(const TKoxBitmap* ABitmap, double APts) {
  FItems.emplace_back().Init(ABitmap, APts);
}

void TKoFFmpegBitmapCollection::Append(TKoFFmpegBitmapItem&& AItem) { FItems.push_back(std::move(AItem)); }

// Oldest first; on an empty queue both outputs stay as they were.
bool TKoFFmpegBitmapCollection::PopBitmap(std::unique_ptr<TKoxBitmap>& ABitmap, double& APts) {
  if (FItems.empty()) return false;
  ABitmap = std::move(FItems.front().FBitmap);
  APts = FItems.front().FPts;
  FItems.pop_front();
  return true;
}

// ---- the thread ----

TKoFFmpegBitmapQueueThread::TKoFFmpegBitmapQueueThread(TKoFFmpegBitmapQueueOwner* AOwner) : FOwner(AOwner) {}

// A std::thread destroyed while joinable ends the process, so the worker is joined here first.
TKoFFmpegBitmapQueueThread::~TKoFFmpegBitmapQueueThread() { TerminateAndWait(); }

void TKoFFmpegBitmapQueueThread::Start() {
  if (FThread.joinable()) return;
  FThread = std::thread([this] { Execute(); });
}

void TKoFFmpegBitmapQueueThread::AddBitmap(const TKoxBitmap* ABitmap, double APts) {
  // The copy is made outside the lock: a 1080p picture takes a while.
  TKoFFmpegBitmapItem item;
  item.Init(ABitmap, APts);
  {
    TKoxMutexLock lock(FBitmapsCriticalSection);
    FBitmaps.Append(std::move(item));
    FNewBitmap = true;
  }
  FNewBitmapEvent.notify_one();
}

// AddBitmap never refuses a frame, so holding back is up to the caller. Exactly FullCount frames
// do not yet count as full.
bool TKoFFmpegBitmapQueueThread::IsFull() const { return Count() > FullCount; }

size_t TKoFFmpegBitmapQueueThread::Count() const {
  TKoxMutexLock lock(FBitmapsCriticalSection);
  return FBitmaps.Count();
}

void TKoFFmpegBitmapQueueThread::Terminate() {
  {
    TKoxMutexLock lock(FBitmapsCriticalSection);
    FTerminated = true;
  }
  // The worker may be waiting in either of two places: this event ends the wait for a frame, FStop
  // the sleep before delivery.
  FNewBitmapEvent.notify_all();
  FStop.Stop();
}

void TKoFFmpegBitmapQueueThread::FinishAndWait() {
  {
    TKoxMutexLock lock(FBitmapsCriticalSection);
    FFinishing = true;
  }
  FNewBitmapEvent.notify_all();
  // A thread cannot join itself, so a call from within the owner's callbacks returns without
  // waiting.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TKoFFmpegBitmapQueueThread::TerminateAndWait() {
  Terminate();
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

bool TKoFFmpegBitmapQueueThread::PopBitmap(std::unique_ptr<TKoxBitmap>& ABitmap, double& APts) {
  TKoxMutexLock lock(FBitmapsCriticalSection);
  return FBitmaps.PopBitmap(ABitmap, APts);
}

void TKoFFmpegBitmapQueueThread::Execute() {
  ::pthread_setname_np(::pthread_self(), FThreadName.substr(0, 15).c_str());
  bool first = true;
  try {
    for (;;) {
      std::unique_ptr<TKoxBitmap> bitmap;
      double pts = 0;
      {
        TKoxUniqueLock lock(FBitmapsCriticalSection);
        if (FTerminated) break;
        if (!FBitmaps.PopBitmap(bitmap, pts)) {
          // Tested only once the queue is empty, so frames queued before the finish are still
          // paced and delivered.
          if (FFinishing) break;
          FNewBitmapEvent.wait(lock, [this] { return FTerminated || FNewBitmap || FFinishing; });
          // Cleared under the lock before the queue is looked at again; a frame added later sets
          // it anew.
          FNewBitmap = false;
          continue;
        }
        if (FTerminated) break;  // a frame taken after the stop is freed undelivered
      }
      // The owner is called with the queue unlocked, so AddBitmap is not held up by slow timing or
      // drawing.
      double delay = FOwner->ComputeVideoFrameDelay(pts);
      const bool drop = FOwner->ShouldDropFrame(delay, first);
      // The result of DoOnDropFrame decides, not drop itself. A skipped frame leaves first true,
      // as only a delivery clears it.
      if (FOwner->DoOnDropFrame(drop)) continue;
      const Int64 ms = KoxFFmpegDelayMs(delay);
      // Frames due within 1 ms, or late, go out at once. A false Sleep means stopped, and the
      // frame is freed undelivered.
      if (ms > 1 && !FOwner->Clock().Sleep(ms, FStop)) break;
      // The bitmap is freed at the end of this pass, so the owner must not keep the pointer.
      FOwner->DeliverQueuedImage(bitmap.get());
      ++FDelivered;
      first = false;
    }
  } catch (...) {
    // The engine's stop waits for this body: it must end, not raise.
  }
}

}  // namespace kelvora
