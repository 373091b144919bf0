// The microphone on the platform's sound devices: capture from an input
// device in two alternating buffers, the capture device list and its mixer
// volume, and the framework timer that paces the WAV source.
//
// Threads: capture buffers arrive on the device's reader thread; the timer
// fires on the main thread; everything else runs on the main thread.
// Stopping the device waits for its reader, so no buffer arrives after
// DeinitMicrophone returns.
#pragma once

#include <memory>

#include "audio/fmxZkoCustomMic.h"
#include "audio/fmxZkoWinAudioDevice.h"
#include "rtl/Timers.h"
#include "wave/Wave.h"

namespace kelvora {

class TCustomKoMicrophonePlatform : public TCustomKoMicrophone {
public:
  explicit TCustomKoMicrophonePlatform(TComponent* AOwner);
  ~TCustomKoMicrophonePlatform() override;

  bool SetMicrophoneVolume(Word Value) override;
  bool GetMicrophoneVolume(Word& Value) override;
  // Bytes of one capture buffer for a format and duration: half the smallest
  // power of two that holds the duration, at least one frame.
  static Integer CaptureBufferBytes(Integer ASamplesPerSec, TKoBitsPerSample ABitsPerSample,
                                    Word ABufferDuration);
  TKoAudioDeviceCollection* AudioDeviceCollection() { return FDevices.get(); }

protected:
  bool InitMicrophone(std::string& Error) override;
  void DeinitMicrophone() override;
  void StartTimer(uint32_t Interval) override;
  void StopTimer() override;
  Integer GetAudioInputDeviceCount() override { return FDevices->GetAudioDeviceCount(); }
  std::string GetAudioInputDeviceList(Integer Index) override { return FDevices->GetAudioDeviceList(Index); }
  void BeforeDestruction() override;

private:
  std::unique_ptr<TKoAudioDeviceCollection> FDevices;
  TTimer* FTimer = nullptr;          // owned; main thread
  std::unique_ptr<IWaveIn> FWaveIn;  // main thread
};

}  // namespace kelvora
