#include "rtl/Timers.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <unordered_map>

#include "rtl/Mutex.h"

namespace kelvora {

namespace {

using TClock = std::chrono::steady_clock;

// The one timer thread and its schedule. Lock order: a TTimer's lock, then a
// TTimerQueue's FLock, then the service's Lock; callbacks run with none held.
class TTimerService {
public:
  TTimerHandle Create(TTimerCallback Callback, uint32_t DueTime, uint32_t Period);
  bool Change(TTimerHandle Timer, uint32_t DueTime, uint32_t Period);
  void Delete(TTimerHandle Timer, bool Wait);
  void Startup();
  void Shutdown();
  bool IsTimerThread() const { return std::this_thread::get_id() == FThreadID.load(); }

private:
  struct TEntry {
    std::shared_ptr<TTimerCallback> Callback;
    uint32_t Period = 0;
    TClock::time_point Due;
    bool Armed = false;  // in FSchedule
  };
  void Run();
  void Arm(TTimerHandle Timer, TEntry& Entry, TClock::time_point Due) KOX_REQUIRES(Lock);
  void Disarm(TEntry& Entry, TTimerHandle Timer) KOX_REQUIRES(Lock);
  void WaitNotRunning(TKoxUniqueLock& lock, TTimerHandle Timer) KOX_REQUIRES(Lock);
  // Wakes the thread when Due comes before the time it sleeps to; a later
  // one is found when it wakes anyway.
  void WakeFor(TClock::time_point Due) KOX_REQUIRES(Lock) {
    if (Due < FWaitUntil) Wake.notify_one();
  }

