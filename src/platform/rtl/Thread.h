// Run-time library stand-in: the platform thread class with the main thread's
// synchronise queue. Workers reach the main thread only through Synchronize
// and Queue; the main thread runs queued calls in CheckSynchronize, which the
// UI framework layer's event loop calls (or a test's pump).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rtl/SyncObjs.h"
#include "rtl/System.h"

namespace kelvora {

using TThreadMethod = std::function<void()>;

class TThread : public TObject {
public:
  explicit TThread(bool CreateSuspended);
  // A thread still running is terminated and waited for before it dies.
  ~TThread() override;

  // Starts a thread created suspended; raises EThread when already started.
  void Start();
  // Asks the body to end: sets Terminated and calls TerminatedSet.
  void Terminate();
  // Blocks until the body and the termination notification have run. On the
  // main thread, pending synchronised calls keep running while it waits.
  // Returns the ReturnValue.
  int32_t WaitFor();
  // Waits on the thread's waitable handle, signalled after the termination
  // notification has run (or at once for a thread that never started).
  TWaitResult WaitForHandle(uint32_t TimeoutMs);

  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  bool Suspended() const { return !FStarted.load(std::memory_order_acquire); }
  bool Started() const { return FStarted.load(std::memory_order_acquire); }
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  bool FreeOnTerminate() const;
  void SetFreeOnTerminate(bool Value);
  int32_t ReturnValue() const { return FReturnValue; }
  void SetReturnValue(int32_t Value) { FReturnValue = Value; }
  std::exception_ptr FatalException() const { return FFatalException; }
  // The OS thread id once started, else the default id.
  std::thread::id ThreadID() const { return FThreadID; }

  // Raised on the main thread (through Synchronize) after the body ends.
  TNotifyEvent OnTerminate;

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
  // Raises OnTerminate on the main thread when assigned.
  virtual void DoTerminate();
  // Called by Terminate after the flag is set.
  virtual void TerminatedSet() {}
  // Free() stops a running thread here, while the derived object (which
  // Execute uses) is still whole.
  void BeforeDestruction() override;

private:
  void ThreadProc();

  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  mutable std::mutex FFreeLock;
  bool FFreeOnTerminate = false;  // guarded by FFreeLock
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

// Called whenever a call is queued for the main thread; the UI framework
// layer sets it to wake its event loop. May be called on any thread.
void SetWakeMainThread(std::function<void()> Wake);

// The process-wide "application terminating" flag.
bool KoxApplicationTerminating();
void KoxSetApplicationTerminating(bool Value);

}  // namespace kelvora
