// Settings objects that several components publish (buffer options, proxy
// settings), the sender base other modules can name, and the process-wide
// list of video capture devices with their modes. None of them locks: they
// are changed and read on the main thread, the device list by the web camera
// modules.
#pragma once

#include <functional>
#include <string>

#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"

namespace kelvora {

// ---- buffer options ----

// How each data type is buffered (memory or file) and how large its buffer
// may grow. Setters only store.
class TKoBufferOptions : public TPersistent {
public:
  explicit TKoBufferOptions(TPersistent* Owner);

  // From another TKoBufferOptions all eleven values; anything else goes to
  // the inherited Assign.
  void Assign(TPersistent* Source) override;
  TPersistent* GetOwner() override { return FOwner; }

  // By the wire data-type bit: 1 video, 2 audio, 4 user data, 8 commands,
  // 16 files; any other value raises EKoMediaError "Unknown data type".
  TKoStreamType GetStreamType(Word DataType) const;
  Cardinal GetMaxBufferSize(Word DataType) const;

  TKoStreamType Video() const { return FVideo; }
  void SetVideo(TKoStreamType Value) { FVideo = Value; }
  TKoStreamType Audio() const { return FAudio; }
  void SetAudio(TKoStreamType Value) { FAudio = Value; }
  TKoStreamType UserData() const { return FUserData; }
  void SetUserData(TKoStreamType Value) { FUserData = Value; }
  TKoStreamType Cmd() const { return FCmd; }
  void SetCmd(TKoStreamType Value) { FCmd = Value; }
  TKoStreamType FileData() const { return FFileData; }
  void SetFileData(TKoStreamType Value) { FFileData = Value; }

  Cardinal VideoBufferSize() const { return FVideoBufferSize; }
  void SetVideoBufferSize(Cardinal Value) { FVideoBufferSize = Value; }
  Cardinal AudioBufferSize() const { return FAudioBufferSize; }
  void SetAudioBufferSize(Cardinal Value) { FAudioBufferSize = Value; }
  Cardinal UserDataBufferSize() const { return FUserDataBufferSize; }
  void SetUserDataBufferSize(Cardinal Value) { FUserDataBufferSize = Value; }
  Cardinal CmdBufferSize() const { return FCmdBufferSize; }
  void SetCmdBufferSize(Cardinal Value) { FCmdBufferSize = Value; }
  Cardinal FileDataBufferSize() const { return FFileDataBufferSize; }
  void SetFileDataBufferSize(Cardinal Value) { FFileDataBufferSize = Value; }

  TKoBufferLimitType LimitType() const { return FLimitType; }
  void SetLimitType(TKoBufferLimitType Value) { FLimitType = Value; }

private:
  TPersistent* FOwner;
  TKoStreamType FVideo = kostMemory;
  TKoStreamType FAudio = kostMemory;
  TKoStreamType FUserData = kostMemory;
  TKoStreamType FCmd = kostMemory;
  TKoStreamType FFileData = kostFile;
  Cardinal FVideoBufferSize = 819200;
  Cardinal FAudioBufferSize = 1638400;
  Cardinal FUserDataBufferSize = 8192000;
  Cardinal FCmdBufferSize = 819200;
  Cardinal FFileDataBufferSize = 10485760;
  TKoBufferLimitType FLimitType = kobltLimitMemory;
};

// ---- proxy settings ----

// The owner of proxy settings: told after every change of a setting.
class IProxyProperty {
public:
  virtual void UpdateProxy() = 0;

protected:
  ~IProxyProperty() = default;
};

// Proxy settings of the camera, the sender and the receiver. Every setter
// stores and then calls the owner's UpdateProxy, even for an unchanged value.
class TKoProxyProperty : public TPersistent {
public:
  explicit TKoProxyProperty(IProxyProperty* Owner) : FOwner(Owner) {}

  // From another TKoProxyProperty the five values, without telling the
  // owner; anything else goes to the inherited Assign.
  void Assign(TPersistent* Source) override;

  TKoxFProxyMode ProxyMode() const { return FProxyMode; }
  void SetProxyMode(TKoxFProxyMode Value);
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& Value);
  Integer Port() const { return FPort; }
  void SetPort(Integer Value);
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& Value);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value);

