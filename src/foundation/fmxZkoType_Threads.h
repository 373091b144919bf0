// The worker-thread base of the suite with its stop protocol, the data thread
// that hands producers' bytes to one callback on its own thread, and the lock
// that the main thread may take without stopping synchronised calls.
// Any thread; the waits here serve the main thread's synchronise queue when
// they run on it, and return as soon as what they wait for holds.
//
// Rules for the suite's threads:
// - Create them suspended and start them with StartThread (or Run) once the
//   object is ready; a thread created not suspended starts in
//   AfterConstruction, so create it with KoxCreate<T>(...).
// - Stop them with KoxFreeThread (owner-held) or
//   KoxTerminateThreadAndWaitForFreeing (free-on-terminate).
// - A body that sleeps on Event is woken by Terminate (and so by Abort, the
//   stop routines and Free). A body that
//   blocks in poll() (sockets, sound devices) polls the thread's WakeHandle()
//   beside its descriptors, best through KoxPollWithWake(fds, n, timeout),
//   which returns KoxPollWoken as soon as Abort/Terminate is called:
//     pollfd fd{FSocket, POLLIN, 0};
//     int r = KoxPollWithWake(&fd, 1, 5000);
//     if (r == KoxPollWoken || Terminated()) return;  // stop requested
// - A body ends with IsState kotsFinish (TKoStateFinisher), which wakes the
//   waits at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtl/Classes.h"
#include "rtl/SyncObjs.h"
#include "rtl/Thread.h"

namespace kelvora {

enum TKoThreadState { kotsNotInit, kotsBeforeRun, kotsRun, kotsFinish };

// Waits Milliseconds; on the main thread, synchronised calls run as they
// arrive meanwhile (pending ones first).
void KoxWait(int Milliseconds);

class TKoBaseThread : public TThread {
public:
  // CreateSuspended false: started by AfterConstruction (KoxCreate).
  explicit TKoBaseThread(bool CreateSuspended);
  void AfterConstruction() override;

  // Written by the thread and the stop routines, read everywhere.
  std::atomic<TKoThreadState> IsState{kotsNotInit};
  // Optional wake-up event, made by a subclass in its constructor and cleared
  // (set to nil) before the subclass frees it; Terminate sets it so that a
  // sleeping body sees the stop request.
  TEvent* Event = nullptr;

  virtual void Abort() { Terminate(); }
  virtual void StopThread() {}

  // Names the calling thread after the class (cut to 15 bytes for Linux).
  void SetName();
  void ExecuteFinished() {}
  bool IsFinished() const { return IsState.load() == kotsFinish; }
  // Lets a thread that was never needed run straight to its end.
  void StartAndFinish();
  // One round of waiting without a stop request.
  bool OnlyWaitFinish(int ATimeWait);

  // The stop-and-wait protocol; AThread is the caller's variable holding this
  // thread, re-read every round.
  template <class T>
  void WaitFinish(T* const& AThread, int ATimeWait, bool AIsTerminate) {
    WaitFinishImpl([this, &AThread] { return static_cast<const TKoBaseThread*>(AThread) == this; }, ATimeWait,
                   AIsTerminate);
  }

  const std::string& ThreadName() const { return FThreadName; }
  // Runs the termination notification of a thread that never started, on the
  // calling thread.
  void FinishNeverStarted();

protected:
  // Wakes a body sleeping on Event. Overrides call the inherited one.
  void TerminatedSet() override;
  // Terminate, then wait for the body and its termination notification (on
  // the main thread synchronised calls run meanwhile). Nothing on the body's
  // own thread or for a thread never started. A most-derived destructor
  // calls it before its fields go, so that `delete` stops the body as Free()
  // does.
  void TerminateAndWait();
  // A body that never ran (terminated before it started) still ends finished.
  void DoTerminate() override {
    IsState.store(kotsFinish);
    KoxWakeWaiters();
    TThread::DoTerminate();
  }

