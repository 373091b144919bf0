// Run-time library stand-in: the platform thread class with the main thread's
// synchronise queue. Workers reach the main thread only through Synchronize
// and Queue; the main thread runs queued calls in CheckSynchronize, which the
// UI framework layer's event loop calls (or a test's pump).
//
// Creating threads: a thread whose constructor is told not to start suspended
// starts only in AfterConstruction, once the most-derived constructor has
// finished, so a body never sees a half-built object. Create such threads
// with KoxCreate<T>(...) (which runs AfterConstruction), or create them
// suspended and call Start (StartThread for the suite's threads) when the
// object is ready.
//
// Stopping threads: Terminate sets the flag, signals the thread's wake
// descriptor (WakeHandle) and wakes every KoxWaitUntil. A body that blocks in
// poll() on sockets or sound devices polls WakeHandle beside them
// (KoxPollWithWake does both), so a stop takes milliseconds, not a time-out.
#pragma once

#include <poll.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rtl/Mutex.h"
#include "rtl/SyncObjs.h"
#include "rtl/System.h"

namespace kelvora {

using TThreadMethod = std::function<void()>;

class TThread : public TObject {
public:
  // CreateSuspended false: the body starts in AfterConstruction (see above).
  explicit TThread(bool CreateSuspended);
  // A thread still running is terminated and waited for before it dies.
  ~TThread() override;

  // Starts a thread that was created not suspended; KoxCreate calls it once
  // the most-derived constructor has finished. Overrides call the inherited one.
  void AfterConstruction() override;
  // Starts a thread created suspended; raises EThread when already started.
  // When the system cannot make the thread (out of threads or memory) the
  // std::system_error of std::thread passes on and the object stays
  // suspended, so it can be freed (or started again) as a thread that never
  // started.
  void Start();
  // Tests make Start fail as an exhausted system does (std::system_error,
  // EAGAIN) for the threads Picks selects; an empty Picks ends it. Any thread.
  static void SetStartFailureForTest(std::function<bool(const TThread&)> Picks);
  // Asks the body to end: sets Terminated, signals WakeHandle, wakes every
  // KoxWaitUntil, then calls TerminatedSet.
  void Terminate();
  // Blocks until the body and the termination notification have run. On the
  // main thread, synchronised calls keep running as they arrive while it
  // waits. Returns the ReturnValue.
  int32_t WaitFor();
  // Waits on the thread's waitable handle, signalled after the termination
  // notification has run (or at once for a thread that never started).
  TWaitResult WaitForHandle(uint32_t TimeoutMs);

  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  bool Suspended() const { return !FStarted.load(std::memory_order_acquire); }
  bool Started() const { return FStarted.load(std::memory_order_acquire); }
  // The body and its termination notification have run; nothing of the
  // derived object runs on the thread any more.
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  bool FreeOnTerminate() const;
  void SetFreeOnTerminate(bool Value);
  int32_t ReturnValue() const { return FReturnValue; }
  void SetReturnValue(int32_t Value) { FReturnValue = Value; }
  std::exception_ptr FatalException() const { return FFatalException; }
  // The OS thread id once started, else the default id.
  std::thread::id ThreadID() const { return FThreadID; }

  // A descriptor that polls readable (POLLIN) once Terminate has been called
  // and stays so; -1 when it cannot be made (out of descriptors). Made on
  // first use, closed with the thread; never read it, never close it. Any
  // thread.
  int WakeHandle() const;

  // Raised on the main thread (through Synchronize) after the body ends; for
  // a thread that never started, on the thread that finishes it. Assigned on
  // any thread (the handler is guarded).
  TKoxGuardedEvent<TNotifyEvent> OnTerminate;

  // Runs Method on the main thread and waits for it; inline when called on the
  // main thread. An exception raised by Method is re-raised in the caller.
  void Synchronize(const TThreadMethod& Method);
  static void Synchronize(TThread* Thread, const TThreadMethod& Method);
  // Runs Method on the main thread later and returns at once; inline when
  // called on the main thread.
  void Queue(const TThreadMethod& Method);
  static void Queue(TThread* Thread, const TThreadMethod& Method);
  // Queues Method for the main thread even when called on it.
  static void ForceQueue(TThread* Thread, const TThreadMethod& Method);
  // Drops calls queued by Thread that have not run yet.
  static void RemoveQueuedEvents(TThread* Thread);

