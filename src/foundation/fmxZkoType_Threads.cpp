#include "foundation/fmxZkoType_Threads.h"

#include <chrono>
#include <thread>

namespace kelvora {

void KoxWait(int Milliseconds) {
  if (TThread::IsMainThread()) CheckSynchronize(0);
  if (Milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

void StartThread(TThread* AThread) {
  if (!AThread || !AThread->Suspended()) return;
  if (auto* base = dynamic_cast<TKoBaseThread*>(AThread)) {
    TKoThreadState expected = kotsNotInit;
    base->IsState.compare_exchange_strong(expected, kotsBeforeRun);
  }
  AThread->Start();
}

TKoBaseThread::TKoBaseThread(bool CreateSuspended) : TThread(true) {
  if (!CreateSuspended) StartThread(this);
}

void TKoBaseThread::SetName() {
  FThreadName = ClassName();
  NameThreadForDebugging(FThreadName);
}

void TKoBaseThread::StartAndFinish() {
  if (IsState.load() == kotsNotInit) StartThread(this);
  Terminate();
  if (Event) Event->SetEvent();
}

void TKoBaseThread::FinishNeverStarted() {
  IsState.store(kotsFinish);
  DoTerminate();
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
  if (WaitForHandle(1000) == wrTimeout) KoxWait(ATimeWait);
  return IsState.load() == kotsFinish;
}

void TKoBaseThread::WaitFinishImpl(const std::function<bool()>& StillHeld, int ATimeWait, bool AIsTerminate) {
  SetFreeOnTerminate(false);
  if (IsState.load() == kotsNotInit) {
    FinishNeverStarted();
    return;
  }
  if (AIsTerminate) {
    StopThread();
    Abort();
  }
  while (StillHeld() && IsState.load() != kotsFinish) {
    if (Event) Event->SetEvent();
    if (WaitForHandle(100) != wrTimeout) break;
    KoxWait(ATimeWait);
  }
}

void TKoCriticalSection::SafeEnter() {
  if (TThread::IsMainThread()) {
    while (!TryEnter()) KoxWait(50);
  } else {
    Acquire();
  }
}

// ---- TKoDataThread ----

TKoDataThread::TKoDataThread(bool CreateSuspended) : TKoBaseThread(true) {
  tmp = std::make_unique<TMemoryStream>();
  Data = std::make_unique<TMemoryStream>();
  FEvent = std::make_unique<TEvent>(false, false);
  Event = FEvent.get();
  Section = std::make_unique<TCriticalSection>();
  AccessSection = std::make_unique<TKoCriticalSection>();
  if (!CreateSuspended) Run();
}

TKoDataThread::~TKoDataThread() {
  // The owner stops the thread first; a body still running here would use
  // the buffers and locks freed below.
  if (Started() && !Finished()) {
    Terminate();
    Event->SetEvent();
    WaitFor();
  }
  Event = nullptr;
  OnGetData = nullptr;
}

void TKoDataThread::CopyFrom(TStream* SourceData, int SourceSize) {
  TKoxLockGuard lock(*Section);
  if (Terminated() || !SourceData) return;
  tmp->Seek(0, soEnd);
  if (SourceSize != 0) {
    int64_t count = SourceSize;
    if (count > SourceData->Size()) count = SourceData->Size();
    if (count > 0) tmp->CopyFrom(SourceData, count);
  } else {
    tmp->CopyFrom(SourceData, 0);
  }
  Event->SetEvent();
}

void TKoDataThread::CopyFromBuffer(const void* Buf, int BufSize) {
  TKoxLockGuard lock(*Section);
  if (Terminated()) return;
  if (BufSize > 0 && Buf) {
    tmp->Seek(0, soEnd);
    tmp->WriteBuffer(Buf, BufSize);
  }
  Event->SetEvent();
}

void TKoDataThread::Clear() {
  {
    TKoxLockGuard lock(*Section);
    tmp->Clear();
  }
  AccessSection->SafeEnter();
  Data->Clear();
  AccessSection->Release();
}

void TKoDataThread::Abort() {
  TKoBaseThread::Abort();
  Clear();
  Event->SetEvent();
}

bool TKoDataThread::IsCheckData() {
  for (;;) {
    int64_t size;
    {
      TKoxLockGuard lock(*Section);
      size = tmp->Size();
    }
    if (size <= 0x80000 || Terminated()) return false;
    std::this_thread::yield();
  }
}

int TKoDataThread::GetDataSize() {
  TKoxLockGuard lock(*Section);
  return static_cast<int>(Data->Position());
}

void TKoDataThread::Execute() {
  IsState.store(kotsRun);
  TKoStateFinisher finisher(this);
  SetName();
  for (;;) {
    TWaitResult r = Event->WaitFor(INFINITE);
    if (Terminated()) break;
    {
      TKoxLockGuard access(*AccessSection);
      if (r == wrSignaled) {
        {
          TKoxLockGuard lock(*Section);
          int64_t n = tmp->Size();
          if (n > 0) {
            tmp->Seek(0, soBeginning);
            Data->Seek(0, soEnd);
            Data->CopyFrom(tmp.get(), n);
            tmp->Clear();
          }
          // Reset under Section: a producer that appends after the move sets
          // the event again, so no wake-up is lost.
          Event->ResetEvent();
        }
        if (OnGetData && Data->Size() > 0) {
          Data->Seek(0, soBeginning);
          OnGetData(this, Data.get(), static_cast<int>(Data->Size()));
        }
        Data->Clear();
      }
    }
    if (r != wrSignaled || Terminated()) break;
  }
}

}  // namespace kelvora
