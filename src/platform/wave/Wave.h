// Sound devices: wave-out (a queue of at most eight blocks, each reported
// done once played), wave-in (two buffers filled by a reader thread), the
// device lists and mixer volume, and the clock and timers playback schedules
// by. All of it sits behind IWaveSystem: over ALSA for the package, or a fake
// device on an injected clock for tests (FakeWave.h).
//
// Threads: a wave-out's done callback runs on its device thread, a wave-in's
// buffer callback on its reader thread; the other operations may be called
// from any thread. Destroying a device stops its thread, cutting every
// blocking call short, and returns after the last callback has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvora {

// Interleaved linear PCM: 8-bit unsigned or 16-bit signed little-endian.
struct TWaveFormat {
  int32_t Channels = 1;
  int32_t SamplesPerSec = 8000;
  int32_t BitsPerSample = 8;
  int32_t BlockAlign() const { return Channels * (BitsPerSample / 8); }
  bool Valid() const {
    return Channels >= 1 && Channels <= 8 && SamplesPerSec >= 1 && SamplesPerSec <= 768000 &&
           (BitsPerSample == 8 || BitsPerSample == 16);
  }
  friend bool operator==(const TWaveFormat&, const TWaveFormat&) = default;
};

enum class TWaveDirection : uint8_t { wdOut, wdIn };
using enum TWaveDirection;

struct TWaveDeviceInfo {
  std::string Name;         // what the device is opened by
  std::string Description;  // the user-visible name
};

// Block Tag has been played (or dropped by Reset); on the device thread, or
// on the thread that called Reset for the blocks it drops.
using TWaveDoneCallback = std::function<void(int Tag)>;
// A full capture buffer; valid during the call only; on the reader thread.
using TWaveInCallback = std::function<void(const uint8_t* Data, size_t Size)>;

class IWaveOut {
public:
  static constexpr int kMaxBlocks = 8;
  virtual ~IWaveOut() = default;
  // Queues Size bytes (whole frames) that stay the caller's and valid until
  // their block is reported done. False when kMaxBlocks are queued already
  // or the device failed.
  [[nodiscard]] virtual bool Write(const void* Data, size_t Size, int Tag) = 0;
  virtual void Pause() = 0;
  virtual void Restart() = 0;
  // Drops every queued block (each reported done) and the sound not yet
  // played; the position starts again at 0.
  virtual void Reset() = 0;
  // Sample frames played since open or reset (frames written - delay); -1 on
  // failure.
  virtual int64_t Position() = 0;
};

class IWaveIn {
public:
  virtual ~IWaveIn() = default;
  [[nodiscard]] virtual bool Start() = 0;
  // Returns after the reader thread has stopped; a partly filled buffer is
  // dropped.
  virtual void Stop() = 0;
};

using TWaveTimerHandle = uint64_t;  // 0 is never a timer

// One-shot timers in the manner of a timer queue: callbacks run one at a
// time; Delete with Wait waits for a running callback unless called from a
// callback.
class IWaveTimerQueue {
public:
  virtual ~IWaveTimerQueue() = default;
  virtual TWaveTimerHandle CreateTimer(std::function<void()> Callback, uint32_t DueMs) = 0;
  virtual bool ChangeTimer(TWaveTimerHandle Timer, uint32_t DueMs) = 0;
  virtual bool DeleteTimer(TWaveTimerHandle Timer, bool Wait) = 0;
  virtual void DeleteAll(bool Wait) = 0;
};

class IWaveSystem {
public:
  virtual ~IWaveSystem() = default;
  // The PCM devices of a direction, in the system's order; a snapshot.
  virtual std::vector<TWaveDeviceInfo> Devices(TWaveDirection Direction) = 0;
  // Nil with Error set when the device or the format cannot be opened.
  virtual std::unique_ptr<IWaveOut> OpenOut(const std::string& Device, const TWaveFormat& Format,
                                            TWaveDoneCallback OnDone, std::string& Error) = 0;
  virtual std::unique_ptr<IWaveIn> OpenIn(const std::string& Device, const TWaveFormat& Format,
                                          size_t BufferBytes, TWaveInCallback OnBuffer,
                                          std::string& Error) = 0;
  // Whether the device of that direction opens at all, whatever the format
  // (it is closed again at once); Error says why not.
  virtual bool CanOpen(const std::string& Device, TWaveDirection Direction, std::string& Error) = 0;
  // The device's mixer volume, 0..65535 onto the element's range.
  virtual bool GetVolume(const std::string& Device, TWaveDirection Direction, uint16_t& Value) = 0;
  virtual bool SetVolume(const std::string& Device, TWaveDirection Direction, uint16_t Value) = 0;
  virtual std::unique_ptr<IWaveTimerQueue> CreateTimerQueue() = 0;
};

// The system in use: ALSA unless a test put another in (nil restores ALSA).
std::shared_ptr<IWaveSystem> KoxWaveSystem();
void KoxSetWaveSystem(std::shared_ptr<IWaveSystem> System);
std::shared_ptr<IWaveSystem> KoxAlsaWaveSystem();

// Where the sound library's messages of this layer's own calls go instead of
// standard error (ALSA's "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown
// PCM default"): one call per message, Error the library's error code (0 for
// none), on the thread that made the call. Nil drops them. The package sets
// one while it runs. Calls the host makes itself are left alone.
using TWaveLibraryNotice = void (*)(int Error, const std::string& Text);
void KoxSetWaveLibraryNotice(TWaveLibraryNotice Sink);

// The device a number selects: -1 "default", 0.. the system's devices of
// that direction; empty when out of range.
std::string KoxWaveDeviceName(IWaveSystem& System, TWaveDirection Direction, int32_t Id);
// Why Id selects no device: "there is no sound output device 3 (the system
// lists 2)".
std::string KoxNoWaveDeviceText(IWaveSystem& System, TWaveDirection Direction, int32_t Id);

}  // namespace kelvora
