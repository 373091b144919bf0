/*
 * Copies and looks up buffer settings, passes proxy changes on to their owner, and chooses a
 * camera mode for a wanted picture size. Assign copies values between two objects of one class,
 * while each proxy setter also notifies the owner. Devices enter the shared list through
 * AddVideoDevice, get their modes through AddVideoMode, and can then be asked for the best match.
 * Startup has to run before VideoDevices is used, and Shutdown ends the list's life.
 */
#include "foundation/fmxZkoType_Settings.h"

#include <limits>

namespace kelvora {

// ---- TKoBufferOptions ----

TKoBufferOptions::TKoBufferOptions(TPersistent* Owner) : FOwner(Owner) {}

// A null Source fails the cast as well and goes to the inherited Assign. FOwner is not copied, so
// the target keeps its own owner.
void TKoBufferOptions::Assign(TPersistent* Source) {
  auto* src = dynamic_cast<TKoBufferOptions*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  FVideo = src->FVideo;
  FAudio = src->FAudio;
  FUserData = src->FUserData;
  FCmd = src->FCmd;
  FFileData = src->FFileData;
  FVideoBufferSize = src->FVideoBufferSize;
  FAudioBufferSize = src->FAudioBufferSize;
  FUserDataBufferSize = src->FUserDataBufferSize;
  FCmdBufferSize = src->FCmdBufferSize;
  FFileDataBufferSize = src->FFileDataBufferSize;
  FLimitType = src->FLimitType;
}

// DataType must be exactly one of the bits; a combination such as 3 (video and audio) matches no
// case and raises.
TKoStreamType TKoBufferOptions::GetStreamType(Word DataType) const {
  switch (DataType) {
    case 1:
      return FVideo;
    case 2:
      return FAudio;
    case 4:
      return FUserData;
    case 8:
      return FCmd;
    case 16:
      return FFileData;
  }
  throw EKoMediaError("Unknown data type");
}

Cardinal TKoBufferOptions::GetMaxBufferSize(Word DataType) const {
  switch (DataType) {
    case 1:
      return FVideoBufferSize;
    case 2:
      return FAudioBufferSize;
    case 4:
      return FUserDataBufferSize;
    case 8:
      return FCmdBufferSize;
    case 16:
      return FFileDataBufferSize;
  }
  throw EKoMediaError("Unknown data type");
}

// ---- TKoProxyProperty ----

void TKoProxyProperty::Assign(TPersistent* Source) {
  auto* src = dynamic_cast<TKoProxyProperty*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  // The fields are written directly because the setters would call UpdateProxy after each one,
  // while the rest still held old values.
  FProxyMode = src->FProxyMode;
  FHost = src->FHost;
  FPort = src->FPort;
  FUsername = src->FUsername;
  FPassword = src->FPassword;
}

void TKoProxyProperty::SetProxyMode(TKoxFProxyMode Value) {
  // Stored before Changed, so that UpdateProxy already reads the new value.
  FProxyMode = Value;
  Changed();
}

void TKoProxyProperty::SetHost(const std::string& Value) {
  FHost = Value;
  Changed();
}

void TKoProxyProperty::SetPort(Integer Value) {
  FPort = Value;
  Changed();
}

void TKoProxyProperty::SetUsername(const std::string& Value) {
  FUsername = Value;
  Changed();
}

void TKoProxyProperty::SetPassword(const std::string& Value) {
  FPassword = Value;
  Changed();
}

// ---- TKoxVideoDevice ----

TKoxVideoDevice::TKoxVideoDevice() {
  DeviceCurVideoMode.Width = -1;
  DeviceCurVideoMode.Height = -1;
  DeviceCurVideoMode.ColorModel = kocmOther;
}

void TKoxVideoDevice::AddVideoMode(const TKoCamVideoMode& ACamVideoMode) {
  FVideoModeList.Add(ACamVideoMode);
}

Integer TKoxVideoDevice::FindMostAppropriateVideoMode(Integer AWidth, Integer AHeight) const {
  // Pixel counts in 64 bits, their distance unsigned: sizes come from the
  // device and their products need not fit 32 bits.
  const Int64 wanted = Int64{AWidth} * AHeight;
  auto areaDiff = [wanted](const TKoCamVideoMode& m) {
    const Int64 area = Int64{m.Width} * m.Height;
    return wanted >= area ? static_cast<UInt64>(wanted) - static_cast<UInt64>(area)
                          : static_cast<UInt64>(area) - static_cast<UInt64>(wanted);
  };

  Integer best = -1;
  UInt64 bestDiff = std::numeric_limits<UInt64>::max();
  for (Integer i = 0; i < FVideoModeList.Count(); ++i) {
    const TKoCamVideoMode& m = FVideoModeList.Items(i);
    if (m.Width == AWidth && m.Height == AHeight) return i;
    // For 1280x720 (921600 pixels), 640x480 is 614400 away and 1024x576 is 331776 away, so the
    // second wins; 1920x1080 is skipped as too large.
    if (m.Width <= AWidth && m.Height <= AHeight) {
      const UInt64 d = areaDiff(m);
      if (d < bestDiff) {
        bestDiff = d;
        best = i;
      }
    }
  }
  if (best >= 0) return best;

  // Reached only when no mode fits inside the wanted size, so bestDiff is still at its maximum.
  // For 320x240 (76800 pixels), 640x480 is 230400 away and beats 1920x1080.
  for (Integer i = 0; i < FVideoModeList.Count(); ++i) {
    const UInt64 d = areaDiff(FVideoModeList.Items(i));
    if (d < bestDiff) {
      bestDiff = d;
      best = i;
    }
  }
  return best;
}

// ---- TKoxVideoDeviceList ----

void TKoxVideoDeviceList::AddVideoDevice(const std::string& DeviceName, const std::string& DeviceId) {
  // A repeated pair leaves the existing device, with its modes, untouched.
  if (FindVideoDevice(DeviceName, DeviceId)) return;
  auto* device = new TKoxVideoDevice();
  device->DeviceName = DeviceName;
  device->DeviceId = DeviceId;
  FVideoDeviceList.Add(device);
}

TKoxVideoDevice* TKoxVideoDeviceList::FindVideoDevice(const std::string& DeviceName,
                                                      const std::string& DeviceId) const {
  for (TKoxVideoDevice* device : FVideoDeviceList)
    if (device->DeviceName == DeviceName && device->DeviceId == DeviceId) return device;
  return nullptr;
}

// ---- process-wide list ----

TKoxVideoDeviceList* VideoDevices = nullptr;

void fmxZkoType_Settings_Startup() {
  if (!VideoDevices) VideoDevices = new TKoxVideoDeviceList();
}

// The pointer is nil afterwards, so a later Startup makes a fresh list.
void fmxZkoType_Settings_Shutdown() { FreeAndNil(VideoDevices); }

}  // namespace kelvora
