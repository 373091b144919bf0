// The drawing and fan-out stage of the camera's pipeline; see the header.
// Frames arrive from the decoding thread (or a producer) and go out on the
// drawing thread, or at once on a producer's thread through
// OutputImageProtected; both deliver under the display lock.
#include <algorithm>

#include "display/fmxZkoThreads.h"
#include "fmx/Graphics.h"
#include "imaging/fmxZkoGraphicFuncs.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace {

// The consumer lists belong to the owner and change under its registration
// lock; without an owner the display lock alone guards them.
class TKoxRegistrationGuard {
public:
  explicit TKoxRegistrationGuard(TKoVideoSource* Owner) : FOwner(Owner) {
    if (FOwner) FOwner->RegistrationLock().SafeEnter();
  }
  ~TKoxRegistrationGuard() {
    if (FOwner) FOwner->RegistrationLock().Release();
  }
  TKoxRegistrationGuard(const TKoxRegistrationGuard&) = delete;
  TKoxRegistrationGuard& operator=(const TKoxRegistrationGuard&) = delete;

private:
  TKoVideoSource* FOwner;
};

// Spare frame buffers kept for reuse. Buffers change hands around a cycle:
// the frame a producer converts into, the decoder's frame, one queued or
// being output, and the current image (TmpImg). A frame moved in from the
// decoder supersedes TmpImg, whose buffer then goes back to the decoder and
// the frame becomes TmpImg after its pass: a decoding stream that keeps up
// cycles two buffers and needs no spare. With one spare, a drawing thread
// that falls a frame behind and catches up frees a buffer that the decoder
// then allocates (and the kernel zeroes) again, every few frames; two absorb
// that. More would only hold 8 MB each at 1080p.
constexpr size_t kMaxSpareFrames = 2;

}  // namespace

void KoxSwapFramePixels(TKoxBitmap* A, TKoxBitmap* B) {
  if (A->SmoothImage() || B->SmoothImage()) {
    // A smoothing frame averages what it is given: it must see a copy.
    A->AssignKoxBitmap(B);
    return;
  }
  const Integer aw = A->Width(), ah = A->Height();
  const Integer bw = B->Width(), bh = B->Height();
  A->Data.swap(B->Data);
  // Each buffer already holds exactly the pixels of its new size, so these
  // only set the fields.
  A->SetSize(bw, bh);
  B->SetSize(aw, ah);
  // Each buffer is now the newer side of its frame: a bound framework bitmap
  // is refreshed from it, never the other way round.
  A->Modified = false;
  B->Modified = false;
  A->ModifiedData = true;
  B->ModifiedData = true;
}

TKoDrawImage::TKoDrawImage(TKoVideoSource* AOwner, const TList<IKoCamViewer*>* ACamViews,
                           const TList<IKoCamSender*>* ACamSenders,
                           const TList<IKoCamRecorder*>* ACamRecorders, const TGUID& AGUID)
    : TKoStageThread(true),
      FGUID(AGUID),
      FOwner(AOwner),
      CamViews(ACamViews),
      CamSenders(ACamSenders),
      CamRecorders(ACamRecorders),
      LastTickCount(KoxGUIDInfoNow()),
      LastTickDraw(KoxGUIDInfoNow()),
      DrawStartTime(KoxGUIDInfoNow()) {}

TKoDrawImage::~TKoDrawImage() {
  if (Started() && !Finished()) {
    Abort();
    WaitFor();
  }
  TKoxSafeLock file(FFileSection);
  ToFile = false;
  wcF.reset();
}

// ---- frame intake ----

void TKoDrawImage::AddToBuffer(TKoxBitmap* AImg) {
  if (AImg == nullptr || AImg->IsEmpty()) return;
  Enqueue(AImg, false);
}

void TKoDrawImage::AddToBufferTake(TKoxBitmap* AImg) {
  if (AImg == nullptr || AImg->IsEmpty()) return;
  Enqueue(AImg, true);
}

