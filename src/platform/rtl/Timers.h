// Run-time library stand-in: the process-wide timer queue and the framework
// timer. Timer-queue callbacks run on the queue's one worker thread; TTimer's
// OnTimer runs on the main thread. Any thread may create, change and delete.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "rtl/Classes.h"
#include "rtl/Mutex.h"
#include "rtl/Thread.h"

namespace kelvora {

using TTimerCallback = std::function<void()>;
// 0 is never a valid timer.
using TTimerHandle = uint64_t;

// A group of timers served by the process-wide timer thread, in the manner
// of a Windows timer queue. Callbacks run one at a time on that thread at
// their due times (steady clock); an exception escaping one is dropped.
// Deleting a timer (or the queue) waits for its callback when it is running
// on the timer thread, except when called on that thread (from a callback),
// where it never waits. On the main thread the wait keeps the synchronise
// queue running, so a callback blocked in Synchronize cannot deadlock it.
class TTimerQueue : public TObject {
public:
  TTimerQueue() = default;
  // Deletes every timer of the queue, waiting for a running callback.
  ~TTimerQueue() override;

  // Fires first after DueTime ms, then every Period ms (0: only once; the
  // timer stays until deleted and can be re-armed with ChangeTimer).
  // Returns 0 when the timer thread has been shut down.
  TTimerHandle CreateTimer(TTimerCallback Callback, uint32_t DueTime, uint32_t Period);
  // Re-arms a timer: next firing after DueTime ms, then every Period ms.
  // False when the timer is not (or no longer) in this queue.
  bool ChangeTimer(TTimerHandle Timer, uint32_t DueTime, uint32_t Period);
  // Removes a timer; it never fires again once this returns. With
  // WaitForCallback, also waits for a callback of it that is running (see
  // above). False when the timer is not in this queue.
  bool DeleteTimer(TTimerHandle Timer, bool WaitForCallback = true);
  // Removes every timer of the queue.
  void DeleteAll(bool WaitForCallbacks = true);

private:
  TKoxMutex FLock;
  std::set<TTimerHandle> FTimers KOX_GUARDED_BY(FLock);
};

// True on the timer thread (inside a timer-queue callback).
bool KoxIsTimerThread();

// Package start-up and shut-down of the timer thread. The thread itself
// starts on the first timer; shut-down drops every timer and joins it.
void KoxTimersStartup();
void KoxTimersShutdown();

// The framework timer: raises OnTimer on the main thread every Interval ms
// while Enabled. Enabled and Interval may be changed from any thread; the
// change takes effect at once and never blocks on the main thread. A tick
// already queued for the main thread is dropped when the timer is disabled,
// changed or freed, and ticks do not pile up behind a busy main thread.
// Freeing or disabling the timer on another thread waits for a tick that is
// running on the main thread, so once that returns OnTimer is not running and
// never runs again (so such a tick must not wait for that thread). On the
// main thread nothing waits: a tick in progress there is the caller itself.
class TTimer : public TComponent {
public:
  explicit TTimer(TComponent* AOwner);
  ~TTimer() override;

  bool Enabled() const;
  void SetEnabled(bool Value);
  // Milliseconds; 0 stops the timer as Enabled = false would.
  uint32_t Interval() const;
  void SetInterval(uint32_t Value);

  // Raised on the main thread; may be assigned on any thread.
  TKoxGuardedEvent<TNotifyEvent> OnTimer;

protected:
  // Raises OnTimer; runs on the main thread for each tick.
  virtual void DoOnTimer();
  void BeforeDestruction() override;

private:
  struct TShared;
  // Re-arms (or stops) the queue timer after a change; FShared->Lock held.
  void UpdateTimer();
  void Stop();
  // Off the main thread: waits until no tick is running; FShared->Lock held.
  void WaitTickDone(TKoxUniqueLock& Lock);

  std::shared_ptr<TShared> FShared;  // also held by queued ticks
  TTimerQueue FQueue;
};

}  // namespace kelvora
