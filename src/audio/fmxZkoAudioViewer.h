// The audio level viewer: a control bound to exactly one producer of levels
// (an audio source, an audio output or a receiver). Producers report levels
// on their own threads (0 no data, 128 silence, 256 full scale); the viewer
// stores them atomically and posts itself a repaint; all painting happens on
// the main thread. Bound to a receiver, a 500 ms timer drops the level to 0
// when no report came for more than a second.
//
// Threads: GetViewerAudio and the getters producers call (ViewerGUID,
// IndexFrom, FullScreen) run on any thread; everything else on the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "audio/fmxZkoAudioOutput.h"
#include "fmx/Controls.h"
#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "rtl/Mutex.h"
#include "rtl/Timers.h"
#include "streaming/fmxZkoCustomReceiver.h"

namespace kelvora {

class TKoAudioViewer : public TControl, public IKoAudioViewer {
public:
  explicit TKoAudioViewer(TComponent* AOwner);
  ~TKoAudioViewer() override;

  TKoAudioSource* AudioSource() const { return FAudioSource; }
  TCustomKoReceiver* ReceiverSource() const { return FReceiverSource; }
  TCustomKoAudioOutput* AudioOutput() const { return FAudioOutput; }
  // Binding one kind of producer unbinds the other two.
  void SetAudioSource(TKoAudioSource* Value) override;
  void SetReceiverSource(TCustomKoReceiver* Value) override;
  virtual void SetAudioOutput(TCustomKoAudioOutput* Value);

  const std::string& GUIDFrom() const { return FGUIDFrom; }
  void SetGUIDFrom(const std::string& Value) override;
  TGUID ViewerGUID() const override;
  Integer IndexFrom() const override { return FIndexFrom.load(); }
  void SetIndexFrom(Integer Value) override { FIndexFrom = Value; }
  TKoMicrophoneOrientation Orientation() const { return FOrientation; }
  void SetOrientation(TKoMicrophoneOrientation Value) override { FOrientation = Value; }
  bool FullScreen() const override { return FFullScreen.load(); }
  void SetFullScreen(bool Value);
  void ModifyFullScreen(bool Value) override;

  // Producer's thread; nothing here.
  void GetViewerAudio(TObject* Sender, Word ALevel) override {
    (void)Sender;
    (void)ALevel;
  }
  virtual Int64 GetTimeOfLastData() { return Now(); }
  virtual Integer GetLevel() { return 0; }
  virtual void SetLevel(Integer Value) { (void)Value; }

  void LockUpdates() override { ++FLockCounter; }
  void UnlockUpdates(bool AllowRedraw) override;
  bool IsUpdateLocked() const { return FLockCounter.load() != 0; }
  // Nothing while locked or being destroyed; else OnRepainting and, unless
  // a multi-view paints it, a repaint.
  void RepaintControl();

  bool IsMultiView() const override { return FIsMultiView; }
  void SetIsMultiView(bool Value) override { FIsMultiView = Value; }
  void SetOnRepainting(TNotifyEvent Value) override { FOnRepainting = std::move(Value); }
  TControl* Control() override { return this; }

  // The receiver timer's step (every 500 ms while bound to a receiver).
  void DoOnTimer();
  // Where the viewer reads time (tests inject a clock); nil: the tick count.
  void SetTickSource(std::function<Int64()> Value) { FTick = std::move(Value); }
  TTimer* Timer() const { return FTimer; }

protected:
  virtual bool CustomDraw(TCanvas* ACanvas) {
    (void)ACanvas;
    return false;
  }
  void Paint() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void BeforeDestruction() override;
  void Unbind();
  Int64 Now() const { return FTick ? FTick() : KoxGetTickCount(); }

  std::atomic<Integer> FLockCounter{0};

private:
  IKoAudioViewer* Self() { return this; }
  void UnbindSource();
  void UnbindOutput();
  void UnbindReceiver();

  TNotifyEvent FOnRepainting;
  TKoAudioSource* FAudioSource = nullptr;
  TCustomKoReceiver* FReceiverSource = nullptr;
  TCustomKoAudioOutput* FAudioOutput = nullptr;
  std::string FGUIDFrom;
  TKoMicrophoneOrientation FOrientation = kompoVertical;
  std::atomic<Integer> FIndexFrom{0};
  TTimer* FTimer = nullptr;  // owned
  std::atomic<bool> FFullScreen{false};
  mutable TKoxMutex FGUIDLock;
  TGUID nGUID KOX_GUARDED_BY(FGUIDLock) = {};
  bool FIsMultiView = false;
  bool FUnbound = false;
  std::function<Int64()> FTick;
};

}  // namespace kelvora