void TKoDrawImage::Enqueue(TKoxBitmap* AImg, bool Take) {
  {
    TKoxSafeLock image(FSection);
    if (Take) {
      FTmpImgPending = true;
    } else {
      TakeInCurrentImage(AImg);
      FTmpImgPending = false;
      FTmpImgOwed = nullptr;
    }
    TKoHeaderPack header{};
    header.GUIDFrom = FGUID;
    const Int64 start = GetStartTime();
    const Int64 diff = GetDiffTime();
    ++FQueued;
    tmp.Lock();
    try {
      TKoImageItem* item = tmp.AddImageGUID(header, 0, nullptr, 0, start, diff, MaxCountFrame(), false);
      if (Take) LendCurrentImageBuffer(item->Image);
      GiveSpare(item->Image);
      // Without a buffer to give back (the first frames) the frame is
      // copied, so the decoder never loses its buffer and allocates anew.
      if (Take && !item->Image->Data.empty())
        KoxSwapFramePixels(item->Image, AImg);
      else
        item->Image->AssignKoxBitmap(AImg);
    } catch (...) {
      tmp.Unlock();
      throw;
    }
    tmp.Unlock();
  }
  Wake();
}

void TKoDrawImage::TakeInCurrentImage(const TKoxBitmap* AImg) {
  DetachOutgoingCurrentImage();
  if (!TmpImg) TmpImg = std::make_unique<TKoxBitmap>();
  // A buffer lent to the decoder is replaced from the pool, not allocated.
  GiveSpare(TmpImg.get());
  TmpImg->AssignKoxBitmap(AImg);
  TmpImg->UpdateInfo();
}

bool TKoDrawImage::LeavesFrameUnchanged(const TOutputSettings& Settings) {
  return Settings.Rotation == korNone && !Settings.Smooth && !Settings.OnImage;
}

void TKoDrawImage::LendCurrentImageBuffer(TKoxBitmap* B) {
  // Only while the queued frame can become TmpImg by a swap after its pass:
  // a frame changed on the way out needs TmpImg's buffer for its copy.
  if (!B->Data.empty() || !TmpImg || TmpImg->Data.empty() || !LeavesFrameUnchanged(CurrentSettings())) return;
  // A TmpImg still going out keeps its pixels.
  if (TmpImg.get() == FTmpImgOut) return;
  KoxSwapFramePixels(B, TmpImg.get());
}

void TKoDrawImage::DetachOutgoingCurrentImage() {
  if (!FTmpImgOut || TmpImg.get() != FTmpImgOut) return;
  FTmpImgDetached = std::move(TmpImg);
  TmpImg = std::make_unique<TKoxBitmap>();
}

void TKoDrawImage::ResolvePendingCurrentImage() {
  if (FTmpImgOwed) {
    TakeInCurrentImage(FTmpImgOwed);
    FTmpImgOwed = nullptr;
  }
  if (!FTmpImgPending) return;
  tmp.Lock();
  const Integer n = tmp.Count();
  if (n > 0) TakeInCurrentImage(tmp.Items(n - 1)->Image);
  tmp.Unlock();
  FTmpImgPending = false;
}

void TKoDrawImage::SettleOwedCurrentImage() {
  if (!FTmpImgOwed) return;
  for (Integer i = 0; i < Images.Count(); ++i) {
    TKoxBitmap* frame = Images.Items(i)->Image;
    if (frame != FTmpImgOwed) continue;
    DetachOutgoingCurrentImage();
    if (!TmpImg) TmpImg = std::make_unique<TKoxBitmap>();
    // TmpImg's old buffer goes back to the pool with the frame's item.
    KoxSwapFramePixels(TmpImg.get(), frame);
    TmpImg->UpdateInfo();
    break;
  }
  FTmpImgOwed = nullptr;
}

void TKoDrawImage::GiveSpare(TKoxBitmap* B) {
  if (!B->Data.empty()) return;
  std::unique_ptr<TKoxBitmap> spare;
  {
    TKoxMutexLock lock(FSpareLock);
    if (FSpare.empty()) return;
    spare = std::move(FSpare.back());
    FSpare.pop_back();
  }
  KoxSwapFramePixels(B, spare.get());
}

