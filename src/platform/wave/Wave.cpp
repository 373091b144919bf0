/*
 * Picks the wave system in use, turns device numbers into names or an error text, and adapts the
 * run-time library's timer queue to the wave interface. A system set with KoxSetWaveSystem takes
 * precedence over ALSA until nil is set.
 */
#include "wave/Wave.h"

#include <mutex>

#include "rtl/Mutex.h"
#include "rtl/Timers.h"

namespace kelvora {

namespace {

TKoxMutex gSystemLock;
std::shared_ptr<IWaveSystem> gSystem KOX_GUARDED_BY(gSystemLock);  // nil: ALSA

}  // namespace

std::shared_ptr<IWaveSystem> KoxWaveSystem() {
  {
    TKoxMutexLock lock(gSystemLock);
    // The returned shared pointer keeps the system alive for the caller even if another is set
    // meanwhile.
    if (gSystem) return gSystem;
  }
  return KoxAlsaWaveSystem();
}

void KoxSetWaveSystem(std::shared_ptr<IWaveSystem> System) {
  TKoxMutexLock lock(gSystemLock);
  gSystem = std::move(System);
}

std::string KoxWaveDeviceName(IWaveSystem& System, TWaveDirection Direction, int32_t Id) {
  if (Id == -1) return "default";
  if (Id < 0) return {};
  // One snapshot serves both the range check and the lookup: with two devices, 0 and 1 give names
  // and 2 gives an empty string.
  const std::vector<TWaveDeviceInfo> list = System.Devices(Direction);
  return size_t(Id) < list.size() ? list[size_t(Id)].Name : std::string();
}

std::string KoxNoWaveDeviceText(IWaveSystem& System, TWaveDirection Direction, int32_t Id) {
  return std::string("there is no sound ") + (Direction == wdOut ? "output" : "input") + " device " +
         std::to_string(Id) + " (the system lists " + std::to_string(System.Devices(Direction).size()) + ")";
}

// The run-time library's timer queue behind the wave interface.
class TWaveRtlTimerQueue final : public IWaveTimerQueue {
public:
  TWaveTimerHandle CreateTimer(std::function<void()> Callback, uint32_t DueMs) override {
    // Period 0 makes the timer one-shot; it stays in the queue and can be armed again with
    // ChangeTimer.
    return FQueue.CreateTimer(std::move(Callback), DueMs, 0);
  }
  bool ChangeTimer(TWaveTimerHandle Timer, uint32_t DueMs) override {
    return FQueue.ChangeTimer(Timer, DueMs, 0);
  }
  bool DeleteTimer(TWaveTimerHandle Timer, bool Wait) override { return FQueue.DeleteTimer(Timer, Wait); }
  void DeleteAll(bool Wait) override { FQueue.DeleteAll(Wait); }

private:
  TTimerQueue FQueue;
};

std::unique_ptr<IWaveTimerQueue> KoxCreateRtlWaveTimerQueue() {
  return std::make_unique<TWaveRtlTimerQueue>();
}

}  // namespace kelvora
