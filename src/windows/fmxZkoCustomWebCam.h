// The web camera as the camera component drives it, whatever captures it: a
// worker thread that carries out open and close requests, the device, mode and
// property operations a concrete class fills in, and the logic that does not
// depend on the technique (colour controls, pan and tilt moves built from
// property steps, the reset of the colour controls, the mode chosen on start).
// Operations run on the caller's thread (the main thread); RunVideo and
// StopVideo only set a flag and wake the worker.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "foundation/fmxZkoType_Settings.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/SyncObjs.h"

namespace kelvora {

class TKoCamera;

// A set of TKoWebCamProperty, bit n for ordinal n.
using TKoWebCamProperties = uint32_t;
constexpr TKoWebCamProperties KoxWebCamPropertyBit(TKoWebCamProperty P) { return 1u << P; }

// The texts the property operations raise (package string ids).
inline constexpr Integer kKoResWebCamPropertyNotSupported = 65460;
inline constexpr Integer kKoResWebCamPropertyAccessError = 65462;
std::string KoxWebCamResString(Integer Id);

using TKoDeviceOperationEvent = std::function<void(TObject* Sender, TKoDeviceOperation AOperation)>;

// Pan and tilt steps of a direction: (dx, dy), dy positive upwards; (0, 0)
// for home, the patrols and anything else.
void MovementToAxisSteps(TKoCamMovementEx Direction, Integer& Dx, Integer& Dy);

// The mode a device starts in for a target size: of the modes no larger than
// Width x Height, the first of the largest; a mode replaces the best so far
// when it is at least as large in both dimensions and larger in one. -1 when
// none fits.
Integer KoxChooseVideoModeOnStart(const std::vector<TKoCamVideoMode>& Modes, Integer Width, Integer Height);

class TKoCustomWebCam : public TKoBaseThread, public IKoWebCam {
public:
  explicit TKoCustomWebCam(bool CreateSuspended);
  ~TKoCustomWebCam() override;

  // Fired with the camera as Sender; left unset by the camera.
  TKoxGuardedEvent<TKoDeviceOperationEvent> FBeginOperation, FDoneOperation;
  TKoxGuardedEvent<TNotifyEvent> FBeginDoneVideo, FStartVideoStream;
  TKoxGuardedEvent<TKoCamDoneEvent> FEndVideoStream;
  TKoxGuardedEvent<TNotifyEvent> OnStoppingDevice, OnStopDevice;

  // ---- IKoWebCam: the thread and the camera's links ----
  TKoBaseThread* Thread() override { return this; }
  void SetCamera(TKoCamera* Value) override { KoCamera = Value; }
  void SetOnStartVideo(TNotifyEvent Value) override { FStartVideoStream = std::move(Value); }
  void SetOnDoneVideo(TKoCamDoneEvent Value) override { FEndVideoStream = std::move(Value); }
  void SetOnBeginVideo(TNotifyEvent Value) override { FBeginDoneVideo = std::move(Value); }
  void SetOnStoppingDevice(TNotifyEvent Value) override { OnStoppingDevice = std::move(Value); }
  void SetOnStopDevice(TNotifyEvent Value) override { OnStopDevice = std::move(Value); }
  Integer VideoDeviceIndex() const override { return FVideoDeviceIndex.load(); }
  TKoVideoResolution VideoResolution() const override { return FVideoResolution.load(); }

  // ---- technique-independent operations ----
  void SetColorControlProperty(TKoColorControlProperty Prop, Integer Value) override;
  Integer GetColorControlProperty(TKoColorControlProperty Prop) override;
  Integer GetFocusDistance() override;
  void SetFocusDistance(Integer Value) override;
  Integer GetAvailableProperties() override { return static_cast<Integer>(AvailableProperties()); }
  bool Move(TKoCamMovementEx Direction) override;
  bool CanMove(TKoCamMovementEx Direction) override;
  void ResetColorControlProperties() override;

  // ---- what a concrete class gives ----
  virtual TKoWebCamProperties AvailableProperties() { return 0; }
  virtual Integer GetPropertyValue(TKoWebCamProperty Prop) { return (void)Prop, 0; }
  virtual void SetPropertyValue(TKoWebCamProperty Prop, Integer Value) { (void)Prop, (void)Value; }
  virtual bool GetPropertyAutoMode(TKoWebCamProperty Prop) { return (void)Prop, false; }
  virtual void SetPropertyAutoMode(TKoWebCamProperty Prop, bool Value) { (void)Prop, (void)Value; }
  void GetPropertyRange(TKoWebCamProperty Prop, Integer& MinValue, Integer& MaxValue, Integer& Step,
                        Integer& ControlMode) override;
  Integer GetPropertyDefaultValue(TKoWebCamProperty Prop) override { return (void)Prop, 0; }
  virtual bool GetFlipHorizontally() { return false; }
  virtual bool GetFlipVertically() { return false; }
  virtual void SetFlipHorizontally(bool) {}
  virtual void SetFlipVertically(bool) {}
  virtual void SetQuality(TKoQualityType) {}
  virtual void SetFocusType(TKoCamFocus Value) { FFocusType = Value; }
  virtual void SetVideoMode(TKoVideoMode Value) { FVideoMode = Value; }

  // Requests to the worker.
  void RunVideo();
  void StopVideo();

  // The owning camera, set by the camera after creation.
  std::atomic<TKoCamera*> KoCamera{nullptr};

protected:
  bool AvailableProperty(TKoWebCamProperty P) {
    return (AvailableProperties() & KoxWebCamPropertyBit(P)) != 0;
  }
  void StepAxisProperty(TKoWebCamProperty Axis, Integer D);
  bool CanStepAxisProperty(TKoWebCamProperty Axis, Integer D);
  // Fires an operation event with the camera as Sender, when both are set.
  void FireOperation(const TKoxGuardedEvent<TKoDeviceOperationEvent>& Event, TKoDeviceOperation Operation);

  std::atomic<Integer> FVideoDeviceIndex{0};
  TKoCamFocus FFocusType = kocfFocusAuto;
  TKoVideoMode FVideoMode = vm50HZ;
  std::string FAlias;
  std::atomic<TKoVideoResolution> FVideoResolution{koDefault};
  // Set while a device is stopped or switched: frames are dropped.
  std::atomic<bool> FAborting{false};
  std::atomic<Double> FFramePerSec{25.0};
  // Pending close and open requests, taken by the worker.
  std::atomic<bool> vStop{false}, vRun{false};
};

}  // namespace kelvora