void TKoDrawImage::Reclaim(TKoxBitmap* B) {
  if (B->Data.empty() || B->SmoothImage()) return;
  TKoxMutexLock lock(FSpareLock);
  if (FSpare.size() >= kMaxSpareFrames) return;
  auto spare = std::make_unique<TKoxBitmap>();
  KoxSwapFramePixels(spare.get(), B);
  FSpare.push_back(std::move(spare));
}

void TKoDrawImage::ReclaimAll(TKoImageList& List) {
  for (Integer i = 0; i < List.Count(); ++i) Reclaim(List.Items(i)->Image);
}

// ---- the thread ----

bool TKoDrawImage::Pass() {
  DoExecute();
  // The next pass comes when a frame arrives, or when the oldest frame kept
  // for latency falls due.
  SetPassWait(KoWait >= 0xFFFFFFFF ? INFINITE : static_cast<uint32_t>(KoWait));
  return true;
}

void TKoDrawImage::DoExecute() {
  FPassClearGeneration = FClearGeneration.load();
  DoCopy();
  DisplayFrames();
  SettleDelivered();
}

void TKoDrawImage::CallWhenDelivered(std::function<void()> Done) {
  if (!Done) return;
  {
    TKoxSafeLock image(FSection);
    if (FDelivered < FQueued) {
      FWhenDelivered.emplace_back(FQueued, std::move(Done));
      // A clear may have dropped the frames: a pass still settles the count.
      Wake();
      return;
    }
  }
  Done();
}

void TKoDrawImage::SettleDelivered() {
  std::vector<std::function<void()>> due;
  {
    TKoxSafeLock image(FSection);
    FDelivered = FPassTaken;
    for (size_t i = 0; i < FWhenDelivered.size();) {
      if (FWhenDelivered[i].first > FDelivered) {
        ++i;
        continue;
      }
      due.push_back(std::move(FWhenDelivered[i].second));
      FWhenDelivered.erase(FWhenDelivered.begin() + std::ptrdiff_t(i));
    }
  }
  // Outside the lock: a call may reach its owner's locks.
  for (auto& f : due) f();
}

void TKoDrawImage::DoCopy() {
  TKoxSafeLock image(FSection);
  FPass = CurrentSettings();
  // A frame moved in by the decoder owes TmpImg a copy. When nothing will
  // change it on the way out, the frame itself becomes TmpImg afterwards.
  const bool owe = FTmpImgPending && LeavesFrameUnchanged(FPass);
  if (!owe) ResolvePendingCurrentImage();
  tmp.Lock();
  Images.Lock();
  for (Integer i = 0; i < tmp.Count(); ++i) {
    TKoImageItem* item = tmp.Items(i);
    TKoImageItem* dst = Images.AddImageGUID(item->HeaderPack, item->VideoIndex, nullptr, item->hClient,
                                            item->StartTime, item->DiffTime, MaxCountFrame(), false);
    // The queued pixels change hands; an overwritten frame's buffer comes
    // back and is reclaimed with tmp.
    KoxSwapFramePixels(dst->Image, item->Image);
    if (owe && i == tmp.Count() - 1) FTmpImgOwed = dst->Image;
  }
  FTmpImgPending = false;
  FPassTaken = FQueued;
  ReclaimAll(tmp);
  tmp.ClearAllData(0, 0);
  Images.Unlock();
  tmp.Unlock();
}

void TKoDrawImage::DisplayFrames() {
  {
    TKoxSafeLock display(FDisplaySection);
    DoDisplayFrames();
  }
  Images.Lock();
  const Integer n = Images.Count();
  if (n == 0) {
    KoWait = 0xFFFFFFFF;
  } else {
    const TKoImageItem* oldest = Images.Items(0);
    TKoGUIDInfoRef entry = GetGUIDInfo(KoPackGUIDFrom(oldest->HeaderPack));
    if (!entry) {
      KoWait = 0;
    } else {
      Int64 start = 0, receive = 0;
      entry->GetAnchor(start, receive);
      const Int64 due = receive + oldest->StartTime - start;
      const Int64 wait = due - (KoxGUIDInfoNow() - Latency.load());
      KoWait = wait > 0 ? std::min<Int64>(wait, 0xFFFFFFFE) : 0;
    }
  }
  Images.Unlock();
  TKoxSafeLock image(FSection);
  Images.Lock();
  SettleOwedCurrentImage();
  // Frames before the first one output go unseen.
  ReclaimAll(Images);
  Images.ClearAllData(0, 0);
  Images.Unlock();
}

