#include "audio/fmxZkoAudioOutput.h"

#include <string>
#include <vector>

#include "audio/fmxZkoAudioSourceEx.h"
#include "rtl/System.h"
#include "streaming/fmxZkoCustomReceiver.h"

namespace kelvora {

namespace {

template <class T>
void RemoveRegistered(TList<T*>& List, T* Item, const char* What) {
  const int i = List.IndexOf(Item);
  if (i < 0) throw EAssertionFailed(std::string("fmxZkoAudioOutput: ") + What + " is not registered");
  List.Delete(i);
}

}  // namespace

TCustomKoAudioOutput::TCustomKoAudioOutput(TComponent* AOwner) : TComponent(AOwner) {}

TCustomKoAudioOutput::~TCustomKoAudioOutput() { DetachProducers(); }

void TCustomKoAudioOutput::BeforeDestruction() {
  DetachProducers();
  TComponent::BeforeDestruction();
}

void TCustomKoAudioOutput::DetachProducers() {
  if (FDetached) return;
  FDetached = true;
  // Each source unbinds under its registration lock, so a delivery running
  // into this output ends before the source lets it go.
  std::vector<TKoAudioSource*> sources(FAudioSources.begin(), FAudioSources.end());
  for (TKoAudioSource* s : sources)
    if (auto* bound = dynamic_cast<IKoAudioOutputClient*>(s); bound && bound->AudioOutput() == this)
      bound->SetAudioOutput(nullptr);
  // So does each receiver, under its registration lock, which its pipeline
  // holds while it plays into this output.
  std::vector<TKoVideoSource*> receivers(FVideoSources.begin(), FVideoSources.end());
  for (TKoVideoSource* v : receivers)
    if (auto* r = dynamic_cast<TCustomKoReceiver*>(v); r && r->GetAudioOutput() == this)
      r->SetAudioOutput(nullptr);
  FAudioSources.Clear();
  FVideoSources.Clear();
  FOnGetAudio = nullptr;
}

void TCustomKoAudioOutput::UnRegisterAudioViewer(IKoAudioViewer* Viewer) {
  RemoveRegistered(FAudioViewers, Viewer, "audio viewer");
}

void TCustomKoAudioOutput::UnRegisterVideoSource(TKoVideoSource* ASource) {
  if (FDetached) return;
  RemoveRegistered(FVideoSources, ASource, "video source");
}

void TCustomKoAudioOutput::UnRegisterAudioSource(TKoAudioSource* ASource) {
  // After DetachProducers the lists are empty and the sources were let go.
  if (FDetached) return;
  RemoveRegistered(FAudioSources, ASource, "audio source");
}

Word TCustomKoAudioOutput::Volume() {
  Word v = 0;
  return GetOutputVolume(v) ? v : 0;
}

bool TCustomKoAudioOutput::SetOutputVolume(Word Value) {
  (void)Value;
  return false;
}

bool TCustomKoAudioOutput::GetOutputVolume(Word& Value) {
  (void)Value;
  return false;
}

void TCustomKoAudioOutput::PlayAudio(TMemoryStream* AStream, Integer& ADataSize, const TGUID& AGUID,
                                     Word AAudioIndex, Int64& AStartTime, Cardinal& ADuration,
                                     Integer& ASamplesPerSec, TKoBitsPerSample& ABitsPerSample,
                                     Integer& AChannels, bool AAllowUpdateTime, bool AAllowDrop) {
  (void)AGUID;
  (void)AAllowDrop;
  if (TKoAudioEventEx handler = FOnGetAudio.Get()) {
    AStream->SetPosition(0);
    handler(this, AStream, ADataSize, AAudioIndex, AStartTime, ADuration, ASamplesPerSec, ABitsPerSample,
            AChannels, AAllowUpdateTime);
  }
}

void TCustomKoAudioOutput::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // A producer that merely leaves its owner (also told opRemove) stays bound
  // and unbinds itself later.
  if (Operation != opRemove || !AComponent || !AComponent->ComponentState().Contains(csDestroying)) return;
  // A producer freed without unbinding first (a plain delete) leaves no
  // dangling entry behind.
  auto drop = [AComponent](auto& List) {
    for (int i = List.Count() - 1; i >= 0; --i)
      if (dynamic_cast<TComponent*>(List[i]) == AComponent) List.Delete(i);
  };
  drop(FAudioSources);
  drop(FVideoSources);
  drop(FAudioViewers);
}

}  // namespace kelvora
