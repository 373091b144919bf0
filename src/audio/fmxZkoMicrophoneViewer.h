// The microphone level meter: a bar of the current level in one of four
// styles, horizontal or vertical. Levels arrive on producer threads; the
// meter stores the level and the time atomically and posts itself a repaint
// (message 1024 through KoMessages); the bar length is computed when it is
// painted, on the main thread, from the size it has then.
#pragma once

#include <atomic>
#include <functional>

#include "audio/fmxZkoAudioViewer.h"

namespace kelvora {

inline constexpr uint32_t KO_MSG_MICROPHONE_PAINT = 1024;

using TKoMicrophonePaintEvent = std::function<void(TObject* Sender, Integer Level)>;

class TKoMicrophoneView : public TKoAudioViewer, public IKoMicrophoneView {
public:
  explicit TKoMicrophoneView(TComponent* AOwner);
  ~TKoMicrophoneView() override;

  void GetViewerAudio(TObject* Sender, Word ALevel) override;
  Int64 GetTimeOfLastData() override { return FTimeOfLastData.load(); }
  Integer GetLevel() override { return FLevel.load(); }
  void SetLevel(Integer Value) override { FLevel = Value; }
  Integer Level() { return GetLevel(); }
  // The bar length in pixels for the current level and size.
  Integer LevelPix() const;

  TKoMicrophoneStyle Style() const { return FStyle; }
  void SetStyle(TKoMicrophoneStyle Value) override;
  void SetOrientation(TKoMicrophoneOrientation Value) override;
  TAlphaColor Color() const override { return FColor; }
  void SetColor(TAlphaColor Value) override;
  // Owner drawing: called with the level instead of any drawing of ours.
  TKoMicrophonePaintEvent OnPaint;

  void Draw(TCanvas* ACanvas, Single OffX, Single OffY) override;

  // The viewer's operations, reached through either interface.
  TGUID ViewerGUID() const override { return TKoAudioViewer::ViewerGUID(); }
  Integer IndexFrom() const override { return TKoAudioViewer::IndexFrom(); }
  bool FullScreen() const override { return TKoAudioViewer::FullScreen(); }
  void SetGUIDFrom(const std::string& Value) override { TKoAudioViewer::SetGUIDFrom(Value); }
  void SetIndexFrom(Integer Value) override { TKoAudioViewer::SetIndexFrom(Value); }
  void SetAudioSource(TKoAudioSource* Value) override { TKoAudioViewer::SetAudioSource(Value); }
  void SetReceiverSource(TCustomKoReceiver* Value) override { TKoAudioViewer::SetReceiverSource(Value); }
  void LockUpdates() override { TKoAudioViewer::LockUpdates(); }
  void UnlockUpdates(bool AllowRedraw) override { TKoAudioViewer::UnlockUpdates(AllowRedraw); }
  void ModifyFullScreen(bool Value) override { TKoAudioViewer::ModifyFullScreen(Value); }
  bool IsMultiView() const override { return TKoAudioViewer::IsMultiView(); }
  void SetIsMultiView(bool Value) override { TKoAudioViewer::SetIsMultiView(Value); }
  void SetOnRepainting(TNotifyEvent Value) override { TKoAudioViewer::SetOnRepainting(std::move(Value)); }
  TControl* Control() override { return this; }

protected:
  bool CustomDraw(TCanvas* ACanvas) override;
  void BeforeDestruction() override;

private:
  void PostRepaint();
  void DrawSimple(TCanvas* C, Single X0, Single Y0, Integer N);
  void DrawHistogram(TCanvas* C, Single X0, Single Y0, Integer N);
  void DrawGradient(TCanvas* C, Single X0, Single Y0, Integer N);

  std::atomic<Int64> FTimeOfLastData{0};
  std::atomic<Integer> FLevel{0};
  TKoMicrophoneStyle FStyle = kompsHistogram;
  TAlphaColor FColor = 0xFFFFFFFF;
  bool FRegistered = false;
};

// Package start-up: the multi-view makes its level strips as microphone views.
void fmxZkoMicrophoneViewer_Startup();
void fmxZkoMicrophoneViewer_Shutdown();

}  // namespace kelvora
