/*
 * Simulates sound output, capture and timers in memory on a millisecond clock that moves only in
 * Advance. Each step first fires the timers that are due, then plays one millisecond of every open
 * output, then captures one millisecond for every started input. One lock in the system guards the
 * clock, the timers and the devices' changing state; Step releases it around timer, done and
 * buffer callbacks, so these may call back in. Devices and timer queues hold the system by shared
 * pointer, while it lists them by raw pointer. The system itself must therefore be owned by a
 * shared_ptr before anything is opened.
 */
#include "wave/FakeWave.h"

#include <algorithm>
#include <deque>

#include "rtl/Mutex.h"

namespace kelvora {

// State guarded by the system's lock.
class TWaveFakeSystem::TOut final : public IWaveOut {
public:
  TOut(std::shared_ptr<TWaveFakeSystem> Sys, std::shared_ptr<TOutRecord> Rec, TWaveDoneCallback OnDone)
      : FSys(std::move(Sys)), FRec(std::move(Rec)), FOnDone(std::move(OnDone)) {}
  ~TOut() override {
    TKoxUniqueLock lock(FSys->FLock);
    FRec->Open = false;
    // Unlisting comes before the wait, which releases the lock: a later step must not find this
    // output again.
    std::erase(FSys->FOuts, this);
    // A step of the clock on another thread may be calling back into us.
    FSys->FCallbackDone.wait(
        lock, [&] { return FInCallback == 0 || FCallbackThread == std::this_thread::get_id(); });
  }
  bool Write(const void* Data, size_t Size, int Tag) override {
    TKoxMutexLock lock(FSys->FLock);
    if (FBlocks.size() >= size_t(kMaxBlocks)) return false;
    const auto* p = static_cast<const uint8_t*>(Data);
    // Logged before the bytes are appended, so Offset is the old length: writes of 80 and 40 bytes
    // log offsets 0 and 80.
    FRec->Writes.push_back({FSys->FNow, FRec->Written.size(), Size});
    FRec->Written.insert(FRec->Written.end(), p, p + Size);
    // Only the pointer is queued. Later steps read the caller's memory, so it must stay valid and
    // unchanged until the block is reported done.
    FBlocks.push_back({p, Size, 0, Tag});
    return true;
  }
  void Pause() override {
    TKoxMutexLock lock(FSys->FLock);
    FPaused = true;
  }
  void Restart() override {
    TKoxMutexLock lock(FSys->FLock);
    FPaused = false;
  }
  void Reset() override {
    std::deque<TBlock> dropped;
    {
      TKoxMutexLock lock(FSys->FLock);
      // The queue is emptied under the lock but reported after it is released, so a done callback
      // can take the lock again to write the next block.
      dropped.swap(FBlocks);
      FPlayedFrames = 0;
      FPaused = false;
    }
    for (const TBlock& b : dropped)
      if (FOnDone) FOnDone(b.Tag);
  }
  int64_t Position() override {
    TKoxMutexLock lock(FSys->FLock);
    return FPlayedFrames;
  }

  // One millisecond of playing; the blocks finished go to Done. Lock held.
  void StepLocked(std::vector<int>& Done) {
    // Leaving before any credit is added means that paused time is not caught up after Restart.
    if (FPaused) return;
    const TWaveFormat& f = FRec->Format;
    // Carries the fraction of a frame between steps. At 11025 Hz a step plays 11 frames and keeps
    // 25 as remainder; the 40th step reaches 12000 and plays 12.
    FFrameCredit += f.SamplesPerSec;
    int64_t frames = FFrameCredit / 1000;
    FFrameCredit %= 1000;
    const size_t frame = size_t(f.BlockAlign());
    while (frames > 0 && !FBlocks.empty()) {
      TBlock& b = FBlocks.front();
      // A block may end within the millisecond, and the loop then goes on with the next one: at 8
      // frames a step, a block with 5 left is followed by 3 frames of its successor.
      const size_t take = std::min<size_t>(size_t(frames) * frame, b.Size - b.Played);
      FRec->Played.insert(FRec->Played.end(), b.Data + b.Played, b.Data + b.Played + take);
      b.Played += take;
      frames -= int64_t(take / frame);
      FPlayedFrames += int64_t(take / frame);
      if (b.Played == b.Size) {
        Done.push_back(b.Tag);
        FBlocks.pop_front();
      }
    }
  }
  // Runs with the system's lock released; Step raises FInCallback around it so that the destructor
  // on another thread can wait.
  void Callback(const std::vector<int>& Done) {
    for (int tag : Done)
      if (FOnDone) FOnDone(tag);
  }