  std::string FThreadName;

private:
  void WaitFinishImpl(const std::function<bool()>& StillHeld, int ATimeWait, bool AIsTerminate);
};

// Sets IsState to kotsFinish when a body ends, whatever ends it.
class TKoStateFinisher {
public:
  explicit TKoStateFinisher(TKoBaseThread* Thread) : FThread(Thread) {}
  ~TKoStateFinisher() {
    FThread->IsState.store(kotsFinish);
    KoxWakeWaiters();
  }

private:
  TKoBaseThread* FThread;
};

// A lock shared by the main thread and workers: SafeEnter never blocks the
// main thread; it serves synchronised calls while it waits and takes the lock
// as soon as it is released (and tries again at least every 50 ms).
class TKoCriticalSection : public TCriticalSection {
public:
  void SafeEnter() KOX_ACQUIRE();
  bool TryEnter_() KOX_TRY_ACQUIRE(true) { return TryEnter(); }
};

// Holds a TKoCriticalSection for a scope, entered with SafeEnter: on the main
// thread the wait keeps serving synchronised calls, so a worker blocked in one
// while it holds the lock can finish.
class KOX_SCOPED_CAPABILITY TKoxSafeLock {
public:
  explicit TKoxSafeLock(TKoCriticalSection& Lock) KOX_ACQUIRE(Lock) : FLock(Lock) { FLock.SafeEnter(); }
  ~TKoxSafeLock() KOX_RELEASE() { FLock.Release(); }
  TKoxSafeLock(const TKoxSafeLock&) = delete;
  TKoxSafeLock& operator=(const TKoxSafeLock&) = delete;

private:
  TKoCriticalSection& FLock;
};

// Paces frames by due time: frame i of a schedule is due at T0 + i * 1000 /
// fps. A frame on time waits for its due time; a late one goes at once and the
// time it lost is taken from the next wait, so the rate holds. A frame late by
// a whole interval or more is not made up for: the schedule starts again at it.
// The rate is set on any thread; Next runs on the stage's thread.
class TKoPacer {
public:
  // Milliseconds on a monotonic clock; nil: the steady clock.
  using TClock = std::function<double()>;
  explicit TKoPacer(TClock Clock = nullptr) : FClock(std::move(Clock)) {}
  // Frames per second; not positive (or not a number) turns pacing off. A
  // new rate starts a new schedule.
  void SetRate(double Fps) { FRate.store(Fps); }
  double Rate() const { return FRate.load(); }
  // Books the next frame and returns how long to wait for its due time (ms,
  // 0 when it is due or late).
  double Next();
  // The next frame starts a new schedule (after a clear or a gap).
  void Restart() { FStarted = false; }
  double Now() const;

private:
  TClock FClock;
  std::atomic<double> FRate{0};
  bool FStarted = false;    // the stage's thread
  double FInterval = 0;     // the stage's thread
  double FDue = 0;          // the stage's thread
};

// The skeleton of every pipeline and stream stage. The body waits on the wake
// event (set by Wake, and by Terminate through TerminatedSet, so a stop wakes
// it at once), runs one Pass, and again, until the stage stops or a pass says
// it is done. It sets the state and the finisher, names the thread, and
// catches what a pass lets out: PassFailed reports it and the body carries on.
// Stopping() is the one answer to "should I stop"; every wait inside a pass is
// cut short by it (SleepCut, PaceFrame, KoxPollWithWake on WakeHandle()).
// A stage that also ends with its owner or the application extends it; the
// owner's Terminate wakes SleepCut too (it wakes every KoxWaitUntil).
class TKoStageThread : public TKoBaseThread {
public:
  explicit TKoStageThread(bool CreateSuspended);
  ~TKoStageThread() override;

  // Any thread. Tested in every wait of the stage: an override stays cheap
  // and never blocks.
  virtual bool Stopping() const { return Terminated(); }
  // Asks for a pass; any thread.
  void Wake() { FWake.SetEvent(); }
  // Waits up to Ms; a stop or a pause (Paused) cuts it short. True when the
  // whole time passed.
  bool SleepCut(double Ms);
  // Waits for the next frame's due time (see TKoPacer); False when a stop or
  // a pause cut the wait.
  bool PaceFrame();
  TKoPacer& Pacer() { return FPacer; }

protected:
  void Execute() final;
  // One unit of work, after a wake-up or once the pass wait has run out.
  // False ends the body.
  virtual bool Pass() = 0;
  // True while the stage is held (being cleared): the body idles and keeps
  // the wake-up, which may have brought work that arrived after the clear.
  virtual bool Paused() const { return false; }
  // What a pass let out; the default reports it as a debug notice. True
  // carries on with the next pass.
  virtual bool PassFailed(const std::string& What);
  // Runs on the stage's thread once the passes have ended, however they
  // ended.
  virtual void PassesEnded() {}
  // How long the body waits for a wake-up before the next pass (INFINITE:
  // until woken). The stage's thread.
  void SetPassWait(uint32_t Ms) { FPassWait = Ms; }
  void TerminatedSet() override;

private:
  TEvent FWake{false, false};
  uint32_t FPassWait = INFINITE;  // the stage's thread
  TKoPacer FPacer;
};

// Hands one buffer from a stage to the next without copying it: the producer
// fills the pending buffer in place (Put), the consumer swaps it whole with
// its own (Take), whose old contents, emptied, become the next pending buffer.
// So two buffers serve the hand-off however long it runs. Back pressure:
// Backlog is true while more than Limit bytes wait; WaitForRoom waits that
// out, woken by every Take and Clear. Any thread.
template <class T>
class TKoHandOff {
public:
  using TSize = std::function<int64_t(const T&)>;
  using TEmpty = std::function<void(T&)>;
  using TSwap = std::function<void(T&, T&)>;
  TKoHandOff(int64_t Limit, TSize SizeOf, TEmpty Empty, TSwap Swap)
      : FLimit(Limit), FSizeOf(std::move(SizeOf)), FEmpty(std::move(Empty)), FSwap(std::move(Swap)) {}

