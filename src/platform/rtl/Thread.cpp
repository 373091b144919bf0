#include "rtl/Thread.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <vector>

#include "rtl/Mutex.h"

namespace kelvora {

namespace {

struct TSyncItem {
  uint64_t Seq = 0;
  TThread* Thread = nullptr;
  TThreadMethod Method;
  // Set for Synchronize: the caller waits on it; nullptr for Queue.
  struct Waiter {
    TKoxMutex Lock;
    TKoxCondition Cond;
    bool Done = false;
    std::exception_ptr Error;
  };
  std::shared_ptr<Waiter> Wait;
};

// The main thread's queue, and the wake-up of every KoxWaitUntil: a waiter
// on the main thread sleeps on Arrived until a call is queued or WaitGen
// moves; a waiter on another thread until WaitGen moves.
struct TSyncQueue {
  TKoxMutex Lock;
  TKoxCondition Arrived;
  std::deque<TSyncItem> Items KOX_GUARDED_BY(Lock);
  uint64_t NextSeq KOX_GUARDED_BY(Lock) = 1;
  std::function<void()> Wake;   // guarded by Lock
  uint64_t WaitGen KOX_GUARDED_BY(Lock) = 0;  // bumped by KoxWakeWaiters
  std::atomic<int> Waiters{0};  // threads inside KoxWaitUntil
};

TSyncQueue& SyncQueue() {
  static TSyncQueue* queue = new TSyncQueue;  // lives to process exit: workers may post late
  return *queue;
}

std::atomic<bool> gMainThreadSet{false};
std::thread::id gMainThreadID;
std::atomic<bool> gApplicationTerminating{false};
thread_local TThread* tCurrentThread = nullptr;

TKoxMutex gStartFailureLock;
std::function<bool(const TThread&)> gStartFailure KOX_GUARDED_BY(gStartFailureLock);
std::atomic<bool> gStartFailureSet{false};

void PushSync(TSyncItem item) {
  auto& q = SyncQueue();
  std::function<void()> wake;
  {
    TKoxMutexLock lock(q.Lock);
    item.Seq = q.NextSeq++;
    q.Items.push_back(std::move(item));
    wake = q.Wake;
  }
  q.Arrived.notify_all();
  if (wake) wake();
}

}  // namespace

void TThread::InitMainThread() {
  gMainThreadID = std::this_thread::get_id();
  gMainThreadSet.store(true, std::memory_order_release);
}

std::thread::id TThread::MainThreadID() { return gMainThreadID; }

bool TThread::IsMainThread() {
  return gMainThreadSet.load(std::memory_order_acquire) && std::this_thread::get_id() == gMainThreadID;
}

TThread* TThread::CurrentThread() { return tCurrentThread; }

void TThread::NameThreadForDebugging(const std::string& Name) {
  // Linux allows 15 bytes plus the terminator.
  std::string cut = Name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {}

TThread::~TThread() {
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) {
      // Freed by its own body (free-on-terminate): nobody joins it.
      FThread.detach();
    } else {
      Terminate();
      WaitFor();
      FThread.join();
    }
  }
  RemoveQueuedEvents(this);
  const int fd = FWakeFd.exchange(-1);
  if (fd >= 0) close(fd);
}

void TThread::AfterConstruction() {
  TObject::AfterConstruction();
  if (!FCreateSuspended && !Started()) Start();
}

int TThread::WakeHandle() const {
  int fd = FWakeFd.load();
  if (fd >= 0) return fd;
  const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;
  int expected = -1;
  if (!FWakeFd.compare_exchange_strong(expected, made)) {
    close(made);
    return expected;
  }
  // Terminate may have run before the descriptor was there: it stores the
  // flag, then reads FWakeFd; this stores FWakeFd, then reads the flag.
  if (Terminated()) {
    const uint64_t one = 1;
    (void)!write(made, &one, sizeof one);
  }
  return made;
}

void TThread::SetStartFailureForTest(std::function<bool(const TThread&)> Picks) {
  TKoxMutexLock lock(gStartFailureLock);
  gStartFailure = std::move(Picks);
  gStartFailureSet.store(static_cast<bool>(gStartFailure));
}