  TKoxMutex Lock;
  TKoxCondition Wake;      // the thread: schedule changed or stop
  TKoxCondition Finished;  // deleters: a callback returned
  std::unordered_map<TTimerHandle, TEntry> FTimers KOX_GUARDED_BY(Lock);
  std::multimap<TClock::time_point, TTimerHandle> FSchedule KOX_GUARDED_BY(Lock);
  TTimerHandle FNextHandle KOX_GUARDED_BY(Lock) = 1;
  TTimerHandle FRunning KOX_GUARDED_BY(Lock) = 0;
  bool FStopping KOX_GUARDED_BY(Lock) = false;
  bool FShutDown KOX_GUARDED_BY(Lock) = false;
  // Until when the thread sleeps: min while it runs, max without a timer.
  TClock::time_point FWaitUntil KOX_GUARDED_BY(Lock) = TClock::time_point::min();
  std::thread FThread KOX_GUARDED_BY(Lock);
  std::atomic<std::thread::id> FThreadID{};
};

TTimerService& Service() {
  static TTimerService* service = new TTimerService;  // lives to process exit
  return *service;
}

}  // namespace

void TTimerService::Arm(TTimerHandle Timer, TEntry& Entry, TClock::time_point Due) {
  Disarm(Entry, Timer);
  Entry.Due = Due;
  Entry.Armed = true;
  FSchedule.emplace(Due, Timer);
}

void TTimerService::Disarm(TEntry& Entry, TTimerHandle Timer) {
  if (!Entry.Armed) return;
  auto [first, last] = FSchedule.equal_range(Entry.Due);
  for (auto it = first; it != last; ++it) {
    if (it->second == Timer) {
      FSchedule.erase(it);
      break;
    }
  }
  Entry.Armed = false;
}

TTimerHandle TTimerService::Create(TTimerCallback Callback, uint32_t DueTime, uint32_t Period) {
  TKoxMutexLock lock(Lock);
  if (FShutDown) return 0;
  if (!FThread.joinable()) {
    FStopping = false;
    FThread = std::thread([this] { Run(); });
    FThreadID.store(FThread.get_id());
  }
  TTimerHandle h = FNextHandle++;
  TEntry& e = FTimers[h];
  e.Callback = std::make_shared<TTimerCallback>(std::move(Callback));
  e.Period = Period;
  Arm(h, e, TClock::now() + std::chrono::milliseconds(DueTime));
  WakeFor(e.Due);
  return h;
}

bool TTimerService::Change(TTimerHandle Timer, uint32_t DueTime, uint32_t Period) {
  TKoxMutexLock lock(Lock);
  auto it = FTimers.find(Timer);
  if (it == FTimers.end()) return false;
  it->second.Period = Period;
  Arm(Timer, it->second, TClock::now() + std::chrono::milliseconds(DueTime));
  WakeFor(it->second.Due);
  return true;
}

void TTimerService::WaitNotRunning(TKoxUniqueLock& lock, TTimerHandle Timer) {
  // On the timer thread the callback running is the caller itself.
  if (IsTimerThread()) return;
  if (!TThread::IsMainThread()) {
    while (FRunning == Timer) Finished.wait(lock);
    return;
  }
  // The main thread keeps serving Synchronize while it waits.
  while (FRunning == Timer) {
    Lock.unlock();
    CheckSynchronize(0);
    Lock.lock();
    if (FRunning == Timer) Finished.wait_for(lock, std::chrono::milliseconds(2));
  }
}

void TTimerService::Delete(TTimerHandle Timer, bool Wait) {
  std::shared_ptr<TTimerCallback> callback;  // released after the lock
  TKoxUniqueLock lock(Lock);
  auto it = FTimers.find(Timer);
  if (it != FTimers.end()) {
    Disarm(it->second, Timer);
    callback = std::move(it->second.Callback);
    FTimers.erase(it);
  }
  if (Wait) WaitNotRunning(lock, Timer);
  lock.unlock();
}

void TTimerService::Run() {
  TThread::NameThreadForDebugging("KoxTimers");
  TKoxUniqueLock lock(Lock);
  while (!FStopping) {
    if (FSchedule.empty()) {
      FWaitUntil = TClock::time_point::max();
      Wake.wait(lock);
      FWaitUntil = TClock::time_point::min();
      continue;
    }
    auto first = FSchedule.begin();
    auto now = TClock::now();
    if (first->first > now) {
      const TClock::time_point due = first->first;  // the entry may go while we wait
      FWaitUntil = due;
      Wake.wait_until(lock, due);
      FWaitUntil = TClock::time_point::min();
      continue;
    }
    TTimerHandle h = first->second;
    FSchedule.erase(first);
    TEntry& e = FTimers.at(h);
    e.Armed = false;
    if (e.Period > 0) {
      // A thread that fell behind skips the missed periods instead of
      // firing them back to back.
      auto period = std::chrono::milliseconds(e.Period);
      auto next = e.Due + period;
      if (next <= now) next = now + period;
      Arm(h, e, next);
    }
    std::shared_ptr<TTimerCallback> callback = e.Callback;
    FRunning = h;
    lock.unlock();
    try {
      (*callback)();
    } catch (...) {
      // Nobody to report to on the timer thread; the timer keeps going.
    }
    callback.reset();
    lock.lock();
    FRunning = 0;
    Finished.notify_all();
  }
}

void TTimerService::Startup() {
  TKoxMutexLock lock(Lock);
  FShutDown = false;
}

void TTimerService::Shutdown() {
  std::thread thread;
  std::unordered_map<TTimerHandle, TEntry> timers;
  {
    TKoxMutexLock lock(Lock);
    FShutDown = true;
    FStopping = true;
    FSchedule.clear();
    timers.swap(FTimers);
    thread = std::move(FThread);
    Wake.notify_all();
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
  FThreadID.store(std::thread::id());
  // Callbacks are destroyed here, outside the lock.
}

// ---- TTimerQueue ----

TTimerQueue::~TTimerQueue() { DeleteAll(true); }

TTimerHandle TTimerQueue::CreateTimer(TTimerCallback Callback, uint32_t DueTime, uint32_t Period) {
  TKoxMutexLock lock(FLock);
  TTimerHandle h = Service().Create(std::move(Callback), DueTime, Period);
  if (h) FTimers.insert(h);
  return h;
}

bool TTimerQueue::ChangeTimer(TTimerHandle Timer, uint32_t DueTime, uint32_t Period) {
  TKoxMutexLock lock(FLock);
  if (!FTimers.count(Timer)) return false;
  return Service().Change(Timer, DueTime, Period);
}

bool TTimerQueue::DeleteTimer(TTimerHandle Timer, bool WaitForCallback) {
  {
    TKoxMutexLock lock(FLock);
    if (!FTimers.erase(Timer)) return false;
  }
  Service().Delete(Timer, WaitForCallback);
  return true;
}

void TTimerQueue::DeleteAll(bool WaitForCallbacks) {
  std::set<TTimerHandle> timers;
  {
    TKoxMutexLock lock(FLock);
    timers.swap(FTimers);
  }
  // Unschedule all first, so none fires while another is being waited for.
  for (TTimerHandle h : timers) Service().Delete(h, false);
  if (WaitForCallbacks)
    for (TTimerHandle h : timers) Service().Delete(h, true);
}

bool KoxIsTimerThread() { return Service().IsTimerThread(); }

void KoxTimersStartup() { Service().Startup(); }

void KoxTimersShutdown() { Service().Shutdown(); }

// ---- TTimer ----

struct TTimer::TShared {
  TKoxMutex Lock;            // fields not annotated: TTimer's header leaves this type incomplete
  TTimer* Owner;             // read on the main thread while Alive
  bool Alive = true;         // guarded by Lock
  bool Enabled = true;       // guarded by Lock
  uint32_t Interval = 1000;  // guarded by Lock
  // Bumped on every change; a queued tick of an older generation is dropped.
  uint64_t Generation = 0;   // guarded by Lock
  bool TickPending = false;  // guarded by Lock
  TTimerHandle Handle = 0;   // guarded by Lock
  int Running = 0;           // guarded by Lock; ticks inside DoOnTimer
  TKoxCondition Idle;        // Running fell to 0
  explicit TShared(TTimer* AOwner) : Owner(AOwner) {}
};

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner), FShared(std::make_shared<TShared>(this)) {
  TKoxMutexLock lock(FShared->Lock);
  UpdateTimer();
}

TTimer::~TTimer() { Stop(); }

void TTimer::BeforeDestruction() {
  Stop();
  TComponent::BeforeDestruction();
}

void TTimer::Stop() {
  TTimerHandle h;
  {
    TKoxMutexLock lock(FShared->Lock);
    if (!FShared->Alive) return;
    FShared->Alive = false;
    ++FShared->Generation;
    h = FShared->Handle;
    FShared->Handle = 0;
  }
  // Outside the lock: a running tick callback takes it.
  if (h) FQueue.DeleteTimer(h, true);
  TKoxUniqueLock lock(FShared->Lock);
  WaitTickDone(lock);
}

void TTimer::WaitTickDone(TKoxUniqueLock& Lock) {
  if (TThread::IsMainThread()) return;
  FShared->Idle.wait(Lock, [this] { return FShared->Running == 0; });
}

bool TTimer::Enabled() const {
  TKoxMutexLock lock(FShared->Lock);
  return FShared->Enabled;
}

uint32_t TTimer::Interval() const {
  TKoxMutexLock lock(FShared->Lock);
  return FShared->Interval;
}

void TTimer::SetEnabled(bool Value) {
  TKoxUniqueLock lock(FShared->Lock);
  if (FShared->Enabled == Value) return;
  FShared->Enabled = Value;
  UpdateTimer();
  if (!Value) WaitTickDone(lock);
}

void TTimer::SetInterval(uint32_t Value) {
  TKoxUniqueLock lock(FShared->Lock);
  if (FShared->Interval == Value) return;
  FShared->Interval = Value;
  UpdateTimer();
  if (Value == 0) WaitTickDone(lock);
}

void TTimer::UpdateTimer() {
  TShared& s = *FShared;
  if (!s.Alive) return;
  ++s.Generation;
  s.TickPending = false;
  if (!s.Enabled || s.Interval == 0) {
    // Not waiting: a running callback needs this lock and drops its tick by
    // the generation anyway.
    if (s.Handle) FQueue.DeleteTimer(s.Handle, false);
    s.Handle = 0;
    return;
  }
  if (s.Handle && FQueue.ChangeTimer(s.Handle, s.Interval, s.Interval)) return;
  std::weak_ptr<TShared> weak = FShared;
  s.Handle = FQueue.CreateTimer(
      [weak] {
        auto shared = weak.lock();
        if (!shared) return;
        uint64_t generation;
        {
          TKoxMutexLock lock(shared->Lock);
          if (!shared->Alive || !shared->Enabled || shared->TickPending) return;
          shared->TickPending = true;
          generation = shared->Generation;
        }
        TThread::ForceQueue(nullptr, [shared, generation] {
          TTimer* timer;
          {
            TKoxMutexLock lock(shared->Lock);
            if (!shared->Alive || shared->Generation != generation) return;
            shared->TickPending = false;
            timer = shared->Owner;
            ++shared->Running;
          }
          // A worker freeing or disabling the timer waits for this.
          struct TDone {
            TShared& S;
            ~TDone() {
              TKoxMutexLock lock(S.Lock);
              if (--S.Running == 0) S.Idle.notify_all();
            }
          } done{*shared};
          timer->DoOnTimer();
        });
      },
      s.Interval, s.Interval);
}

void TTimer::DoOnTimer() { OnTimer.Raise(this); }

}  // namespace kelvora