  // Runs Fill on the pending buffer under the hand-off's lock.
  template <class F>
  auto Put(F&& Fill) {
    TKoxLockGuard lock(FLock);
    return Fill(FPending);
  }
  // Swaps the pending buffer with Into when anything waits.
  bool Take(T& Into) {
    {
      TKoxLockGuard lock(FLock);
      if (FSizeOf(FPending) <= 0) return false;
      FSwap(FPending, Into);
      FEmpty(FPending);
    }
    KoxWakeWaiters();  // producers in WaitForRoom
    return true;
  }
  int64_t Size() const {
    TKoxLockGuard lock(FLock);
    return FSizeOf(FPending);
  }
  bool Backlog() const { return Size() > FLimit; }
  void Clear() {
    {
      TKoxLockGuard lock(FLock);
      FEmpty(FPending);
    }
    KoxWakeWaiters();
  }
  // Waits while Backlog holds and Stop does not; Stop is tested on every
  // KoxWakeWaiters (a thread's Terminate is one).
  void WaitForRoom(const std::function<bool()>& Stop) {
    KoxWaitUntil([&] { return Stop() || !Backlog(); }, INFINITE);
  }

private:
  const int64_t FLimit;
  const TSize FSizeOf;
  const TEmpty FEmpty;
  const TSwap FSwap;
  mutable TCriticalSection FLock;
  T FPending KOX_GUARDED_BY(FLock);
};

// Starts a suspended thread; a running thread is left as it is.
void StartThread(TThread* AThread);
// StartThread for a thread the system may be unable to make (out of threads
// or memory): false then, and the thread stays as never started, for its
// owner to free. Why goes to Reason when given.
[[nodiscard]] bool TryStartThread(TThread* AThread, std::string* Reason = nullptr);

// Stops a thread held in a variable, waits for it, clears the variable and
// frees the object.
template <class T>
void KoxFreeThread(T*& AThread) {
  if (!AThread) return;
  AThread->WaitFinish(AThread, 1000, true);
  T* thread = AThread;
  AThread = nullptr;
  if (thread->Started()) {
    // The body has finished; wait for its termination notification too, so
    // the object is never freed under it.
    thread->WaitFor();
  }
  delete thread;
}

// Stops a thread that frees itself and waits until its owner's termination
// handler has cleared the variable.
template <class T>
void KoxTerminateThreadAndWaitForFreeing(T*& AThread, int ATimeWait) {
  if (!AThread) return;
  if (AThread->IsState.load() == kotsNotInit) {
    T* thread = AThread;
    if (thread->OnTerminate) thread->OnTerminate(thread);
    // A never-started thread cannot free itself: do it for it.
    if (thread->FreeOnTerminate()) {
      if (AThread == thread) AThread = nullptr;
      delete thread;
    }
    return;
  }
  AThread->StopThread();
  AThread->Abort();
  // The owner's termination handler clears the variable on the main thread;
  // the thread's end wakes this wait on other threads. ATimeWait bounds each
  // round, in case the variable is cleared by someone who wakes nobody.
  const uint32_t round = ATimeWait > 0 ? static_cast<uint32_t>(ATimeWait) : 1u;
  while (!KoxWaitUntil([&AThread] { return AThread == nullptr; }, round)) {
  }
}

// Bytes appended by producers on any thread, taken whole by one consumer:
// the pending stream and the consumer's change hands by a swap, so bytes are
// never copied twice, and the emptied stream keeps its memory for the next
// bytes. Backlog: more than Limit bytes wait.
class TKoStreamHandOff : public TKoHandOff<std::unique_ptr<TMemoryStream>> {
public:
  explicit TKoStreamHandOff(int64_t Limit);
};

using TKoOnGetData = std::function<void(TObject* Sender, TMemoryStream* AStream, int SourceSize)>;

// Takes bytes from producers on any thread into a pending buffer and hands
// them in batches to OnGetData on its own thread.
// Lock order: AccessSection, then the hand-off's lock; producers take only
// the hand-off's lock.
class TKoDataThread : public TKoStageThread {
public:
  // Above this many pending bytes IsCheckData holds producers back.
  static constexpr int64_t kBacklog = 0x80000;

  explicit TKoDataThread(bool CreateSuspended);
  ~TKoDataThread() override;

  void Run() { StartThread(this); }
  void CopyFrom(TStream* SourceData, int SourceSize);
  void CopyFromBuffer(const void* Buf, int BufSize);
  void Clear();
  void Abort() override;
  // Waits until the pending buffer holds at most 512 KiB (or the thread is
  // terminated); returns False. Woken at once when the thread takes the
  // buffer; on the main thread synchronised calls run meanwhile.
  bool IsCheckData();
  // The position of Data, read under AccessSection (SafeEnter).
  int GetDataSize();

  // Guarded by AccessSection; empty between batches. The batch's bytes
  // arrive by a swap, so the stream it points at changes from batch to batch.
  std::unique_ptr<TMemoryStream> Data;
  // Raised on the thread with AccessSection held; assigned on any thread.
  TKoxGuardedEvent<TKoOnGetData> OnGetData;

protected:
  bool Pass() override;

private:
  TKoStreamHandOff FBytes{kBacklog};
  std::unique_ptr<TKoCriticalSection> AccessSection;
};

}  // namespace kelvora
