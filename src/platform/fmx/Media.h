// UI framework stand-in: the media player class (Qt Multimedia behind it, in
// both Qt generations). Qt's objects live on the thread that made them: make,
// use and free a TMediaPlayer on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fmx/Types.h"

namespace kelvora {

enum class TMediaState { Unavailable, Playing, Stopped };
// What the framework tells of a play: it really plays (its position moves),
// the media reached its end, or the media cannot be played (ErrorText).
enum class TMediaEvent { Playing, Ended, Failed };

class TMediaPlayer {
public:
  TMediaPlayer();
  ~TMediaPlayer();
  TMediaPlayer(const TMediaPlayer&) = delete;
  TMediaPlayer& operator=(const TMediaPlayer&) = delete;

  // The file to play (a local path); "" clears it.
  void SetFileName(const std::string& Value);
  const std::string& FileName() const { return FFileName; }
  void Play();
  void Stop();
  // Unavailable without a file (or one the framework cannot open).
  TMediaState State() const;
  // The video's size in pixels, 0 x 0 until the framework knows it.
  TSizeF VideoSize() const;
  // 0 (silent) to 1 (full).
  Single Volume() const;
  void SetVolume(Single Value);
  // The framework's last error text, "" when none.
  std::string ErrorText() const;
  // False when the framework has no backend that plays media.
  bool Available() const;

  // Raised on the main thread from the framework's event loop: Playing once
  // a Play really runs, Ended at the end of the media, Failed on each error
  // (ErrorText is the error's at the call). Set on the main thread.
  std::function<void(TMediaEvent Event)> OnEvent;

private:
  struct TImpl;
  std::string FFileName;
  std::unique_ptr<TImpl> FImpl;
};

// ---- capture devices ----
// The framework's capture devices (QMediaDevices in Qt 6, QCameraInfo and
// QAudioDeviceInfo in Qt 5). The manager and the devices live on the main
// thread; a video device hands its frames to OnSampleBufferReady on the
// thread the framework delivers them on.

enum class TMediaType { Audio, Video };
enum class TCaptureDeviceState { Capturing, Stopped };

// One frame as 32-bit BGRA rows, top row first; valid during the call only.
struct TCaptureFrame {
  const uint8_t* Data = nullptr;
  int32_t Width = 0, Height = 0, Stride = 0;
};

class TCaptureDevice {
public:
  virtual ~TCaptureDevice() = default;
  // Property 0 is the id, 1 the name (the framework's order).
  virtual std::string Name() const = 0;
  virtual std::string Id() const = 0;
  virtual TMediaType MediaType() const = 0;
};

class TVideoCaptureDevice : public TCaptureDevice {
public:
  TMediaType MediaType() const override { return TMediaType::Video; }
  virtual void StartCapture() = 0;
  virtual void StopCapture() = 0;
  virtual TCaptureDeviceState State() const = 0;
  // 0 photo, 1 high, 2 medium, 3 low; the focus mode's ordinal.
  virtual void SetQuality(int Value) = 0;
  virtual void SetFocusMode(int Value) = 0;
  // Set on the main thread while the device is stopped.
  std::function<void(const TCaptureFrame& Frame)> OnSampleBufferReady;
};

class TCaptureDeviceManager {
public:
  // The process's manager (main thread); it lists the devices when first used.
  static TCaptureDeviceManager& Current();
  int Count() const { return static_cast<int>(FDevices.size()); }
  TCaptureDevice* Devices(int Index) const;
  // Lists the framework's devices again.
  void Refresh();
  // Tests: these devices instead of the framework's (empty: the framework's again).
  void SetDevicesForTests(std::vector<std::unique_ptr<TCaptureDevice>> Devices);

private:
  std::vector<std::unique_ptr<TCaptureDevice>> FDevices;
  bool FListed = false;
};

}  // namespace kelvora
