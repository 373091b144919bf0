// Test double of the camera's guarded getters: the values the URL tables,
// probes and the IP camera dispatcher read, set by the test, readable from
// any thread; and of the write side the control layer's parsers use: a
// configuration tree and user list of its own (no camera behind them, so
// they only store) and a command lock with its store brackets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/fmxZkoCamera_Commands.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamList.h"

namespace kelvora::test {

// Serves camera settings from memory, so code that reads or writes them through IKoIPCamValues can
// run without a camera. The values sit in one TFields, and Get, Set, Edit and Fields lock FLock
// around each access, which lets worker threads read while a test changes them. Command locking is
// separate: AreCommandsLocked combines a plain flag, the double's own lock and an optional lock
// lent by the test. Image-setting commands are logged and then really sent through
// KoCamExecuteURL, with this object supplying the values.
class CamValues : public IKoIPCamValues {
public:
  struct TFields {
    TKoDeviceType DeviceType = kodtIPCamera;
    std::string CameraHost = "127.0.0.1";
    Word CameraPort = 0;
    Word RTSPPort = 0;
    Integer CameraChannel = 0;
    TKoVideoFormat VideoFormat = kovfMJPEG;
    TKoVideoResolution VideoResolution = koDefault;
    Integer FramePerSecInt = 25;
    std::string UserName;
    std::string UserPassword;
    std::string Agent;
    TKoCamProxyValues Proxy;
    TKoTimeOut MJPEGTimeOut = kotHuge;
    TKoTimeOut SearchHTTPTimeOut = kotHuge;
    TKoTimeOut SearchRTSPTimeOut = kotHuge;
    bool CommandsLocked = false;
    bool Aborting = false;
    TKoCameraTypes IPCameraTypes;
    TKoProtocolVersion ProtocolVersion = kopvVer1;
    TKoUserAccess UserAccess = uaAdmin;
    bool IsControllableCamera = false;
    TKoQualityType Quality = qtStandard;
    TKoCamFocus FocusType = kocfFocusAuto;
    Integer FocusDistance = 0;
    TKoVideoMode VideoMode = vm50HZ;
    Integer Brightness = 0, Contrast = 0, Hue = 0, Saturation = 0, Sharpness = 0;
    Integer Flip = 0;
    Integer DLinkModelIndex = 0;
    std::string AxisParamScriptName;
    Word CameraSearchTimeOut = 3000;
    Word MaxCameraSearchThreadCount = 40;
  };

  // A copy of every value, taken under the guard.
  TFields Fields() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FF;
  }

  // Both constructors call Ready, so the own lock starts in the same state whether or not initial
  // values are given.
  CamValues() { FOwnLock.Ready(); }
  explicit CamValues(TFields F) : FF(std::move(F)) { FOwnLock.Ready(); }

  // Changes the values under the guard.
  template <class Fn>
  void Edit(Fn&& F) {
    // F runs while the mutex is held, and std::mutex is not recursive: F must work on the TFields
    // it is given and must not call a getter or setter of this object.
    std::lock_guard<std::mutex> lock(FLock);
    F(FF);
  }

  TKoDeviceType DeviceType() const override { return Get(&TFields::DeviceType); }
  std::string CameraHost() const override { return Get(&TFields::CameraHost); }
  Word CameraPort() const override { return Get(&TFields::CameraPort); }
  Word RTSPPort() const override { return Get(&TFields::RTSPPort); }
  Integer CameraChannel() const override { return Get(&TFields::CameraChannel); }
  TKoVideoFormat VideoFormat() const override { return Get(&TFields::VideoFormat); }
  TKoVideoResolution VideoResolution() const override { return Get(&TFields::VideoResolution); }
  Integer FramePerSecInt() const override { return Get(&TFields::FramePerSecInt); }
  std::string UserName() const override { return Get(&TFields::UserName); }
  std::string UserPassword() const override { return Get(&TFields::UserPassword); }
  std::string Agent() const override { return Get(&TFields::Agent); }
  TKoCamProxyValues Proxy() const override { return Get(&TFields::Proxy); }
  TKoTimeOut MJPEGTimeOut() const override { return Get(&TFields::MJPEGTimeOut); }
  TKoTimeOut SearchHTTPTimeOut() const override { return Get(&TFields::SearchHTTPTimeOut); }
  TKoTimeOut SearchRTSPTimeOut() const override { return Get(&TFields::SearchRTSPTimeOut); }
  bool AreCommandsLocked() const override {
    // The pointer is loaded once, so the null check and the IsLocked call use the same lock even
    // if another thread replaces it in between.
    const TKoCommandLock* lock = FCommandLock.load();
    // Any one of the three is enough. With the flag false and the own lock free, a locked lent
    // lock still gives true.
    return Get(&TFields::CommandsLocked) || FOwnLock.IsLocked() || (lock && lock->IsLocked());
  }
  // The camera's own command lock, when the test has one.
  void SetCommandLock(const TKoCommandLock* Lock) { FCommandLock.store(Lock); }
  bool IsAborting() const override { return Get(&TFields::Aborting); }
  TKoCameraTypes IPCameraTypes() const override { return Get(&TFields::IPCameraTypes); }
  TKoProtocolVersion ProtocolVersion() const override { return Get(&TFields::ProtocolVersion); }
  TKoUserAccess UserAccess() const override { return Get(&TFields::UserAccess); }
  TKoQualityType Quality() const override { return Get(&TFields::Quality); }
  TKoCamFocus FocusType() const override { return Get(&TFields::FocusType); }
  Integer FocusDistance() const override { return Get(&TFields::FocusDistance); }
  TKoVideoMode VideoMode() const override { return Get(&TFields::VideoMode); }
  Integer Brightness() const override { return Get(&TFields::Brightness); }
  Integer Contrast() const override { return Get(&TFields::Contrast); }
  Integer Hue() const override { return Get(&TFields::Hue); }
  Integer Saturation() const override { return Get(&TFields::Saturation); }
  Integer Sharpness() const override { return Get(&TFields::Sharpness); }
  Integer Flip() const override { return Get(&TFields::Flip); }
  Integer DLinkModelIndex() const override { return Get(&TFields::DLinkModelIndex); }
  std::string AxisParamScriptName() const override { return Get(&TFields::AxisParamScriptName); }
  Word CameraSearchTimeOut() const override { return Get(&TFields::CameraSearchTimeOut); }
  Word MaxCameraSearchThreadCount() const override { return Get(&TFields::MaxCameraSearchThreadCount); }

