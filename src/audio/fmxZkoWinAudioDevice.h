// The sound devices of one direction under their user-visible names, and
// their mixer volume. Device -1 is the system's default device; 0, 1, ...
// are the PCM devices the sound system lists for that direction, as listed
// when the collection was created. Created and used on the main thread by
// its owner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"
#include "wave/Wave.h"

namespace kelvora {

class TKoAudioDeviceCollection : public TObject {
public:
  // ADeviceType: 0 render (output), 1 capture (input).
  explicit TKoAudioDeviceCollection(Integer ADeviceType);

  Integer DeviceType() const { return FDeviceType; }
  Integer GetAudioDeviceCount() const { return Integer(FDevices.size()); }
  // The device's description; empty out of range.
  std::string GetAudioDeviceList(Integer Value) const;
  // The number wave devices are opened with: the index itself.
  Integer GetAudioDeviceIdForAPI(Integer AudioDeviceIndex) const { return AudioDeviceIndex; }
  // What the device is opened by: "default" for -1; empty out of range.
  std::string GetAudioDeviceName(Integer AudioDeviceIndex) const;
  // Mixer volume 0..65535 of the device's card (output or input by
  // DeviceType); False when it has no such mixer.
  bool SetVolume(Integer AudioDeviceIndex, Word bValue);
  bool GetVolume(Integer AudioDeviceIndex, Word& Value);

private:
  const Integer FDeviceType;
  std::shared_ptr<IWaveSystem> FSystem;
  std::vector<TWaveDeviceInfo> FDevices;  // snapshot at creation
};

}  // namespace kelvora
