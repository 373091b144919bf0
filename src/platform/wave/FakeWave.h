// A wave system for tests on machines without a sound card: devices that
// "play" on an injected millisecond clock which only the test moves
// (Advance). Done callbacks, capture buffers and timers run on the thread
// that advances the clock; everything else may be called from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "rtl/Mutex.h"
#include "wave/Wave.h"

namespace kelvora {

class TWaveFakeSystem final : public IWaveSystem, public std::enable_shared_from_this<TWaveFakeSystem> {
public:
  // What one fake output has seen.
  struct TWriteLog {
    int64_t Time;   // clock at the write
    size_t Offset;  // of the block's first byte in Written
    size_t Size;
  };
  struct TOutRecord {
    std::string Device;
    TWaveFormat Format;
    bool Open = true;
    std::vector<uint8_t> Written;  // every byte written, in order
    std::vector<TWriteLog> Writes;
    std::vector<uint8_t> Played;  // bytes the device has played
  };

  explicit TWaveFakeSystem(int64_t StartMs = 1000000) : FNow(StartMs) {}

  int64_t Now();
  // Moves the clock ms by ms: timers due are fired, devices play.
  void Advance(int64_t Ms);

  void SetDevices(TWaveDirection Direction, std::vector<TWaveDeviceInfo> List);
  // Copies of the records of every output opened so far, in open order.
  std::vector<TOutRecord> Outs();
  size_t TimerCount();
  // What a capture device delivers: Fn(frame index) gives one frame's bytes.
  void SetCaptureSource(std::function<void(int64_t Frame, uint8_t* Out, size_t Size)> Fn);

  std::vector<TWaveDeviceInfo> Devices(TWaveDirection Direction) override;
  // A device named "" or "missing" does not open.
  bool CanOpen(const std::string& Device, TWaveDirection Direction, std::string& Error) override;
  std::unique_ptr<IWaveOut> OpenOut(const std::string& Device, const TWaveFormat& Format,
                                    TWaveDoneCallback OnDone, std::string& Error) override;
  std::unique_ptr<IWaveIn> OpenIn(const std::string& Device, const TWaveFormat& Format, size_t BufferBytes,
                                  TWaveInCallback OnBuffer, std::string& Error) override;
  bool GetVolume(const std::string& Device, TWaveDirection Direction, uint16_t& Value) override;
  bool SetVolume(const std::string& Device, TWaveDirection Direction, uint16_t Value) override;
  std::unique_ptr<IWaveTimerQueue> CreateTimerQueue() override;

private:
  class TOut;
  class TIn;
  class TTimers;
  struct TTimer {
    int64_t Due;
    std::function<void()> Callback;
    TTimers* Owner;
  };

  void Step();
  // Waits until no callback of Owner (Timer 0: any of Owner's) is running on
  // another thread; Lock held.
  void WaitCallbackLocked(TKoxUniqueLock& Lock, TTimers* Owner, TWaveTimerHandle Timer) KOX_REQUIRES(FLock);

  TKoxMutex FLock;
  TKoxCondition FCallbackDone;
  int64_t FNow KOX_GUARDED_BY(FLock);
  std::vector<TWaveDeviceInfo> FDevices[2] KOX_GUARDED_BY(FLock);
  std::map<std::string, uint16_t> FVolumes KOX_GUARDED_BY(FLock);
  std::vector<std::shared_ptr<TOutRecord>> FRecords KOX_GUARDED_BY(FLock);
  std::vector<TOut*> FOuts KOX_GUARDED_BY(FLock);
  std::vector<TIn*> FIns KOX_GUARDED_BY(FLock);
  std::map<TWaveTimerHandle, TTimer> FTimers KOX_GUARDED_BY(FLock);
  TWaveTimerHandle FNextTimer KOX_GUARDED_BY(FLock) = 1;
  TWaveTimerHandle FRunningTimer KOX_GUARDED_BY(FLock) = 0;
  std::thread::id FRunningThread KOX_GUARDED_BY(FLock);
  std::function<void(int64_t, uint8_t*, size_t)> FCapture;  // guarded by FLock
};

}  // namespace kelvora