  // The pointer stays owned by the double and is the same for its whole life. FLock does not cover
  // what callers do through it.
  TKoCameraParameters* Parameters() const override { return FParameters.get(); }
  TKoCamUserCollection* Users() const override { return FUsers.get(); }
  void LockCommands() override { FOwnLock.Lock(); }
  void UnlockCommands() override { FOwnLock.Unlock(); }
  void BeginStore() override { FOwnLock.BeginStore(); }
  void EndStore() override { FOwnLock.EndStore(); }
  void DoSetVideoResolution(TKoVideoResolution V) override { Set(&TFields::VideoResolution, V); }
  void DoSetQuality(TKoQualityType V) override { Set(&TFields::Quality, V); }
  void DoSetFocusType(TKoCamFocus V) override { Set(&TFields::FocusType, V); }
  void DoSetFocusDistance(Integer V) override { Set(&TFields::FocusDistance, V); }
  void DoSetVideoMode(TKoVideoMode V) override { Set(&TFields::VideoMode, V); }
  void DoSetBrightness(Integer V) override { Set(&TFields::Brightness, V); }
  void DoSetContrast(Integer V) override { Set(&TFields::Contrast, V); }
  void DoSetHue(Integer V) override { Set(&TFields::Hue, V); }
  void DoSetSaturation(Integer V) override { Set(&TFields::Saturation, V); }
  void DoSetSharpness(Integer V) override { Set(&TFields::Sharpness, V); }
  void DoSetFlip(Integer V) override { Set(&TFields::Flip, V); }
  void DoSetDLinkModelIndex(Integer V) override { Set(&TFields::DLinkModelIndex, V); }
  void DoSetAxisParamScriptName(const std::string& V) override { Set(&TFields::AxisParamScriptName, V); }
  void DoSetIPCameraTypes(TKoCameraTypes V) override { Set(&TFields::IPCameraTypes, V); }
  void DoSetProtocolVersion(TKoProtocolVersion V) override { Set(&TFields::ProtocolVersion, V); }
  void DoSetUserAccess(TKoUserAccess V) override {
    // Both fields change in one Edit, so a copy from Fields cannot show the new access with the
    // old flag. The flag is only ever raised here: going from uaAdmin to a lesser access leaves it
    // true.
    Edit([V](TFields& F) {
      F.UserAccess = V;
      if (V == uaOperator || V == uaAdmin) F.IsControllableCamera = true;
    });
  }
  // Image-setting commands run at once on the caller's thread (the second
  // URL only after the first succeeded) and are logged as "URL1|URL2".
  bool MultiExecuteVideoProperty(const std::string& URL1, const std::string& URL2, TKoCamCommand) override {
    {
      // The inner scope releases FLock before the requests run. KoCamExecuteURL receives this
      // object, and a getter called with the mutex still held would deadlock.
      std::lock_guard<std::mutex> lock(FLock);
      // Logged before sending, so a command that fails is in the log too. An empty second URL
      // leaves the bar at the end, as in "URL1|".
      FVideoCommands.push_back(URL1 + "|" + URL2);
    }
    bool ok = KoCamExecuteURL(*this, URL1);
    // An empty URL2 means a single request, whose result is then the result of the whole call.
    if (ok && !URL2.empty()) ok = KoCamExecuteURL(*this, URL2);
    return ok;
  }
  std::vector<std::string> VideoCommands() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FVideoCommands;
  }
  // The double's own lock: what LockCommands and the store brackets hold.
  const TKoCommandLock& OwnLock() const { return FOwnLock; }

private:
  // T is deduced from both arguments and must agree: the value needs exactly the member's type, so
  // an int passed for a Word member does not compile.
  template <class T>
  void Set(T TFields::*Member, const T& Value) {
    std::lock_guard<std::mutex> lock(FLock);
    FF.*Member = Value;
  }
  // Returns a copy made under the lock, so a string stays valid after another thread has changed
  // the field.
  template <class T>
  T Get(T TFields::*Member) const {
    std::lock_guard<std::mutex> lock(FLock);
    return FF.*Member;
  }

  // Atomic because it is read and replaced without FLock.
  std::atomic<const TKoCommandLock*> FCommandLock{nullptr};
  TKoCommandLock FOwnLock;
  const std::unique_ptr<TKoCameraParameters> FParameters = std::make_unique<TKoCameraParameters>(nullptr);
  const std::unique_ptr<TKoCamUserCollection> FUsers = std::make_unique<TKoCamUserCollection>(nullptr);
  // Mutable so that the const getters can lock it.
  mutable std::mutex FLock;
  TFields FF;                               // guarded by FLock
  std::vector<std::string> FVideoCommands;  // guarded by FLock
};

}  // namespace kelvora::test