void TKoDrawImage::DoDisplayFrames() {
  Images.Lock();
  const Integer n = Images.Count();
  if (n > 0) {
    const Integer latency = Latency.load();
    Integer first = 0;
    if (latency > 0) {
      Int64 sum = 0;
      for (Integer i = n - 1; i >= 0; --i) {
        first = i;
        const Int64 diff = Images.Items(i)->DiffTime;
        if (diff == 0) break;
        sum += diff;
        if (sum > latency) break;
      }
    }
    for (Integer i = first; i < n; ++i) {
      // A stop or a clear drops the frames not yet output.
      if (Stopping() || FClearGeneration.load() != FPassClearGeneration) break;
      TKoImageItem* item = Images.Items(i);
      OutputImageWith(item->Image, KoPackGUIDFrom(item->HeaderPack), item->VideoIndex, item->DiffTime, FPass);
    }
  }
  Images.Unlock();
}

// ---- output ----

void TKoDrawImage::OutputImageProtected(TKoxBitmap* Bmp) {
  if (Bmp == nullptr) return;
  {
    TKoxSafeLock image(FSection);
    TakeInCurrentImage(Bmp);
    FTmpImgPending = false;
    FTmpImgOwed = nullptr;
  }
  TKoxSafeLock display(FDisplaySection);
  OutputImage(Bmp, FGUID, 0, GetDiffTime());
}

bool TKoDrawImage::OutputConverted(Integer Width, Integer Height,
                                   const std::function<void(TKoxBitmap*)>& Convert) {
  const TOutputSettings settings = CurrentSettings();
  if (Width <= 0 || Height <= 0 || !LeavesFrameUnchanged(settings)) return false;
  TKoxBitmap* out;
  {
    TKoxSafeLock image(FSection);
    if (FTmpImgOut) return false;
    if (!TmpImg) TmpImg = std::make_unique<TKoxBitmap>();
    // A frame of the size wanted reuses TmpImg's buffer; the pool's spare
    // serves a TmpImg lent to the decoder.
    GiveSpare(TmpImg.get());
    TmpImg->SetSize(Width, Height);
    Convert(TmpImg.get());
    TmpImg->ModifiedData = true;
    TmpImg->UpdateInfo();
    FTmpImgPending = false;
    FTmpImgOwed = nullptr;
    out = FTmpImgOut = TmpImg.get();
  }
  // Ends the delivery even when a consumer throws.
  struct TDelivered {
    TKoDrawImage& D;
    ~TDelivered() {
      TKoxSafeLock image(D.FSection);
      D.FTmpImgOut = nullptr;
      if (D.FTmpImgDetached) {
        D.Reclaim(D.FTmpImgDetached.get());
        D.FTmpImgDetached.reset();
      }
    }
  } delivered{*this};
  // Only reads of the frame from here on: snapshots may copy it meanwhile.
  TKoxSafeLock display(FDisplaySection);
  OutputImageWith(out, FGUID, 0, GetDiffTime(), settings);
  return true;
}

TKoDrawImage::TOutputSettings TKoDrawImage::CurrentSettings() const {
  return {Rotation.load(), SmoothImage.load(), FOnGetImage.Get()};
}

void TKoDrawImage::OutputImage(TKoxBitmap* Bmp, const TGUID& GUID, Integer VideoIndex, Int64 DiffTime) {
  OutputImageWith(Bmp, GUID, VideoIndex, DiffTime, CurrentSettings());
}

