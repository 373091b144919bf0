/*
 * Takes a snapshot of one direction's devices and turns an index into the name by which the volume
 * calls address the wave system. An index outside the list, -1 aside, gives an empty name, and
 * both volume calls then return false without asking the system.
 */
#include "audio/fmxZkoWinAudioDevice.h"

namespace kelvora {

// A type other than 1 counts as output.
TKoAudioDeviceCollection::TKoAudioDeviceCollection(Integer ADeviceType)
    : FDeviceType(ADeviceType == 1 ? 1 : 0), FSystem(KoxWaveSystem()) {
  FDevices = FSystem->Devices(FDeviceType == 1 ? wdIn : wdOut);
}

std::string TKoAudioDeviceCollection::GetAudioDeviceList(Integer Value) const {
  if (Value < 0 || Value >= GetAudioDeviceCount()) return {};
  return FDevices[size_t(Value)].Description;
}

std::string TKoAudioDeviceCollection::GetAudioDeviceName(Integer AudioDeviceIndex) const {
  if (AudioDeviceIndex == -1) return "default";
  if (AudioDeviceIndex < 0 || AudioDeviceIndex >= GetAudioDeviceCount()) return {};
  return FDevices[size_t(AudioDeviceIndex)].Name;
}

bool TKoAudioDeviceCollection::SetVolume(Integer AudioDeviceIndex, Word bValue) {
  const std::string name = GetAudioDeviceName(AudioDeviceIndex);
  return !name.empty() && FSystem->SetVolume(name, FDeviceType == 1 ? wdIn : wdOut, bValue);
}

// Value is left unchanged when the result is false.
bool TKoAudioDeviceCollection::GetVolume(Integer AudioDeviceIndex, Word& Value) {
  const std::string name = GetAudioDeviceName(AudioDeviceIndex);
  uint16_t v = 0;
  if (name.empty() || !FSystem->GetVolume(name, FDeviceType == 1 ? wdIn : wdOut, v)) return false;
  Value = v;
  return true;
}

}  // namespace kelvora