void TThread::Start() {
  bool expected = false;
  if (!FStarted.compare_exchange_strong(expected, true))
    throw EThread("Cannot call Start on a running or terminated thread");
  try {
    if (gStartFailureSet.load()) {
      // Called outside the lock: a hook may start threads or set the hook.
      std::function<bool(const TThread&)> fails;
      {
        TKoxMutexLock lock(gStartFailureLock);
        fails = gStartFailure;
      }
      if (fails && fails(*this))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    FThread = std::thread([this] { ThreadProc(); });
  } catch (...) {
    FStarted.store(false);
    throw;
  }
  FThreadID = FThread.get_id();
  FStartGate.SetEvent();
}

void TThread::BeforeDestruction() {
  if (Started() && FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) {
    Terminate();
    WaitFor();
  }
  TObject::BeforeDestruction();
}

void TThread::Terminate() {
  FTerminated.store(true);
  const int fd = FWakeFd.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
  KoxWakeWaiters();
  TerminatedSet();
}

bool TThread::FreeOnTerminate() const {
  TKoxMutexLock lock(FFreeLock);
  return FFreeOnTerminate;
}

void TThread::SetFreeOnTerminate(bool Value) {
  TKoxMutexLock lock(FFreeLock);
  FFreeOnTerminate = Value;
}

void TThread::ThreadProc() {
  FStartGate.WaitFor(INFINITE);
  tCurrentThread = this;
  if (!Terminated()) {
    try {
      Execute();
    } catch (...) {
      // Kept as the thread's fatal exception; the thread still finishes.
      FFatalException = std::current_exception();
    }
  }
  try {
    DoTerminate();
  } catch (...) {
    if (!FFatalException) FFatalException = std::current_exception();
  }
  // Only now: the notification is a virtual call on the whole object, which
  // a destructor waiting for Finished() must not have begun to take apart.
  FFinished.store(true, std::memory_order_release);
  bool freeIt;
  {
    TKoxMutexLock lock(FFreeLock);
    freeIt = FFreeOnTerminate;
  }
  tCurrentThread = nullptr;
  if (freeIt) {
    // Nobody may wait on or touch a free-on-terminate thread, so its handle
    // is never signalled; detach first so the destructor does not join.
    FThread.detach();
    delete this;
    // Owners waiting for the variable their termination handler cleared.
    KoxWakeWaiters();
    return;
  }
  FDone.SetEvent();
  KoxWakeWaiters();
}

void TThread::DoTerminate() {
  if (!OnTerminate) return;
  if (FTerminateOnCaller) {
    OnTerminate.Raise(this);
    return;
  }
  Synchronize([this] { OnTerminate.Raise(this); });
}

void TThread::DoTerminateOnCaller() {
  FTerminateOnCaller = true;
  try {
    DoTerminate();
  } catch (...) {
    FTerminateOnCaller = false;
    throw;
  }
  FTerminateOnCaller = false;
}

TWaitResult TThread::WaitForHandle(uint32_t TimeoutMs) {
  if (!Started()) return wrSignaled;
  return FDone.WaitFor(TimeoutMs);
}

int32_t TThread::WaitFor() {
  if (!Started()) return FReturnValue;
  if (FThread.get_id() == std::this_thread::get_id())
    throw EThread("Cannot wait for a thread from its own body");
  if (IsMainThread()) {
    KoxWaitUntil([this] { return FDone.IsSet(); }, INFINITE);
  } else {
    FDone.WaitFor(INFINITE);
  }
  return FReturnValue;
}

void TThread::Synchronize(const TThreadMethod& Method) { Synchronize(this, Method); }

void TThread::Synchronize(TThread* Thread, const TThreadMethod& Method) {
  if (IsMainThread() || !gMainThreadSet.load(std::memory_order_acquire)) {
    Method();
    return;
  }
  TSyncItem item;
  item.Thread = Thread;
  item.Method = Method;
  item.Wait = std::make_shared<TSyncItem::Waiter>();
  auto waiter = item.Wait;
  PushSync(std::move(item));
  TKoxUniqueLock lock(waiter->Lock);
  while (!waiter->Done) waiter->Cond.wait(lock);
  if (waiter->Error) std::rethrow_exception(waiter->Error);
}

void TThread::Queue(const TThreadMethod& Method) { Queue(this, Method); }

void TThread::Queue(TThread* Thread, const TThreadMethod& Method) {
  if (IsMainThread()) {
    Method();
    return;
  }
  ForceQueue(Thread, Method);
}

void TThread::ForceQueue(TThread* Thread, const TThreadMethod& Method) {
  TSyncItem item;
  item.Thread = Thread;
  item.Method = Method;
  PushSync(std::move(item));
}

void TThread::RemoveQueuedEvents(TThread* Thread) {
  if (!Thread) return;
  auto& q = SyncQueue();
  TKoxMutexLock lock(q.Lock);
  for (auto it = q.Items.begin(); it != q.Items.end();) {
    // A synchronised caller is still waiting for its call: keep it.
    if (it->Thread == Thread && !it->Wait)
      it = q.Items.erase(it);
    else
      ++it;
  }
}

bool CheckSynchronize(int Timeout) {
  auto& q = SyncQueue();
  uint64_t last;
  {
    TKoxUniqueLock lock(q.Lock);
    if (q.Items.empty() && Timeout > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
      while (q.Items.empty() && q.Arrived.wait_until(lock, until) == std::cv_status::no_timeout) {
      }
    }
    if (q.Items.empty()) return false;
    // Runs what is queued now, not what these calls queue in turn.
    last = q.Items.back().Seq;
  }
  bool ran = false;
  for (;;) {
    TSyncItem item;
    {
      // One at a time from the live queue, so a call that frees a thread
      // (RemoveQueuedEvents) also removes that thread's later calls.
      TKoxMutexLock lock(q.Lock);
      if (q.Items.empty() || q.Items.front().Seq > last) break;
      item = std::move(q.Items.front());
      q.Items.pop_front();
    }
    // Calls run without the queue lock, so they may queue, synchronise or
    // re-enter CheckSynchronize.
    ran = true;
    std::exception_ptr error;
    try {
      item.Method();
    } catch (...) {
      error = std::current_exception();
    }
    if (item.Wait) {
      TKoxMutexLock lock(item.Wait->Lock);
      item.Wait->Done = true;
      item.Wait->Error = error;
      item.Wait->Cond.notify_all();
    }
    // A queued call that raised has nobody to report to; it is dropped.
  }
  return ran;
}

void KoxWakeWaiters() {
  auto& q = SyncQueue();
  // Pairs with the fence in KoxWaitUntil: either this sees the waiter, or the
  // waiter's test of its condition sees what was changed before this call.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (q.Waiters.load(std::memory_order_relaxed) == 0) return;
  {
    TKoxMutexLock lock(q.Lock);
    ++q.WaitGen;
  }
  q.Arrived.notify_all();
}

bool KoxWaitUntil(const std::function<bool()>& Cond, uint32_t TimeoutMs) {
  auto& q = SyncQueue();
  const bool onMain = TThread::IsMainThread();
  const bool limited = TimeoutMs != INFINITE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? TimeoutMs : 0);
  q.Waiters.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  struct TLeave {
    TSyncQueue& Q;
    ~TLeave() { Q.Waiters.fetch_sub(1, std::memory_order_relaxed); }
  } leave{q};
  for (;;) {
    uint64_t gen;
    {
      TKoxMutexLock lock(q.Lock);
      gen = q.WaitGen;
    }
    if (onMain) CheckSynchronize(0);
    if (Cond()) return true;
    TKoxUniqueLock lock(q.Lock);
    // A loop, not a predicate: the lock analysis sees q.Lock held here.
    bool timedOut = false;
    while (q.WaitGen == gen && !(onMain && !q.Items.empty()) && !timedOut)
      timedOut = limited ? q.Arrived.wait_until(lock, deadline) == std::cv_status::timeout
                         : (q.Arrived.wait(lock), false);
    if (timedOut && q.WaitGen == gen && !(onMain && !q.Items.empty())) {
      lock.unlock();
      return Cond();
    }
  }
}