void TKoDrawImage::OutputImageWith(TKoxBitmap* Bmp, const TGUID& GUID, Integer VideoIndex, Int64 DiffTime,
                                   const TOutputSettings& Settings) {
  const Integer width = Bmp->Width(), height = Bmp->Height();
  const bool smooth = Settings.Smooth;
  TKoxBitmap* work = Bmp;
  if (smooth) {
    if (!SmoothImg) {
      SmoothImg = std::make_unique<TKoImageWrapper>();
      SmoothImg->GetBitmap()->SetSmoothImage(true);
    }
    SmoothImg->GetBitmap()->AssignKoxBitmap(Bmp);
    work = SmoothImg->GetBitmap();
  }
  if (Settings.Rotation != korNone) RotateImg(work, Settings.Rotation);
  DetectMotion(work);
  {
    TKoxSafeLock file(FFileSection);
    if (wcF) {
      try {
        // A frame that cannot be encoded writes nothing; a full disk costs
        // the part, not the stage.
        (void)SaveToStreamMJPEG_(wcF.get(), work);
      } catch (...) {
      }
    }
  }
  const Int64 half = DiffTime / 2;
  const Int64 now = KoxGUIDInfoNow();
  const Int64 elapsed = now - LastTickDraw;
  if (half - elapsed > 10 && elapsed < DiffTime && Latency.load() > 0)
    (void)SleepCut(double(half - elapsed));
  LastTickDraw = now;
  DoOutputImage(work, GUID, static_cast<Word>(VideoIndex), Settings);
  // A producer that reuses one bitmap finds it with the size it set.
  if (work == Bmp) Bmp->SetSize(width, height);
}

void TKoDrawImage::DoOutputImage(TKoxBitmap* Bmp, const TGUID& GUID, Word VideoIndex,
                                 const TOutputSettings& Settings) {
  const bool Smoothed = Settings.Smooth;
  if (Settings.OnImage) Settings.OnImage(FOwner, Bmp);
  TKoxRegistrationGuard registration(FOwner);
  if (CamViews) {
    KoxForEachRegistered(*CamViews, [&](IKoCamViewer* View) {
      // A view shown full screen is served by its full-screen copy.
      if (View && !View->IsFullScreen()) View->ViewerGetImageBMP(FOwner, Bmp, GUID, VideoIndex, true);
    });
  }
  if (CamSenders) {
    KoxForEachRegistered(*CamSenders, [&](IKoCamSender* Sender) {
      if (!Sender) return;
      TKoImageWrapper* image;
      if (Smoothed && SmoothImg) {
        image = SmoothImg.get();
      } else {
        // Each sender gets a fresh copy: one that changes its image cannot
        // affect the next.
        if (!SenderImg) SenderImg = std::make_unique<TKoImageWrapper>();
        SenderImg->GetBitmap()->AssignKoxBitmap(Bmp);
        image = SenderImg.get();
      }
      Sender->SenderGetImage(FOwner, image, GUID, VideoIndex);
    });
  }
  if (CamRecorders) {
    KoxForEachRegistered(*CamRecorders, [&](IKoCamRecorder* Recorder) {
      if (Recorder) Recorder->RecorderGetImage(FOwner, Bmp, GUID, VideoIndex);
    });
  }
}

void TKoDrawImage::DetectMotion(TKoxBitmap* Frame) {
  IGlobalMotionDetectorProperties* mdp = FMDP.load();
  if (mdp == nullptr) return;
  const TKoGetRegionsEvent handler = FOnGetRegions.Get();
  if (!handler) return;
  TKoGlobalMotionDetectorProperties* props = mdp->GetMotionDetectorProperties();
  if (props == nullptr) return;
  std::shared_ptr<TKoMotionDetector> detector = props->GetMotionDetector();
  if (!detector) return;
  detector->SetNeedResizeArea(props->NeedResizeArea());
  props->SetNeedResizeArea(false);
  TKoxBitmap* reference = detector->oImg();
  // The reference starts as the first frame (and again after a change of
  // size); rectangles copied into an empty reference would never fill it.
  if (reference->IsEmpty() || reference->Width() != Frame->Width() || reference->Height() != Frame->Height())
    reference->AssignKoxBitmap(Frame);
  std::unique_ptr<TKoxBitmap> mask;
  const Integer count = detector->DetectChanges(Frame, reference, mask);
  mask.reset();
  if (props->TestMode() != kostmNone) {
    reference->AssignKoxBitmap(Frame);
  } else {
    for (Integer i = 0; i < count; ++i) {
      if (!detector->IsRectValid(i)) continue;
      const TRectF r = detector->GetRect(i);
      reference->CopyRect(r, Frame, r);
    }
  }
  handler(FOwner, Frame, detector.get());
}