private:
  void Changed() {
    if (FOwner) FOwner->UpdateProxy();
  }

  IProxyProperty* FOwner;
  TKoxFProxyMode FProxyMode = koxNoProxy;  // koxManualSettings uses the fields below
  std::string FHost;
  Integer FPort = 8080;
  std::string FUsername;
  std::string FPassword;
};

// ---- sender base ----

using TKoDataReadDebugEvent = std::function<void(TObject* Sender, Int64 TotalSize, const std::string& Text)>;

// A source of traffic notices: the sender (sent bytes), the receiver and the
// camera (received bytes). SetTrafficNotice replaces the source's notice
// handler (an empty one clears it); it must be safe while the source raises
// notices on its own threads (a guarded event).
class ITrafficSource {
public:
  using TKoTrafficNotice = TKoDataReadDebugEvent;
  virtual void SetTrafficNotice(TKoTrafficNotice Notice) = 0;
  // The component behind the source, for free notification.
  virtual TComponent* TrafficComponent() = 0;

protected:
  ~ITrafficSource() = default;
};

// The sender component's base, so that other modules can name a sender
// without depending on the sender module. The debug event runs on the main
// thread; it is the sender's traffic notice.
class TCustomKoSender : public TComponent, public ITrafficSource {
public:
  using TComponent::TComponent;

  void SetTrafficNotice(TKoTrafficNotice Notice) override { SetDebugDataSend(std::move(Notice)); }
  TComponent* TrafficComponent() override { return this; }

  const TKoDataReadDebugEvent& DebugDataSend() const { return F_DebugDataSend; }
  virtual void SetDebugDataSend(TKoDataReadDebugEvent Value) { F_DebugDataSend = std::move(Value); }

protected:
  TKoDataReadDebugEvent F_DebugDataSend;
};

// ---- video capture devices ----

// One video mode of a capture device.
struct TKoCamVideoMode {
  Integer Index = 0;
  Integer Width = 0;
  Integer Height = 0;
  Byte ColorDepth = 0;  // bits per pixel
  TKoColorModel ColorModel = kocmARGB;
  std::string VideoFormat;
  // The capture layer's media-type identifiers of the mode.
  TGUID majortype;
  TGUID subtype;
  TGUID formattype;
};

// A capture device with the modes it offers.
class TKoxVideoDevice : public TObject {
public:
  TKoxVideoDevice();

  // Appends a copy of the mode.
  void AddVideoMode(const TKoCamVideoMode& ACamVideoMode);
  Integer GetVideoModeCount() const { return FVideoModeList.Count(); }
  // A copy of the mode at Value; an index outside the list raises EListError.
  TKoCamVideoMode GetVideoModeList(Integer Value) const { return FVideoModeList.Items(Value); }
  // The index of the first mode of exactly AWidth x AHeight; else of the mode
  // not larger in either dimension whose pixel count is nearest to
  // AWidth x AHeight; else of the mode whose pixel count is nearest; the
  // earlier mode wins ties. -1 without modes.
  Integer FindMostAppropriateVideoMode(Integer AWidth, Integer AHeight) const;

  std::string DeviceName;
  std::string DeviceId;
  // Width and Height are -1 while no current mode is recorded.
  TKoCamVideoMode DeviceCurVideoMode;

private:
  TList<TKoCamVideoMode> FVideoModeList;
};

// The capture devices found, each once by name and id; owns the devices.
class TKoxVideoDeviceList : public TObject {
public:
  Integer GetVideoDeviceCount() const { return FVideoDeviceList.Count(); }
  // The device at Value; an index outside the list raises EListError.
  TKoxVideoDevice* GetVideoDeviceList(Integer Value) const { return FVideoDeviceList.Items(Value); }
  void Clear() { FVideoDeviceList.Clear(); }
  // Adds a device with that name and id unless one with both exists.
  void AddVideoDevice(const std::string& DeviceName, const std::string& DeviceId);
  // The first device whose name and id both equal these (case-sensitive), or nil.
  TKoxVideoDevice* FindVideoDevice(const std::string& DeviceName, const std::string& DeviceId) const;

private:
  TObjectList<TKoxVideoDevice> FVideoDeviceList;
};

// The process-wide device list: made at package start-up, freed at shut-down.
extern TKoxVideoDeviceList* VideoDevices;

void fmxZkoType_Settings_Startup();
void fmxZkoType_Settings_Shutdown();

}  // namespace kelvora
