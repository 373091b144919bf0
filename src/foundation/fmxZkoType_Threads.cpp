/*
 * Starts, runs, paces and stops worker threads, and moves bytes from producers to a callback on
 * one of them. IsState steers the stop routines: a thread still at kotsNotInit is finished on the
 * caller, while a started one is woken through Event and waited for. Execute repeats Pass after a
 * wake-up or timeout until a stop or a pass that ends it. In the data thread, producers append to
 * FBytes and call Wake; Pass swaps those bytes into Data and hands them on.
 */
#include "foundation/fmxZkoType_Threads.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "foundation/fmxZkoType.h"

namespace kelvora {

// On a worker, zero or less returns at once; on the main thread it still runs the synchronised
// calls already pending.
void KoxWait(int Milliseconds) {
  if (TThread::IsMainThread()) {
    if (Milliseconds <= 0)
      CheckSynchronize(0);
    else
      KoxWaitUntil([] { return false; }, static_cast<uint32_t>(Milliseconds));
    return;
  }
  if (Milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

void StartThread(TThread* AThread) {
  if (!AThread || !AThread->Suspended()) return;
  if (auto* base = dynamic_cast<TKoBaseThread*>(AThread)) {
    // The state leaves kotsNotInit before the start, since a stop routine that still saw it would
    // treat the running thread as never started.
    TKoThreadState expected = kotsNotInit;
    base->IsState.compare_exchange_strong(expected, kotsBeforeRun);
  }
  AThread->Start();
}

bool TryStartThread(TThread* AThread, std::string* Reason) {
  try {
    StartThread(AThread);
    return true;
  } catch (const std::exception& E) {
    if (Reason) *Reason = E.what();
  } catch (...) {
    if (Reason) *Reason = "the thread could not be started";
  }
  // Undoes StartThread's mark, so that the stop routines finish the thread on the caller rather
  // than wait for a body that will not run.
  if (auto* base = dynamic_cast<TKoBaseThread*>(AThread)) {
    TKoThreadState expected = kotsBeforeRun;
    base->IsState.compare_exchange_strong(expected, kotsNotInit);
  }
  return false;
}

TKoBaseThread::TKoBaseThread(bool CreateSuspended) : TThread(CreateSuspended) {}

void TKoBaseThread::AfterConstruction() {
  if (!CreatedSuspended() && !Started()) {
    TKoThreadState expected = kotsNotInit;
    IsState.compare_exchange_strong(expected, kotsBeforeRun);
  }
  TThread::AfterConstruction();
}

void TKoBaseThread::SetName() {
  FThreadName = ClassName();
  NameThreadForDebugging(FThreadName);
}

void TKoBaseThread::TerminatedSet() {
  TThread::TerminatedSet();
  if (TEvent* event = Event) event->SetEvent();
}

void TKoBaseThread::TerminateAndWait() {
  Terminate();
  if (Started() && ThreadID() != std::this_thread::get_id()) WaitFor();
}

void TKoBaseThread::StartAndFinish() {
  if (IsState.load() == kotsNotInit) StartThread(this);
  Terminate();
  if (Event) Event->SetEvent();
}

void TKoBaseThread::FinishNeverStarted() {
  IsState.store(kotsFinish);
  KoxWakeWaiters();
  // On this thread: the main thread may be waiting for the caller.
  DoTerminateOnCaller();
}

bool TKoBaseThread::OnlyWaitFinish(int ATimeWait) {
  switch (IsState.load()) {
    case kotsNotInit:
      FinishNeverStarted();
      return true;
    case kotsFinish:
      return true;
    default:
      break;
  }
  if (Event) Event->SetEvent();
  auto ended = [this] { return IsState.load() == kotsFinish || WaitForHandle(0) == wrSignaled; };
  // With ATimeWait 500 the wait lasts about 1500 ms at most: 1000 for the state or the handle,
  // then 500 for the state alone.
  if (!KoxWaitUntil(ended, 1000) && ATimeWait > 0) {
    KoxWaitUntil([this] { return IsState.load() == kotsFinish; }, static_cast<uint32_t>(ATimeWait));
  }
  return IsState.load() == kotsFinish;
}

void TKoBaseThread::WaitFinishImpl(const std::function<bool()>& StillHeld, int ATimeWait, bool AIsTerminate) {
  // KoxFreeThread deletes the object after this wait, so the thread must not free itself as its
  // body ends.
  SetFreeOnTerminate(false);
  if (IsState.load() == kotsNotInit) {
    FinishNeverStarted();
    return;
  }
  if (AIsTerminate) {
    StopThread();
    Abort();
  }
  // Rounds of at most 100 ms + ATimeWait, each setting Event again; every
  // round ends as soon as the body has finished, the handle is signalled or
  // the variable no longer holds this thread.
  auto done = [&] { return !StillHeld() || IsState.load() == kotsFinish || WaitForHandle(0) == wrSignaled; };
  const uint32_t round = 100 + static_cast<uint32_t>(ATimeWait > 0 ? ATimeWait : 0);
  while (!done()) {
    if (Event) Event->SetEvent();
    KoxWaitUntil(done, round);
  }
}

void TKoCriticalSection::SafeEnter() {
  if (TThread::IsMainThread()) {
    WaitToEnter(50);
  } else {
    Acquire();
  }
}

// ---- the stage skeleton ----

double TKoPacer::Now() const {
  if (FClock) return FClock();
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double TKoPacer::Next() {
  const double fps = FRate.load();
  // Written as a negation so that NaN is caught too; infinity would give an interval of 0.
  if (!(fps > 0) || !std::isfinite(fps)) {
    FStarted = false;
    return 0;
  }
  const double interval = 1000.0 / fps;
  const double now = Now();
  if (!FStarted || interval != FInterval) {
    FStarted = true;
    FInterval = interval;
    FDue = now;
    return 0;
  }
  // At 25 fps the interval is 40 ms. After a first frame at 1000, a call at 1010 is due at 1040
  // and waits 30; one at 1095 is 15 late for 1080 and returns 0; one at 1100 is due at 1120 and
  // waits 20. A call at 1205 is 45 late for 1160, so the schedule moves to 1205.
  double due = FDue + interval;
  // A whole interval late: catching up would send frames back to back.
  if (now - due >= interval) due = now;
  FDue = due;
  return due > now ? due - now : 0;
}

TKoStageThread::TKoStageThread(bool CreateSuspended) : TKoBaseThread(CreateSuspended) { Event = &FWake; }

TKoStageThread::~TKoStageThread() {
  // A subclass stops its body before its own fields go; this only guards a
  // body that still waits on FWake.
  if (Started() && !Finished()) {
    Terminate();
    WaitFor();
  }
  // FWake is destroyed before the base part, which must not find a pointer to it.
  Event = nullptr;
}

void TKoStageThread::TerminatedSet() {
  TKoBaseThread::TerminatedSet();
  FWake.SetEvent();
}

bool TKoStageThread::SleepCut(double Ms) {
  if (Stopping() || Paused()) return false;
  if (!(Ms > 0)) return true;
  // Rounded up so that 16.2 ms waits 17, not less than asked; the cap keeps a huge value from
  // overflowing the conversion or becoming an endless wait.
  const uint32_t ms = Ms >= double(INFINITE - 1) ? INFINITE - 1 : static_cast<uint32_t>(std::ceil(Ms));
  return !KoxWaitUntil([this] { return Stopping() || Paused(); }, ms);
}

bool TKoStageThread::PaceFrame() { return SleepCut(FPacer.Next()); }

bool TKoStageThread::PassFailed(const std::string& What) {
  if (KoxDebugToStderr()) KoxDebugNotice(ThreadName(), 0, "a pass failed: " + What);
  return true;
}

void TKoStageThread::Execute() {
  IsState.store(kotsRun);
  // Destroyed only after PassesEnded below has run, so kotsFinish is not seen while that work is
  // still going on.
  TKoStateFinisher finisher(this);
  SetName();
  for (;;) {
    const TWaitResult r = FWake.WaitFor(FPassWait);
    if (Stopping()) break;
    if (r != wrSignaled && r != wrTimeout) break;
    if (Paused()) {
      KoxWaitUntil([this] { return Stopping() || !Paused(); }, 50);
      FWake.SetEvent();
      continue;
    }
    bool more = true;
    try {
      more = Pass();
    } catch (const std::exception& e) {
      more = PassFailed(e.what());
    } catch (...) {
      more = PassFailed("unknown exception");
    }
    if (!more || Stopping()) break;
  }
  try {
    PassesEnded();
  } catch (const std::exception& e) {
    (void)PassFailed(e.what());
  } catch (...) {
    (void)PassFailed("unknown exception");
  }
}

// ---- TKoDataThread ----

TKoStreamHandOff::TKoStreamHandOff(int64_t Limit)
    : TKoHandOff<std::unique_ptr<TMemoryStream>>(
          Limit, [](const std::unique_ptr<TMemoryStream>& S) { return S->Size(); },
          [](std::unique_ptr<TMemoryStream>& S) { S->SetSize(0); },
          [](std::unique_ptr<TMemoryStream>& Pending, std::unique_ptr<TMemoryStream>& Into) {
            Pending.swap(Into);
          }) {
  // The base leaves the pending pointer null, and the size and empty functions dereference it, so
  // a stream is made before first use.
  Put([](std::unique_ptr<TMemoryStream>& Pending) { Pending = std::make_unique<TMemoryStream>(); });
}

TKoDataThread::TKoDataThread(bool CreateSuspended) : TKoStageThread(CreateSuspended) {
  Data = std::make_unique<TMemoryStream>();
  AccessSection = std::make_unique<TKoCriticalSection>();
}

TKoDataThread::~TKoDataThread() {
  // The owner stops the thread first; a body still running here would use
  // the buffers and locks freed below.
  if (Started() && !Finished()) {
    Terminate();
    WaitFor();
  }
  OnGetData = nullptr;
}

void TKoDataThread::CopyFrom(TStream* SourceData, int SourceSize) {
  const bool stored = FBytes.Put([&](std::unique_ptr<TMemoryStream>& Pending) {
    if (Stopping() || !SourceData) return false;
    Pending->Seek(0, soEnd);
    if (SourceSize != 0) {
      // A size of 5000 from a 3000-byte source is cut to 3000; a negative size appends nothing.
      int64_t count = SourceSize;
      if (count > SourceData->Size()) count = SourceData->Size();
      if (count > 0) Pending->CopyFrom(SourceData, count);
    } else {
      Pending->CopyFrom(SourceData, 0);
    }
    return true;
  });
  if (stored) Wake();
}

void TKoDataThread::CopyFromBuffer(const void* Buf, int BufSize) {
  const bool stored = FBytes.Put([&](std::unique_ptr<TMemoryStream>& Pending) {
    if (Stopping()) return false;
    if (BufSize > 0 && Buf) {
      Pending->Seek(0, soEnd);
      Pending->WriteBuffer(Buf, BufSize);
    }
    return true;
  });
  if (stored) Wake();
}

void TKoDataThread::Clear() {
  FBytes.Clear();  // wakes producers in IsCheckData
  // Taken after the hand-off's lock is released, which keeps the lock order. It also waits for a
  // callback in progress on the thread, since Pass holds this lock throughout.
  AccessSection->SafeEnter();
  Data->Clear();
  AccessSection->Release();
}

// Terminates before clearing: producers test Stopping under the hand-off's lock, so one that gets
// the lock after the clear stores nothing, and bytes stored earlier are dropped.
void TKoDataThread::Abort() {
  TKoStageThread::Abort();  // the stop wakes the body
  Clear();
}

bool TKoDataThread::IsCheckData() {
  // 524288 pending bytes let the producer go on and 524289 hold it. There is no time limit: a
  // take, a clear or a stop ends the wait.
  FBytes.WaitForRoom([this] { return Stopping(); });
  return false;
}

int TKoDataThread::GetDataSize() {
  AccessSection->SafeEnter();
  const int64_t position = Data->Position();
  AccessSection->Release();
  return static_cast<int>(position);
}

bool TKoDataThread::Pass() {
  TKoxLockGuard access(*AccessSection);
  // Data is empty here: the pending bytes change hands whole (the take wakes
  // producers in IsCheckData). A producer that appends after the take wakes
  // the body again, so no wake-up is lost.
  if (FBytes.Take(Data) && Data->Size() > 0) {
    if (TKoOnGetData onGetData = OnGetData.Get()) {
      // Producers leave the position at the end, so it is moved back for the callback to read the
      // batch from its start.
      Data->Seek(0, soBeginning);
      onGetData(this, Data.get(), static_cast<int>(Data->Size()));
    }
  }
  // Data is emptied even when no handler is set, so such a batch is dropped.
  Data->SetSize(0);
  return true;
}

}  // namespace kelvora
