/*
 * Captures sound from a wave input device and runs the timer that drives WavTimerTick.
 * InitMicrophone opens the chosen device and starts it, the device hands its buffers to
 * CaptureChunk, and DeinitMicrophone clears FCapturing before it stops and releases the device.
 * The timer is not created in design mode, so the methods that use it check for it first.
 */
#include "audio/fmxZkoWinMicrophone.h"

#include <algorithm>

#include "audio/fmxZkoAudioFuncs.h"
#include "foundation/fmxZkoFormatInfo.h"

namespace kelvora {

TCustomKoMicrophonePlatform::TCustomKoMicrophonePlatform(TComponent* AOwner)
    : TCustomKoMicrophone(AOwner), FDevices(std::make_unique<TKoAudioDeviceCollection>(1)) {
  if (!ComponentState().Contains(csDesigning)) {
    FTimer = new TTimer(nullptr);
    FTimer->SetEnabled(false);
    FTimer->OnTimer = [this](TObject*) { WavTimerTick(); };
  }
}

TCustomKoMicrophonePlatform::~TCustomKoMicrophonePlatform() {
  // A plain delete: stop the device and the timer while this level is whole.
  Shutdown();
  if (FTimer) TObject::Free(FTimer);
}

void TCustomKoMicrophonePlatform::BeforeDestruction() {
  Shutdown();
  if (FTimer) {
    TObject::Free(FTimer);
    // Cleared so that the destructor does not free the timer a second time.
    FTimer = nullptr;
  }
  TCustomKoMicrophone::BeforeDestruction();
}

bool TCustomKoMicrophonePlatform::SetMicrophoneVolume(Word Value) {
  return FDevices->SetVolume(AudioInputDeviceIndex(), Value);
}

bool TCustomKoMicrophonePlatform::GetMicrophoneVolume(Word& Value) {
  return FDevices->GetVolume(AudioInputDeviceIndex(), Value);
}

Integer TCustomKoMicrophonePlatform::CaptureBufferBytes(Integer ASamplesPerSec,
                                                        TKoBitsPerSample ABitsPerSample,
                                                        Word ABufferDuration) {
  const Integer width = ABitsPerSample == kobps16 ? 2 : 1;
  // At 44100 samples per second, 16 bits and 1000 ms, 44100 >> 10 is 43, so 2 x 1024 x 43 = 88064
  // bytes go into the rounding. The product is formed in 64 bits and capped at 2^30 before it is
  // narrowed to Integer.
  const Int64 bytes = Int64(width) * 1024 * (ASamplesPerSec >> 10) * ABufferDuration / 1000;
  const Integer power = GetMaxPower2(Integer(std::min<Int64>(bytes, Int64(1) << 30)), true);
  // A rate below 1024 shifts to 0 bytes; the width of one sample is the least returned.
  return std::max(power, width);
}

bool TCustomKoMicrophonePlatform::InitMicrophone(std::string& Error) {
  // Releases a device still open from an earlier call before the settings are read again.
  DeinitMicrophone();
  const TKoBitsPerSample bits = BitsPerSample();
  const TWaveFormat format{Channels(), GetSamplesPerSec(SamplesPerSec()), bits == kobps16 ? 16 : 8};
  std::shared_ptr<IWaveSystem> system = KoxWaveSystem();
  const Integer index = AudioInputDeviceIndex();
  const std::string device = KoxWaveDeviceName(*system, wdIn, index);
  if (device.empty()) {
    Error = KoxNoWaveDeviceText(*system, wdIn, index);
    return false;
  }
  FWaveIn = system->OpenIn(
      device, format, size_t(CaptureBufferBytes(format.SamplesPerSec, bits, BufferDuration())),
      [this](const uint8_t* Data, size_t Size) { CaptureChunk(Data, Size); }, Error);
  if (!FWaveIn) {
    // A reason given by the wave system is kept; this text only fills in for a missing one.
    if (Error.empty()) Error = "cannot open sound device \"" + device + "\"";
    return false;
  }
  // Set before Start, since the first buffer can arrive on the reader thread before Start returns.
  FCapturing = true;
  if (!FWaveIn->Start()) {
    DeinitMicrophone();
    Error = "sound device \"" + device + "\" did not start capturing";
    return false;
  }
  return true;
}

void TCustomKoMicrophonePlatform::DeinitMicrophone() {
  FCapturing = false;
  if (!FWaveIn) return;
  // Returns after the reader thread's last callback.
  FWaveIn->Stop();
  FWaveIn.reset();
}

void TCustomKoMicrophonePlatform::StartTimer(uint32_t Interval) {
  if (!FTimer) return;
  // The framework timer stops at 0; the first chunk is read at once.
  FTimer->SetInterval(std::max<uint32_t>(Interval, 1));
  FTimer->SetEnabled(true);
}

void TCustomKoMicrophonePlatform::StopTimer() {
  if (FTimer) FTimer->SetEnabled(false);
}

}  // namespace kelvora