  int FInCallback = 0;              // guarded by the system's lock
  std::thread::id FCallbackThread;  // guarded by the system's lock

private:
  struct TBlock {
    const uint8_t* Data;
    size_t Size;
    size_t Played;
    int Tag;
  };
  std::shared_ptr<TWaveFakeSystem> FSys;
  std::shared_ptr<TOutRecord> FRec;
  const TWaveDoneCallback FOnDone;
  std::deque<TBlock> FBlocks;
  bool FPaused = false;
  int64_t FPlayedFrames = 0;
  // In thousandths of a frame; below 1000 between steps.
  int64_t FFrameCredit = 0;
};

// A capture device that the system lists, and so steps, only between Start and Stop.
class TWaveFakeSystem::TIn final : public IWaveIn {
public:
  TIn(std::shared_ptr<TWaveFakeSystem> Sys, const TWaveFormat& F, size_t Bytes, TWaveInCallback OnBuffer)
      : FSys(std::move(Sys)), FFormat(F), FOnBuffer(std::move(OnBuffer)) {
    const size_t frame = size_t(F.BlockAlign());
    // Rounds down to whole frames but keeps at least one, so that filling frame by frame ends
    // exactly at the buffer's size. With 4-byte frames, 10 bytes become 8 and 3 become 4.
    FBuffer.resize(std::max(frame, Bytes / frame * frame));
  }
  ~TIn() override { Stop(); }
  bool Start() override {
    TKoxMutexLock lock(FSys->FLock);
    // A second Start must not list the device twice, or each step would capture two milliseconds.
    if (!FRunning) FSys->FIns.push_back(this);
    FRunning = true;
    return true;
  }
  void Stop() override {
    TKoxUniqueLock lock(FSys->FLock);
    if (FRunning) std::erase(FSys->FIns, this);
    FRunning = false;
    FFilled = 0;
    // Waits out a buffer callback running on another thread; one that calls Stop itself passes at
    // once, as it would otherwise wait for its own end.
    FSys->FCallbackDone.wait(
        lock, [&] { return FInCallback == 0 || FCallbackThread == std::this_thread::get_id(); });
  }
  // One millisecond of capture; true when a buffer is full (copied to Out).
  bool StepLocked(std::vector<uint8_t>& Out) {
    FFrameCredit += FFormat.SamplesPerSec;
    int64_t frames = FFrameCredit / 1000;
    FFrameCredit %= 1000;
    const size_t frame = size_t(FFormat.BlockAlign());
    bool full = false;
    for (; frames > 0; --frames) {
      if (FSys->FCapture)
        FSys->FCapture(FFrame, FBuffer.data() + FFilled, frame);
      else
        std::fill_n(FBuffer.data() + FFilled, frame, uint8_t(FFormat.BitsPerSample == 8 ? 128 : 0));
      // Counts on across buffers and restarts, so the source sees one continuous frame index.
      ++FFrame;
      FFilled += frame;
      if (FFilled == FBuffer.size()) {
        Out = FBuffer;
        FFilled = 0;
        full = true;
      }
    }
    return full;
  }
  void Callback(const std::vector<uint8_t>& Data) {
    if (FOnBuffer) FOnBuffer(Data.data(), Data.size());
  }

