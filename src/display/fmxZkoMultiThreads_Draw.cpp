// The receiver pipeline's drawing stage: frames arrive from the decoding
// thread, wait for the video latency, and go to the consumers on this
// stage's thread.
#include <algorithm>

#include "display/fmxZkoMultiThreads.h"
#include "imaging/fmxZkoFuncImg.h"
#include "imaging/fmxZkoGraphicFuncs.h"
#include "imaging/fmxZkoImg.h"
#include "rtl/Guid.h"

namespace kelvora {

TKoMultiDrawImage::TKoMultiDrawImage(IKoReceiverPipelineHost* AHost, Integer MaxImages)
    : TKoStageThread(true), MaxImageCount(MaxImages), FHost(AHost) {}

// The thread has been stopped by its owner (KoxFreeThread) before this.
TKoMultiDrawImage::~TKoMultiDrawImage() = default;

void TKoMultiDrawImage::SetOnGetImage(TKoGetImageEvent Value) {
  TKoxMutexLock lock(FEventLock);
  FOnGetImage = std::move(Value);
}

bool TKoMultiDrawImage::HasOnGetImage() {
  TKoxMutexLock lock(FEventLock);
  return static_cast<bool>(FOnGetImage);
}

void TKoMultiDrawImage::Draw(const TKoHeaderPack& AHeaderPack, const TKoxBitmap* AImg, Integer hClient,
                             Int64 AStartTime, Int64 ADiffTime, Word AVideoIndex) {
  if (!AImg || AImg->IsEmpty()) return;
  {
    TKoxLockGuard lock(Section);
    tmp.Lock();
    AddImage(tmp, AHeaderPack, AVideoIndex, AImg, hClient, AStartTime, ADiffTime, true);
    tmp.Unlock();
  }
  Wake();
}

void TKoMultiDrawImage::DrawImages(Integer ADataCount, const std::array<TKoDecodeData, 101>& ADecodeData) {
  const Integer n = std::clamp<Integer>(ADataCount, 0, Integer(ADecodeData.size()));
  {
    TKoxLockGuard lock(Section);
    tmp.Lock();
    for (Integer k = n - 1; k >= 0; --k) {
      const TKoDecodeData& d = ADecodeData[size_t(k)];
      if (!d.Image || d.Image->IsEmpty()) continue;
      AddImage(tmp, d.HeaderPack, d.VideoIndex, d.Image.get(), d.hClient, d.StartTime, d.DiffTime, true);
    }
    tmp.Unlock();
  }
  Wake();
}

void TKoMultiDrawImage::AddImage(TKoImageList& List, const TKoHeaderPack& AHeaderPack, Word AVideoIndex,
                                 const TKoxBitmap* AImg, Integer hClient, Int64 AStartTime, Int64 ADiffTime,
                                 bool AllowUpdateTime) {
  // The list grows by one unless a waiting frame of the source gave way.
  const Integer before = List.Count();
  List.AddImageGUID(AHeaderPack, AVideoIndex, AImg, hClient, AStartTime, ADiffTime, MaxCountFrame(),
                    AllowUpdateTime);
  if (List.Count() == before) FReplaced.fetch_add(1, std::memory_order_relaxed);
}

void TKoMultiDrawImage::AddSkipped(TKoSkippedFrames& Into) const {
  Into.Replaced += FReplaced.load(std::memory_order_relaxed);
  Into.Late += FLate.load(std::memory_order_relaxed);
}

void TKoMultiDrawImage::Clear() {
  {
    TKoxLockGuard lock(Section);
    tmp.ClearAllData(0, 0);
  }
  AccessSection.SafeEnter();
  Images.ClearAllData(0, 0);
  AccessSection.Release();
}

void TKoMultiDrawImage::StopThread() {
  TKoStageThread::StopThread();
  Clear();
}

Integer TKoMultiDrawImage::PendingCount() { return Images.GetItemCount(); }

uint32_t TKoMultiDrawImage::NextTimeOut() {
  const Cardinal latency = VideoLatency.load();
  if (latency == 0) return INFINITE;
  Images.Lock();
  uint32_t timeout = INFINITE;
  if (Images.Count() > 0) {
    TKoImageItem* oldest = Images.Items(0);
    TKoGUIDInfoRef entry = GetGUIDInfo(KoPackGUIDFrom(oldest->HeaderPack));
    if (!entry) {
      timeout = 0;
    } else {
      const Int64 wait = entry->LocalTime(oldest->StartTime) - (KoxGUIDInfoNow() - Int64(latency));
      // A peer's stamp far ahead must not make the stage sleep for weeks:
      // the wait is capped at the latency window plus a margin.
      timeout = wait > 0 ? uint32_t(std::min<Int64>(wait, Int64(latency) + 1000)) : 0;
    }
  }
  Images.Unlock();
  return timeout;
}

bool TKoMultiDrawImage::Pass() {
  DoRepeat();
  // Woken by a frame handed in, or when the oldest waiting one falls due.
  SetPassWait(NextTimeOut());
  return true;
}

void TKoMultiDrawImage::DoRepeat() {
  TKoxLockGuard access(AccessSection);
  {
    TKoxLockGuard lock(Section);
    tmp.Lock();
    Images.Lock();
    try {
      for (Integer k = 0; k < tmp.Count(); ++k) {
        TKoImageItem* f = tmp.Items(k);
        AddImage(Images, f->HeaderPack, f->VideoIndex, f->Image, f->hClient, f->StartTime, f->DiffTime,
                 false);
      }
    } catch (...) {
      // A frame that cannot be copied is lost; the others go on.
    }
    Images.Unlock();
    tmp.ClearAllData(0, 0);
    tmp.Unlock();
  }
  TKoxLockGuard display(DisplaySection);
  DisplayFrame();
}

void TKoMultiDrawImage::DisplayFrame() {
  TKoxLockGuard registration(FHost->RegistrationLock());
  Images.Lock();
  try {
    if (VideoLatency.load() > 0) {
      OutputDueFrames();
    } else {
      OutputAllFrames();
    }
  } catch (...) {
    // Frames still waiting are output by a later pass.
  }
  Images.Unlock();
}

void TKoMultiDrawImage::OutputAllFrames() {
  for (Integer k = 0; k < Images.Count(); ++k) OutputFrameGuarded(Images.Items(k));
  Images.ClearAllData(0, 0);
}

void TKoMultiDrawImage::OutputDueFrames() {
  const Int64 limit = KoxGUIDInfoNow() - Int64(VideoLatency.load());
  auto displayTime = [](TKoImageItem* f, bool& due, Int64 lim) {
    TKoGUIDInfoRef entry = GetGUIDInfo(KoPackGUIDFrom(f->HeaderPack));
    due = !entry || entry->LocalTime(f->StartTime) <= lim;
  };
  Integer i = 0;
  while (i < Images.Count()) {
    Integer qi = i;
    bool due = false;
    displayTime(Images.Items(qi), due, limit);
    if (!due) {
      ++i;
      continue;
    }
    // Only the newest due frame of each source and video index is shown.
    for (Integer j = qi + 1; j < Images.Count();) {
      TKoImageItem* q = Images.Items(qi);
      TKoImageItem* r = Images.Items(j);
      if (!(KoPackGUIDFrom(r->HeaderPack) == KoPackGUIDFrom(q->HeaderPack)) ||
          r->VideoIndex != q->VideoIndex) {
        ++j;
        continue;
      }
      bool rdue = false;
      displayTime(r, rdue, limit);
      if (!rdue) break;
      Images.DeleteIndex(qi);
      FLate.fetch_add(1, std::memory_order_relaxed);
      qi = j - 1;  // r moved down by one
      j = qi + 1;
    }
    OutputFrameGuarded(Images.Items(qi));
    Images.DeleteIndex(qi);
  }
}

void TKoMultiDrawImage::OutputFrameGuarded(TKoImageItem* Frame) {
  try {
    OutputFrame(Frame);
  } catch (...) {
    // A consumer that fails loses this frame only; the caller frees it and
    // goes on with the frames behind it.
  }
  if (auto* props = FHost->MotionDetectorProperties()) props->SetNeedResizeArea(false);
}

TKoImageWrapper* TKoMultiDrawImage::GetSmoothImg(const TGUID& AGUID, Word AVideoIndex) {
  for (TGUIDInfo& s : Smooth)
    if (s.bGUID == AGUID && s.VideoIndex == AVideoIndex) return s.SmoothImg.get();
  TGUIDInfo s;
  s.bGUID = AGUID;
  s.VideoIndex = AVideoIndex;
  s.SmoothImg = std::make_unique<TKoImageWrapper>();
  s.SmoothImg->GetBitmap()->SetSmoothImage(true);
  Smooth.push_back(std::move(s));
  return Smooth.back().SmoothImg.get();
}

void TKoMultiDrawImage::OutputFrame(TKoImageItem* Frame) {
  TObject* owner = FHost->PipelineOwner();
  const TGUID guid = KoPackGUIDFrom(Frame->HeaderPack);
  const Word index = Frame->VideoIndex;
  TKoxBitmap* img = Frame->Image;
  TKoImageWrapper* w = nullptr;
  if (SmoothImage.load()) {
    w = GetSmoothImg(guid, index);
    w->GetBitmap()->AssignKoxBitmap(img);
    img = w->GetBitmap();
  }
  img->Update();
  if (const TKoRotation rotation = Rotation.load(); rotation != korNone) RotateImg(img, rotation);

  if (FHost->HasGetRegions()) {
    if (TKoMultiMotionDetectorProperties* props = FHost->MotionDetectorProperties()) {
      auto detection = props->AcquireMotionDetector(GUIDToStringA(guid));
      if (TKoMotionDetector* detector = detection.Detector.get()) {
        std::unique_ptr<TKoxBitmap> mask;
        const Integer n = detector->DetectChanges(img, detector->oImg(), mask);
        TKoxBitmap* ref = detector->oImg();
        if (detection.TestMode != kostmNone || ref->Width() != img->Width() ||
            ref->Height() != img->Height()) {
          // A reference of another size (the first frame, or a size change)
          // takes the whole frame, so later frames have something to compare.
          ref->AssignKoxBitmap(img);
        } else {
          for (Integer k = 0; k < n; ++k) {
            if (!detector->IsRectValid(k)) continue;
            const TRectF r = detector->GetRect(k);
            ref->CopyRect(r, img, r);
          }
        }
        FHost->DoGetRegions(img, index, guid, detector);
      }
    }
  }

  TKoGetImageEvent onGetImage;
  {
    TKoxMutexLock lock(FEventLock);
    onGetImage = FOnGetImage;
  }
  if (onGetImage) onGetImage(owner, img, Frame->hClient, guid, KoPackGUIDTo(Frame->HeaderPack), index);

  KoxForEachRegistered(FHost->CamViews(), [&](IKoCamViewer* v) {
    if (!v->IsFullScreen()) v->ViewerGetImageBMP(owner, img, guid, index, false);
  });
  KoxForEachRegistered(FHost->CamSenders(), [&](IKoCamSender* s) {
    TKoImageWrapper* image = w;
    if (!image) {
      if (!SenderImg) SenderImg = std::make_unique<TKoImageWrapper>();
      SenderImg->GetBitmap()->AssignKoxBitmap(img);
      image = SenderImg.get();
    }
    s->SenderGetImage(owner, image, guid, index);
  });
  KoxForEachRegistered(FHost->CamRecorders(),
                       [&](IKoCamRecorder* r) { r->RecorderGetImage(owner, img, guid, index); });
}

}  // namespace kelvora
