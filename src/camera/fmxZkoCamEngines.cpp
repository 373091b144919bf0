#include "camera/fmxZkoCamEngines.h"

#include <mutex>

namespace kelvora {

namespace {

std::mutex gCreatorsLock;
TKoFFmpegCreator gFFmpegCreator;        // guarded by gCreatorsLock
TKoGstreamerCreator gGstreamerCreator;  // guarded by gCreatorsLock

}  // namespace

void KoxRegisterFFmpegCreator(TKoFFmpegCreator Creator) {
  std::lock_guard<std::mutex> lock(gCreatorsLock);
  gFFmpegCreator = std::move(Creator);
}

void KoxRegisterGstreamerCreator(TKoGstreamerCreator Creator) {
  std::lock_guard<std::mutex> lock(gCreatorsLock);
  gGstreamerCreator = std::move(Creator);
}

bool IsSupportedFFmpeg() {
  std::lock_guard<std::mutex> lock(gCreatorsLock);
  return static_cast<bool>(gFFmpegCreator);
}

bool IsSupportedGStreamer() {
  std::lock_guard<std::mutex> lock(gCreatorsLock);
  return static_cast<bool>(gGstreamerCreator);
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