// ---- settings, snapshots, clock ----

void TKoDrawImage::SetFileInfo(const std::string& AFileName, bool AToFile) {
  TKoxSafeLock file(FFileSection);
  FileName = AFileName;
  ToFile = AToFile;
  if (!ToFile && wcF) wcF.reset();
  if (ToFile && !wcF) wcF = std::make_unique<TFileStream>(FileName, fmCreate);
}

void TKoDrawImage::GetCurrentFrame(TKoxBitmap* Dest) {
  TKoxSafeLock image(FSection);
  ResolvePendingCurrentImage();
  if (!TmpImg) {
    Dest->SetSize(0, 0);
    return;
  }
  Dest->AssignKoxBitmap(TmpImg.get());
  Dest->UpdateIndex = TmpImg->UpdateIndex;
  Dest->LastUpdateTickCount = TmpImg->LastUpdateTickCount;
  const TKoRotation rotation = Rotation.load();
  if (rotation != korNone) RotateImg(Dest, rotation);
}

TBitmap* TKoDrawImage::GetCurrentImage() {
  auto bitmap = std::make_unique<TBitmap>();
  TKoxBitmap frame;
  GetCurrentFrame(&frame);
  if (!frame.IsEmpty()) bitmap->Assign(&frame);
  return bitmap.release();
}

TKoImageWrapper* TKoDrawImage::GetSnapShot() {
  auto wrapper = std::make_unique<TKoImageWrapper>();
  try {
    GetCurrentFrame(wrapper->GetBitmap());
  } catch (...) {
    return nullptr;
  }
  return wrapper.release();
}

Integer TKoDrawImage::GetFrameIndex() {
  TKoxSafeLock image(FSection);
  ResolvePendingCurrentImage();
  return TmpImg ? TmpImg->UpdateIndex : 0;
}

Int64 TKoDrawImage::GetLastFrameTickCount() {
  TKoxSafeLock image(FSection);
  ResolvePendingCurrentImage();
  return TmpImg ? TmpImg->LastUpdateTickCount : 0;
}

Int64 TKoDrawImage::GetStartTime() { return KoxGUIDInfoNow() - DrawStartTime; }

Int64 TKoDrawImage::GetDiffTime() {
  const Int64 now = KoxGUIDInfoNow();
  const Int64 diff = now - LastTickCount.exchange(now);
  return diff > 1000 || diff < 0 ? 0 : diff;
}

bool TKoDrawImage::HasConsumers() {
  if (FOnGetImage) return true;
  TKoxRegistrationGuard registration(FOwner);
  return (CamViews && CamViews->Count() > 0) || (CamSenders && CamSenders->Count() > 0) ||
         (CamRecorders && CamRecorders->Count() > 0);
}

// ---- clearing and stopping ----

void TKoDrawImage::Clear() {
  // Frames of the drawing thread's current pass are dropped by the pass
  // itself: the main thread never waits on a list a consumer call may hold.
  FClearGeneration.fetch_add(1);
  TKoxSafeLock image(FSection);
  ResolvePendingCurrentImage();
  tmp.Lock();
  ReclaimAll(tmp);
  tmp.ClearAllData(0, 0);
  tmp.Unlock();
  // The dropped frames count as delivered once a pass has run.
  if (!FWhenDelivered.empty()) Wake();
}

void TKoDrawImage::StopThread() {
  FClearing.store(true);
  KoxWakeWaiters();
  struct TDone {
    std::atomic<bool>& F;
    ~TDone() {
      F.store(false);
      KoxWakeWaiters();
    }
  } done{FClearing};
  TKoStageThread::StopThread();
  Clear();
}

}  // namespace kelvora