int KoxPollWithWake(pollfd* Fds, nfds_t Count, int TimeoutMs) {
  TThread* self = TThread::CurrentThread();
  return KoxPollWithWake(Fds, Count, TimeoutMs, self ? self->WakeHandle() : -1);
}

int KoxPollWithWake(pollfd* Fds, nfds_t Count, int TimeoutMs, int WakeHandle) {
  // Socket and sound loops call this for every block: no allocation for the
  // usual few descriptors.
  constexpr nfds_t kOnStack = 15;
  pollfd local[kOnStack + 1];
  std::vector<pollfd> heap;
  pollfd* all = local;
  if (Count > kOnStack) {
    heap.resize(Count + 1);
    all = heap.data();
  }
  std::copy(Fds, Fds + Count, all);
  nfds_t n = Count;
  if (WakeHandle >= 0) all[n++] = pollfd{WakeHandle, POLLIN, 0};
  const bool limited = TimeoutMs >= 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? TimeoutMs : 0);
  int left = TimeoutMs;
  for (;;) {
    const int ready = poll(all, n, left);
    if (ready < 0 && errno == EINTR) {
      if (limited) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
      }
      continue;
    }
    if (ready < 0) return -1;
    if (WakeHandle >= 0 && all[Count].revents != 0) return KoxPollWoken;
    for (nfds_t i = 0; i < Count; ++i) Fds[i].revents = all[i].revents;
    return ready;
  }
}

void SetWakeMainThread(std::function<void()> Wake) {
  auto& q = SyncQueue();
  TKoxMutexLock lock(q.Lock);
  q.Wake = std::move(Wake);
}

bool KoxApplicationTerminating() { return gApplicationTerminating.load(std::memory_order_acquire); }
void KoxSetApplicationTerminating(bool Value) {
  gApplicationTerminating.store(Value, std::memory_order_release);
  // Waits that end with the application test the flag again.
  KoxWakeWaiters();
}

}  // namespace kelvora
