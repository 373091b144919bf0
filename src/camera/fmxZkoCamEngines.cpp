#include "camera/fmxZkoCamEngines.h"

#include <mutex>

namespace kelvora {

namespace {

std::mutex gCreatorsLock;
TKoFFmpegCreator gFFmpegCreator;        // guarded by gCreatorsLock
TKoGstreamerCreator gGstreamerCreator;  // guarded by gCreatorsLock
TKoSupportProbe gFFmpegProbe;           // guarded by gCreatorsLock
TKoSupportProbe gGstreamerProbe;        // guarded by gCreatorsLock

// A registered probe answers (it knows whether the libraries load); without
// one, a registered creator means supported (test doubles register only that).
bool Supported(const TKoSupportProbe& Probe, bool HasCreator) {
  return Probe ? Probe() : HasCreator;
}

}  // namespace

void KoxRegisterFFmpegCreator(TKoFFmpegCreator Creator) {
  std::lock_guard<std::mutex> lock(gCreatorsLock);
  gFFmpegCreator = std::move(Creator);
}

void KoxRegisterGstreamerCreator(TKoGstreamerCreator Creator) {
  std::lock_guard<std::mutex> lock(gCreatorsLock);
  gGstreamerCreator = std::move(Creator);
}

void KoxRegisterFFmpegSupportProbe(TKoSupportProbe Probe) {
  std::lock_guard<std::mutex> lock(gCreatorsLock);
  gFFmpegProbe = std::move(Probe);
}

void KoxRegisterGstreamerSupportProbe(TKoSupportProbe Probe) {
  std::lock_guard<std::mutex> lock(gCreatorsLock);
  gGstreamerProbe = std::move(Probe);
}

bool IsSupportedFFmpeg() {
  TKoSupportProbe probe;
  bool hasCreator;
  {
    std::lock_guard<std::mutex> lock(gCreatorsLock);
    probe = gFFmpegProbe;
    hasCreator = static_cast<bool>(gFFmpegCreator);
  }
  return Supported(probe, hasCreator);
}

bool IsSupportedGStreamer() {
  TKoSupportProbe probe;
  bool hasCreator;
  {
    std::lock_guard<std::mutex> lock(gCreatorsLock);
    probe = gGstreamerProbe;
    hasCreator = static_cast<bool>(gGstreamerCreator);
  }
  return Supported(probe, hasCreator);
}

TKoxFFMPEG* KoxCreateFFmpeg(TObject* AOwner, bool AForEncode) {
  TKoFFmpegCreator creator;
  {
    std::lock_guard<std::mutex> lock(gCreatorsLock);
    creator = gFFmpegCreator;
  }
  return creator ? creator(AOwner, AForEncode) : nullptr;
}

TKoxGstreamer* KoxCreateGstreamer(bool CreateSuspended, TObject* AOwner) {
  TKoGstreamerCreator creator;
  {
    std::lock_guard<std::mutex> lock(gCreatorsLock);
    creator = gGstreamerCreator;
  }
  return creator ? creator(CreateSuspended, AOwner) : nullptr;
}

void TKoFFMpegProperty::Assign(TPersistent* Source) {
  if (auto* s = dynamic_cast<TKoFFMpegProperty*>(Source)) {
    FUseFFMpeg = s->UseFFMpeg();
    FAudio = s->Audio();
    return;
  }
  TPersistent::Assign(Source);
}

void TKoGStreamerProperty::Assign(TPersistent* Source) {
  if (auto* s = dynamic_cast<TKoGStreamerProperty*>(Source)) {
    FUseGStreamer = s->UseGStreamer();
    return;
  }
  TPersistent::Assign(Source);
}

}  // namespace kelvora