  static std::thread::id MainThreadID();
  static bool IsMainThread();
  // Marks the calling thread as the main thread; the package start-up calls it.
  static void InitMainThread();
  // Names the calling OS thread (cut to the 15 bytes Linux allows).
  static void NameThreadForDebugging(const std::string& Name);
  static TThread* CurrentThread();  // nil outside TThread bodies

protected:
  virtual void Execute() = 0;
  // Raises OnTerminate on the main thread when assigned (on the calling
  // thread inside DoTerminateOnCaller).
  virtual void DoTerminate();
  // Runs DoTerminate with OnTerminate raised on the calling thread: the
  // notification of a thread that never started must not wait for the main
  // thread, which may itself be waiting for the caller.
  void DoTerminateOnCaller();
  // What the constructor was told.
  bool CreatedSuspended() const { return FCreateSuspended; }
  // Called by Terminate after the flag is set.
  virtual void TerminatedSet() {}
  // Free() stops a running thread here, while the derived object (which
  // Execute uses) is still whole.
  void BeforeDestruction() override;

private:
  void ThreadProc();

  bool FCreateSuspended;
  bool FTerminateOnCaller = false;  // set and read by the one thread in DoTerminateOnCaller
  mutable std::atomic<int> FWakeFd{-1};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  mutable TKoxMutex FFreeLock;
  bool FFreeOnTerminate KOX_GUARDED_BY(FFreeLock) = false;
  int32_t FReturnValue = 0;
  std::exception_ptr FFatalException;
  std::thread FThread;
  std::thread::id FThreadID;
  TEvent FDone{true, false};  // the waitable handle
  // Opened by Start once FThread is assigned: a body that ends (and frees
  // itself) at once must not race Start's writes.
  TEvent FStartGate{true, false};
};

// Runs the calls queued for the main thread. Waits up to Timeout ms for one
// to arrive when none is pending. Returns true when any call ran. Must be
// called on the main thread; may be re-entered from inside a queued call.
bool CheckSynchronize(int Timeout = 0);

// Waits until Cond() holds, at most TimeoutMs (INFINITE: no limit); returns
// the last result of Cond. Cond is tested at once, after every KoxWakeWaiters
// and, on the main thread, after each synchronised call, which keep running
// as they arrive while it waits. Whoever makes Cond true calls
// KoxWakeWaiters afterwards (Terminate, a thread's end, TCriticalSection's
// Release with waiters and the suite's threads do). Cond is tested once per
// round and the wait returns as soon as it holds, so a Cond with a side
// effect (a TryEnter) is fine. Any thread.
bool KoxWaitUntil(const std::function<bool()>& Cond, uint32_t TimeoutMs);
// Wakes every KoxWaitUntil to test its condition again. Cheap when nobody
// waits. Any thread, any lock held.
void KoxWakeWaiters();

// What KoxPollWithWake returns when the wake descriptor became readable.
constexpr int KoxPollWoken = -2;
// poll() over Fds that also watches a thread's WakeHandle and returns
// KoxPollWoken as soon as that thread is asked to stop (also when Fds are
// ready at the same moment: a stop comes first). Otherwise it returns as
// poll does: the number of Fds entries with revents set, 0 when TimeoutMs
// passed (-1: no limit), -1 on an error with errno set. EINTR is retried
// with the time that is left. The first form watches the calling TThread
// body's own WakeHandle (plain poll on other threads); WakeHandle -1 means
// none. Count may be 0 (a stoppable sleep).
int KoxPollWithWake(pollfd* Fds, nfds_t Count, int TimeoutMs);
int KoxPollWithWake(pollfd* Fds, nfds_t Count, int TimeoutMs, int WakeHandle);

// Called whenever a call is queued for the main thread; the UI framework
// layer sets it to wake its event loop. May be called on any thread.
void SetWakeMainThread(std::function<void()> Wake);

// The process-wide "application terminating" flag; setting it wakes every
// KoxWaitUntil.
bool KoxApplicationTerminating();
void KoxSetApplicationTerminating(bool Value);

}  // namespace kelvora