  int FInCallback = 0;              // guarded by the system's lock
  std::thread::id FCallbackThread;  // guarded by the system's lock

private:
  std::shared_ptr<TWaveFakeSystem> FSys;
  const TWaveFormat FFormat;
  const TWaveInCallback FOnBuffer;
  std::vector<uint8_t> FBuffer;
  size_t FFilled = 0;
  int64_t FFrame = 0;
  int64_t FFrameCredit = 0;
  bool FRunning = false;
};

// A view of the system's single timer map: entries of all queues lie there together, told apart by
// Owner.
class TWaveFakeSystem::TTimers final : public IWaveTimerQueue {
public:
  explicit TTimers(std::shared_ptr<TWaveFakeSystem> Sys) : FSys(std::move(Sys)) {}
  ~TTimers() override { DeleteAll(true); }
  TWaveTimerHandle CreateTimer(std::function<void()> Callback, uint32_t DueMs) override {
    TKoxMutexLock lock(FSys->FLock);
    const TWaveTimerHandle h = FSys->FNextTimer++;
    // Created at clock 1000000 with DueMs 20, a timer fires in the step that brings the clock to
    // 1000020.
    FSys->FTimers[h] = {FSys->FNow + DueMs, std::move(Callback), this};
    return h;
  }
  bool ChangeTimer(TWaveTimerHandle Timer, uint32_t DueMs) override {
    TKoxMutexLock lock(FSys->FLock);
    auto it = FSys->FTimers.find(Timer);
    // Handles come from one counter for the whole system, so another queue's handle can be found
    // here; the owner check refuses it.
    if (it == FSys->FTimers.end() || it->second.Owner != this) return false;
    it->second.Due = FSys->FNow + DueMs;
    return true;
  }
  bool DeleteTimer(TWaveTimerHandle Timer, bool Wait) override {
    TKoxUniqueLock lock(FSys->FLock);
    auto it = FSys->FTimers.find(Timer);
    if (it == FSys->FTimers.end() || it->second.Owner != this) return false;
    // Erased before waiting, so the timer cannot be picked again while the wait has the lock
    // released.
    FSys->FTimers.erase(it);
    if (Wait) FSys->WaitCallbackLocked(lock, this, Timer);
    return true;
  }
  void DeleteAll(bool Wait) override {
    TKoxUniqueLock lock(FSys->FLock);
    std::erase_if(FSys->FTimers, [this](const auto& e) { return e.second.Owner == this; });
    // Handle 0 asks for any callback of this queue rather than one particular timer's.
    if (Wait) FSys->WaitCallbackLocked(lock, this, 0);
  }

private:
  std::shared_ptr<TWaveFakeSystem> FSys;
};

int64_t TWaveFakeSystem::Now() {
  TKoxMutexLock lock(FLock);
  return FNow;
}

void TWaveFakeSystem::Advance(int64_t Ms) {
  // Going one millisecond at a time lets a timer armed by a callback fire at its own due time
  // within a long Advance. Zero or a negative Ms does nothing.
  for (int64_t i = 0; i < Ms; ++i) Step();
}

void TWaveFakeSystem::Step() {
  TKoxUniqueLock lock(FLock);
  ++FNow;
  // Timers due, earliest first; each may arm or delete others.
  for (;;) {
    // The search starts afresh after each callback, since the map may have changed while unlocked.
    // Among equal due times the lowest handle wins, as the map is ordered by handle and the
    // comparison is strict.
    auto due = FTimers.end();
    for (auto it = FTimers.begin(); it != FTimers.end(); ++it)
      if (it->second.Due <= FNow && (due == FTimers.end() || it->second.Due < due->second.Due)) due = it;
    if (due == FTimers.end()) break;
    // Copied because the callback may delete its own timer, which destroys the map entry while the
    // function is still running.
    std::function<void()> cb = due->second.Callback;
    // One-shot: it stays in the queue, unarmed, until deleted or changed.
    due->second.Due = INT64_MAX;
    // Set before unlocking, so that a thread deleting this timer sees that its callback is running
    // and can wait.
    FRunningTimer = due->first;
    FRunningThread = std::this_thread::get_id();
    lock.unlock();
    cb();
    lock.lock();
    FRunningTimer = 0;
    FRunningThread = {};
    FCallbackDone.notify_all();
  }
  // Walked by index with the size read each time, because a callback may open another output and
  // make the vector reallocate.
  for (size_t k = 0; k < FOuts.size(); ++k) {
    TOut* out = FOuts[k];
    std::vector<int> done;
    out->StepLocked(done);
    if (done.empty()) continue;
    // Raised under the lock before it is released, so the output's destructor on another thread
    // cannot miss the coming callback.
    ++out->FInCallback;
    out->FCallbackThread = std::this_thread::get_id();
    lock.unlock();
    out->Callback(done);
    lock.lock();
    --out->FInCallback;
    FCallbackDone.notify_all();
  }
  for (size_t k = 0; k < FIns.size(); ++k) {
    TIn* in = FIns[k];
    std::vector<uint8_t> data;
    // No callback is made until a buffer is full; the data is a copy, so it can be read without
    // the lock.
    if (!in->StepLocked(data)) continue;
    ++in->FInCallback;
    in->FCallbackThread = std::this_thread::get_id();
    lock.unlock();
    in->Callback(data);
    lock.lock();
    --in->FInCallback;
    FCallbackDone.notify_all();
  }
}

void TWaveFakeSystem::WaitCallbackLocked(TKoxUniqueLock& Lock, TTimers* Owner, TWaveTimerHandle Timer) {
  for (;;) {
    bool done;
    // Nothing is running, or the caller is inside the callback itself and would wait for its own
    // end.
    if (FRunningTimer == 0 || FRunningThread == std::this_thread::get_id()) {
      done = true;
    } else if (Timer != 0) {
      // A deleted timer's callback counts as Owner's when it was the one asked for.
      done = FRunningTimer != Timer;
    } else {
      // The owner is known only while the entry exists. DeleteAll has already erased its timers,
      // so a running timer missing from the map has to be waited for.
      auto it = FTimers.find(FRunningTimer);
      done = it != FTimers.end() && it->second.Owner != Owner;
    }
    if (done) return;
    // Checked again after each wake-up, since the notification may concern a device, or another
    // timer may be running by then.
    FCallbackDone.wait(Lock);
  }
}

void TWaveFakeSystem::SetDevices(TWaveDirection Direction, std::vector<TWaveDeviceInfo> List) {
  TKoxMutexLock lock(FLock);
  FDevices[size_t(Direction)] = std::move(List);
}

std::vector<TWaveFakeSystem::TOutRecord> TWaveFakeSystem::Outs() {
  TKoxMutexLock lock(FLock);
  std::vector<TOutRecord> copy;
  // Copies the records themselves, so the caller can read them without the lock while the devices
  // play on.
  for (const auto& r : FRecords) copy.push_back(*r);
  return copy;
}

size_t TWaveFakeSystem::TimerCount() {
  TKoxMutexLock lock(FLock);
  // Counts the timers of all queues, including those that have fired but were not deleted.
  return FTimers.size();
}

void TWaveFakeSystem::SetCaptureSource(std::function<void(int64_t, uint8_t*, size_t)> Fn) {
  TKoxMutexLock lock(FLock);
  FCapture = std::move(Fn);
}

std::vector<TWaveDeviceInfo> TWaveFakeSystem::Devices(TWaveDirection Direction) {
  TKoxMutexLock lock(FLock);
  return FDevices[size_t(Direction)];
}

bool TWaveFakeSystem::CanOpen(const std::string& Device, TWaveDirection /*Direction*/, std::string& Error) {
  if (Device.empty() || Device == "missing") {
    Error = "cannot open sound device \"" + Device + "\"";
    return false;
  }
  return true;
}

std::unique_ptr<IWaveOut> TWaveFakeSystem::OpenOut(const std::string& Device, const TWaveFormat& Format,
                                                   TWaveDoneCallback OnDone, std::string& Error) {
  if (Device.empty() || Device == "missing" || !Format.Valid()) {
    Error = "cannot open sound device \"" + Device + "\"";
    return nullptr;
  }
  auto rec = std::make_shared<TOutRecord>();
  rec->Device = Device;
  rec->Format = Format;
  auto out = std::make_unique<TOut>(shared_from_this(), rec, std::move(OnDone));
  TKoxMutexLock lock(FLock);
  // Shared with the output, so what it wrote and played can still be read after it is destroyed.
  FRecords.push_back(rec);
  FOuts.push_back(out.get());
  return out;
}

std::unique_ptr<IWaveIn> TWaveFakeSystem::OpenIn(const std::string& Device, const TWaveFormat& Format,
                                                 size_t BufferBytes, TWaveInCallback OnBuffer,
                                                 std::string& Error) {
  if (Device.empty() || Device == "missing" || !Format.Valid()) {
    Error = "cannot open sound device \"" + Device + "\"";
    return nullptr;
  }
  // Not listed with the system yet: no frames are captured until Start.
  return std::make_unique<TIn>(shared_from_this(), Format, BufferBytes, std::move(OnBuffer));
}

bool TWaveFakeSystem::GetVolume(const std::string& Device, TWaveDirection Direction, uint16_t& Value) {
  TKoxMutexLock lock(FLock);
  // Each direction has its own volume, under keys such as "default/out" and "default/in". Until
  // one is set, the call fails and leaves Value alone.
  auto it = FVolumes.find(Device + (Direction == wdOut ? "/out" : "/in"));
  if (it == FVolumes.end()) return false;
  Value = it->second;
  return true;
}

bool TWaveFakeSystem::SetVolume(const std::string& Device, TWaveDirection Direction, uint16_t Value) {
  if (Device.empty() || Device == "missing") return false;
  TKoxMutexLock lock(FLock);
  FVolumes[Device + (Direction == wdOut ? "/out" : "/in")] = Value;
  return true;
}

std::unique_ptr<IWaveTimerQueue> TWaveFakeSystem::CreateTimerQueue() {
  return std::make_unique<TTimers>(shared_from_this());
}

}  // namespace kelvora
