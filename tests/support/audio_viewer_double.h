// A level viewer that draws nothing and binds to nothing: the test doubles of
// the audio suites say only what they do with the levels they are given.
#pragma once

#include "foundation/fmxZkoMediaSource_Consumers.h"

namespace kelvora {

class TNullAudioViewer : public IKoAudioViewer {
public:
  TGUID ViewerGUID() const override { return {}; }
  Integer IndexFrom() const override { return 0; }
  bool FullScreen() const override { return false; }
  void Draw(TCanvas*, Single, Single) override {}
  void SetGUIDFrom(const std::string&) override {}
  void SetIndexFrom(Integer) override {}
  void SetOrientation(TKoMicrophoneOrientation) override {}
  void SetAudioSource(TKoAudioSource*) override {}
  void SetReceiverSource(TCustomKoReceiver*) override {}
  void LockUpdates() override {}
  void UnlockUpdates(bool) override {}
  void ModifyFullScreen(bool) override {}
  bool IsMultiView() const override { return false; }
  void SetIsMultiView(bool) override {}
  void SetOnRepainting(TNotifyEvent) override {}
  TControl* Control() override { return nullptr; }
};

}  // namespace kelvora
