// The collecting and decoding stages of the camera's pipeline; see the header.
#include "display/fmxZkoThreads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "imaging/fmxZkoGraphicFuncs.h"
#include "imaging/fmxZko_libJPEG_IO.h"

namespace kelvora {

namespace {

// A read-only stream over bytes owned elsewhere: the image being decoded is
// read where it lies in the collected bytes, without a copy.
class TKoxMemoryView : public TCustomMemoryStream {
public:
  TKoxMemoryView(const void* P, int64_t N) { SetPointer(const_cast<void*>(P), N); }
  int64_t Write(const void*, int64_t) override { return -1; }
};

// Bytes of a raw frame: rows padded to four bytes.
int64_t DibBytes(Integer BPP, Integer Width, Integer Height) {
  const int64_t bytesPerPixel = BPP == 32 ? 4 : BPP == 24 ? 3 : 2;
  return ((int64_t(Width) * bytesPerPixel + 3) & ~int64_t(3)) * Height;
}

bool IsDibDepth(Integer BPP) { return BPP == 32 || BPP == 24 || BPP == 16 || BPP == 15; }

// Appends N bytes at the end of S. Write leaves the new room unfilled before
// copying into it, which SetSize would zero first.
void Append(TMemoryStream* S, const void* P, int64_t N) {
  if (N <= 0) return;
  S->Seek(0, soEnd);
  S->WriteBuffer(P, N);
}

// S := the first N bytes at P.
void Assign(TMemoryStream* S, const void* P, int64_t N) {
  S->SetSize(0);
  Append(S, P, N);
}

// Bytes after a raw frame not yet decoded replace it: the decoding stage,
// told that bytes come now, drops the converted frame it holds.
void DropPendingFrame(TKoDecodeImage* Decode) { Decode->CopyFrom(nullptr, 0, false, 0, 0, 0); }

}  // namespace

// ---- TKoByteHandOff ----

TKoByteHandOff::TKoByteHandOff()
    : TKoHandOff<TKoByteBatch>(
          kKoCheckDataSize, [](const TKoByteBatch& B) { return B.Bytes->Size(); },
          // The emptied buffer keeps its memory for the next bytes.
          [](TKoByteBatch& B) { B.Bytes->SetSize(0); },
          [](TKoByteBatch& Pending, TKoByteBatch& Into) {
            Pending.Bytes.swap(Into.Bytes);
            Into.CopyFormat(Pending);
          }) {}

// ---- TKoFrameHandOff ----

TKoxBitmap* TKoFrameHandOff::Reserve() {
  TKoxLockGuard lock(FLock);
  if (FWaitingFull && FNextFull) {
    // Two wait already: the older goes, the newer becomes the older.
    KoxSwapFramePixels(&FWaiting, &FNext);
    FNextFull = false;
  }
  return FWaitingFull ? &FNext : &FWaiting;
}

void TKoFrameHandOff::Queue(TKoxBitmap* Target) {
  {
    TKoxLockGuard lock(FLock);
    if (Target == &FWaiting) {
      FWaitingFull = true;
    } else if (!FWaitingFull) {
      // The older frame was taken during the conversion.
      KoxSwapFramePixels(&FWaiting, &FNext);
      FWaitingFull = true;
    } else {
      FNextFull = true;
    }
  }
}

bool TKoFrameHandOff::Take(TKoxBitmap& Into) {
  {
    TKoxLockGuard lock(FLock);
    if (!FWaitingFull) return false;
    KoxSwapFramePixels(&Into, &FWaiting);
    if (FNextFull) {
      KoxSwapFramePixels(&FWaiting, &FNext);
      FNextFull = false;
    } else {
      FWaitingFull = false;
    }
  }
  KoxWakeWaiters();  // producers in IsCheckData
  return true;
}

bool TKoFrameHandOff::Waiting() const {
  TKoxLockGuard lock(FLock);
  return FWaitingFull;
}

bool TKoFrameHandOff::Backlog() const {
  TKoxLockGuard lock(FLock);
  return FNextFull;
}

void TKoFrameHandOff::Clear() {
  {
    TKoxLockGuard lock(FLock);
    FWaitingFull = false;
    FNextFull = false;
  }
  KoxWakeWaiters();
}

// ---- TKoDecodeImage ----

TKoDecodeImage::TKoDecodeImage(TKoVideoSource* AOwner, const TList<IKoCamViewer*>* ACamViews,
                               const TList<IKoCamSender*>* ACamSenders,
                               const TList<IKoCamRecorder*>* ACamRecorders, const TGUID& AGUID,
                               Integer /*StreamSize*/)
    : TKoStageThread(true),
      FOwner(AOwner),
      Data(std::make_unique<TMemoryStream>()),
      FIncoming(std::make_unique<TMemoryStream>()),
      FImg(std::make_unique<TKoImageWrapper>()) {
  FPaint = new TKoDrawImage(AOwner, ACamViews, ACamSenders, ACamRecorders, AGUID);
}

TKoDecodeImage::~TKoDecodeImage() {
  // The owner stops this thread first (KoxFreeThread); a body still running
  // would hand frames to the drawing stage freed below.
  if (Started() && !Finished()) {
    Abort();
    WaitFor();
  }
  KoxFreeThread(FPaint);
}

void TKoDecodeImage::Run() {
  StartThread(this);
  FPaint->Run();
}

void TKoDecodeImage::TakeFormat(TKoByteBatch& Pending, bool BitmapMode, Integer BitmapBPP,
                                Integer BitmapWidth, Integer BitmapHeight, TKoRowOrder RowOrder) {
  // Raw frames and JPEG bytes never join: a change of kind drops what waits.
  if (BitmapMode != Pending.BitmapMode) {
    Pending.Bytes->SetSize(0);
    // A converted frame left waiting would hold producers back for good.
    if (!BitmapMode) FFrames.Clear();
  }
  Pending.SetFormat(BitmapMode, BitmapBPP, BitmapWidth, BitmapHeight, RowOrder);
}

void TKoDecodeImage::CopyFrom(TMemoryStream* SourceData, Integer SourceSize, bool BitmapMode,
                              Integer BitmapBPP, Integer BitmapWidth, Integer BitmapHeight,
                              TKoRowOrder RowOrder) {
  FBytes.Put([&](TKoByteBatch& Pending) {
    TakeFormat(Pending, BitmapMode, BitmapBPP, BitmapWidth, BitmapHeight, RowOrder);
    const int64_t count = SourceData ? std::clamp<int64_t>(SourceSize, 0, SourceData->Size()) : 0;
    if (BitmapMode)
      Assign(Pending.Bytes.get(), count > 0 ? SourceData->Memory() : nullptr, count);
    else if (count > 0)
      Append(Pending.Bytes.get(), SourceData->Memory(), count);
    Pending.Bytes->SetPosition(0);
  });
  Wake();
}

void TKoDecodeImage::TakeFrom(std::unique_ptr<TMemoryStream>& Source, bool BitmapMode, Integer BitmapBPP,
                              Integer BitmapWidth, Integer BitmapHeight, TKoRowOrder RowOrder) {
  if (!Source) return;
  FBytes.Put([&](TKoByteBatch& Pending) {
    TakeFormat(Pending, BitmapMode, BitmapBPP, BitmapWidth, BitmapHeight, RowOrder);
    if (BitmapMode || Pending.Bytes->Size() == 0) {
      // A raw frame replaces whatever waits, and bytes that find nothing
      // waiting become the whole of it: the buffers change hands, no copy.
      Pending.Bytes.swap(Source);
      Source->SetSize(0);
    } else {
      Append(Pending.Bytes.get(), Source->Memory(), Source->Size());
    }
    Pending.Bytes->SetPosition(0);
  });
  Wake();
}

bool TKoDecodeImage::ConvertFrom(const void* Buf, int64_t BufSize, Integer BitmapBPP, Integer BitmapWidth,
                                 Integer BitmapHeight, TKoRowOrder RowOrder) {
  // A frame shorter than its geometry, or of a depth the importer does not
  // take, is refused rather than read past its end.
  if (!Buf || !IsDibDepth(BitmapBPP) || BitmapWidth <= 0 || BitmapHeight <= 0 ||
      int64_t(BitmapWidth) * BitmapHeight > KoxMaxJpegPixels ||
      BufSize < DibBytes(BitmapBPP, BitmapWidth, BitmapHeight))
    return false;
  FBytes.Put([&](TKoByteBatch& Pending) {
    // Raw frames and JPEG bytes never join: a frame drops the bytes waiting.
    TakeFormat(Pending, true, BitmapBPP, BitmapWidth, BitmapHeight, RowOrder);
    Pending.Bytes->SetSize(0);
  });
  // Converted outside the hand-off's lock, beside a frame still waiting:
  // the decoding thread takes that one meanwhile by a swap.
  FFrames.Put([&](TKoxBitmap& Frame) {
    Frame.AssignFromDIB(BitmapBPP, BitmapWidth, BitmapHeight, Buf, RowOrder == koroBottomUp, false);
    return true;
  });
  Wake();
  return true;
}

void TKoDecodeImage::SetFileMode(bool Value) {
  if (Value == FFileMode.load()) return;
  bool endNow = false;
  {
    TKoxSafeLock access(AccessSection);
    if (Value) {
      FFileMode.store(true);
      AllFileDataReceived.store(false);
    } else {
      const int64_t waiting = FBytes.Size();
      // Bytes still waiting here (not only in Data) belong to the file: the
      // end is raised once they are decoded.
      if (waiting > 0 || Data->Size() > 0) {
        AllFileDataReceived.store(true);
        Wake();
      } else {
        FFileMode.store(false);
        AllFileDataReceived.store(false);
        endNow = true;
      }
    }
  }
  if (endNow) EndFileDecodeWhenDelivered();
}

void TKoDecodeImage::EndFileDecodeWhenDelivered() {
  // The file ends for its consumers when its last frame has reached them,
  // not when it has been decoded: the drawing stage may still hold it.
  FPaint->CallWhenDelivered([this] { RaiseEndFileDecode(); });
}

void TKoDecodeImage::RaiseEndFileDecode() { FOnEndFileDecode.Raise(this); }

void TKoDecodeImage::SetFramePerSec(Double Value) {
  FFramePerSec.store(Value);
  RecomputeSleep();
}

void TKoDecodeImage::RecomputeSleep() {
  const Double fps = FFramePerSec.load();
  Pacer().SetRate(fps);
  // A rate that is not positive (or not a number) means no pacing.
  if (!(fps > 0)) {
    FSleepMSec.store(0);
    return;
  }
  const Double ms = std::nearbyint(1000.0 / fps);
  FSleepMSec.store(ms > 1e12 ? Int64(1e12) : static_cast<Int64>(ms));
}

void TKoDecodeImage::Clear() {
  FClearing.store(true);
  KoxWakeWaiters();
  FBytes.Clear();  // these two wake producers in IsCheckData
  FFrames.Clear();
  try {
    TKoxSafeLock access(AccessSection);
    TKoxBitmap* bmp = FImg->GetBitmap();
    bmp->Lock();
    Data->SetSize(0);
    FIncoming->SetSize(0);
    FKnownSpanValid = false;
    std::fill(bmp->Data.begin(), bmp->Data.end(), 0xFF000000u);
    bmp->ModifiedData = true;
    FPaint->Clear();
    bmp->Unlock();
  } catch (...) {
    FClearing.store(false);
    KoxWakeWaiters();
    throw;
  }
  FClearing.store(false);
  KoxWakeWaiters();
}

void TKoDecodeImage::StopThread() {
  TKoStageThread::StopThread();
  Clear();
}

bool TKoDecodeImage::IsCheckData() { return FFrames.Backlog() || FBytes.Backlog(); }

Int64 TKoDecodeImage::GetDataSize() {
  TKoxSafeLock access(AccessSection);
  return Data->Position();
}

Int64 TKoDecodeImage::GetPendingSize() {
  TKoxSafeLock access(AccessSection);
  return Data->Size();
}

void TKoDecodeImage::StartVideo() {
  isStartVideo.store(true);
  FOnStartVideo.Raise(FOwner);
}

bool TKoDecodeImage::Pass() {
  // A clear that comes before the body runs only pauses the stage; a stop
  // ends the body.
  TKoxLockGuard access(AccessSection);
  TakeBytes();
  if (FIncoming->Size() > 0) JoinIncoming();
  if (FFrames.Waiting()) {
    // A converted frame goes out whatever else waits: left here it would
    // hold its producer back for good. A second one gets a pass of its own.
    DecodeBitmap();
    if (FFrames.Waiting()) Wake();
  } else if (FFileMode.load()) {
    DecodeAllJPEGs();
    if (AllFileDataReceived.load() && !Stopping()) {
      // Everything handed over before the end was announced has been
      // decoded.
      FFileMode.store(false);
      AllFileDataReceived.store(false);
      EndFileDecodeWhenDelivered();
    }
  } else if (FTaken.BitmapMode) {
    DecodeBitmap();
  } else {
    DecodeJPEG();
  }
  FKnownSpanValid = false;
  return true;
}

void TKoDecodeImage::TakeBytes() {
  if (!FBytes.Take(FTaken)) return;
  // A raw frame changes hands whole (kept here, it would count as a backlog
  // for good), and so do bytes when nothing was kept from the previous pass;
  // others are joined to the kept bytes.
  if (FTaken.BitmapMode || Data->Size() == 0)
    Data.swap(FTaken.Bytes);
  else
    FIncoming.swap(FTaken.Bytes);
  // The emptied buffer goes back as the next pending one.
  FTaken.Bytes->SetSize(0);
}

void TKoDecodeImage::JoinIncoming() {
  const auto* in = static_cast<const Byte*>(FIncoming->Memory());
  const int64_t n = FIncoming->Size();
  FKnownSpanValid = false;
  if (!FFileMode.load() && KoxFindNewestJpegAlone(in, n, FKnownSpan)) {
    // Live mode, and the newest image lies wholly in the new bytes: the kept
    // ones would go with everything before it, so they go now, uncopied.
    Data.swap(FIncoming);
    FKnownSpanValid = true;
  } else {
    Append(Data.get(), in, n);
  }
  FIncoming->SetSize(0);
}

bool TKoDecodeImage::Pace() { return PaceFrame(); }

void TKoDecodeImage::DecodeJPEG() {
  const bool known = FKnownSpanValid;
  FKnownSpanValid = false;
  if (Data->Size() < 2) return;
  Data->SetPosition(0);
  RecomputeSleep();
  const auto* d = static_cast<const Byte*>(Data->Memory());
  TKoJpegSpan span = FKnownSpan;
  if (!known && !KoxFindNewestJpeg(d, Data->Size(), span)) {
    LimitData();
    return;
  }
  // A clear or a stop that cut the pause drops the image.
  if (!Pace()) return;
  LoadJPEGStream(span.Start, span.End);
  CopyFinishData(span.Consumed);
}

void TKoDecodeImage::DecodeAllJPEGs() {
  if (Data->Size() < 2) return;
  Data->SetPosition(0);
  RecomputeSleep();
  int64_t from = 0;
  int64_t consumed = -1;
  while (!Stopping() && !FClearing.load()) {
    const auto* d = static_cast<const Byte*>(Data->Memory());
    TKoJpegSpan span;
    if (KoxFindNextJpeg(d, Data->Size(), from, span) != TKoJpegNext::Found) break;
    if (!Pace()) break;
    LoadJPEGStream(span.Start, span.End);
    consumed = span.Consumed;
    from = span.Consumed;
  }
  if (consumed >= 0)
    CopyFinishData(consumed);
  else
    LimitData();
}

void TKoDecodeImage::CopyFinishData(int64_t Consumed) {
  auto* d = static_cast<Byte*>(Data->Memory());
  const int64_t size = Data->Size();
  if (KoxJpegPairAt(d, size, Consumed, kKoJpegEOI)) Consumed += 2;
  const int64_t rest = size > Consumed ? size - Consumed : 0;
  if (rest > 0) std::memmove(d, d + Consumed, static_cast<size_t>(rest));
  Data->SetSize(rest);
  Data->SetPosition(0);
  LimitData();
}

void TKoDecodeImage::LimitData() {
  const int64_t size = Data->Size();
  if (size <= kKoMaxDecodeDataSize) return;
  // Keep the newest start marker's image if it fits; otherwise nothing.
  auto* d = static_cast<Byte*>(Data->Memory());
  const int64_t start = KoxJpegFindLastPair(d, size, size - kKoMaxDecodeDataSize / 2, size - 1, kKoJpegSOI);
  const int64_t keepFrom = start >= 0 ? start : size;
  const int64_t rest = size - keepFrom;
  if (rest > 0) std::memmove(d, d + keepFrom, static_cast<size_t>(rest));
  Data->SetSize(rest);
  Data->SetPosition(0);
}

void TKoDecodeImage::LoadJPEGStream(int64_t Start, int64_t End) {
  if (Stopping()) return;
  const int64_t count = End - Start;
  if (count <= 0) return;
  const auto* image = static_cast<const Byte*>(Data->Memory()) + Start;
  const TKoJpegIntegrity integrity = JpegIntegrity.load();
  if (integrity != kojiNone) {
    int64_t pos = 0, start = 0, len = 0;
    if (!KoxCheckJpegIntegrity(image, count, pos, start, len, integrity)) return;
  }
  if (Stopping()) return;
  if (!isStartVideo.load()) Synchronize([this] { StartVideo(); });
  if (!FPaint->HasConsumers()) return;
  try {
    TKoxMemoryView JPEGStream(image, count);
    TKoxBitmap* frame = FImg->GetBitmap();
    const bool ok = FImg->LoadFromStream(&JPEGStream, static_cast<Integer>(count), frame);
    if (ok && !frame->IsEmpty()) {
      FOnFPS.Raise(this);
      FPaint->AddToBufferTake(frame);
    }
    if (FImg->IsImgError) {
      IsImgError.store(true);
      FImg->IsImgError = false;
    }
  } catch (...) {
    // The image is lost; the stream goes on.
  }
}

void TKoDecodeImage::DecodeBitmap() {
  // The producer converted the frame already: it changes hands with the
  // decode target by a swap, and again with a queue slot of the drawing stage.
  TKoxBitmap* frame = FImg->GetBitmap();
  bool ready = FFrames.Take(*frame);
  if (!ready && FTaken.BitmapMode && Data->Size() > 0) {
    // Raw bytes handed over as bytes (CopyFrom in bitmap mode): imported here.
    const Integer bpp = FTaken.BPP, w = FTaken.Width, h = FTaken.Height;
    if (!IsDibDepth(bpp) || w <= 0 || h <= 0 || int64_t(w) * h > KoxMaxJpegPixels) return;
    if (Data->Size() < DibBytes(bpp, w, h)) return;
    frame->AssignFromDIB(bpp, w, h, Data->Memory(), FTaken.RowOrder == koroBottomUp, false);
    Data->SetSize(0);
    ready = true;
  }
  if (!ready) return;
  FOnFPS.Raise(this);
  FPaint->AddToBufferTake(frame);
}

// ---- TKoGetData ----

TKoGetData::TKoGetData(TKoVideoSource* AOwner, const TList<IKoCamViewer*>* ACamViews,
                       const TList<IKoCamSender*>* ACamSenders, const TList<IKoCamRecorder*>* ACamRecorders,
                       const TGUID& AGUID, Integer StreamSize)
    : TKoStageThread(true) {
  if (StreamSize > 0) Data.Bytes->SetCapacity(StreamSize);
  FDecode = new TKoDecodeImage(AOwner, ACamViews, ACamSenders, ACamRecorders, AGUID, StreamSize);
  FDecode->SetOnEndFileDecode([this](TObject* Sender) { DoEndFileDecode(Sender); });
}

TKoGetData::~TKoGetData() {
  if (Started() && !Finished()) {
    Abort();
    WaitFor();
  }
  KoxFreeThread(FDecode);
}

void TKoGetData::Run() {
  StartThread(this);
  FDecode->Run();
}

template <class F>
void TKoGetData::AppendBytes(F&& Write) {
  const bool stored = tmp.Put([&](TKoByteBatch& Pending) {
    if (Stopping()) return false;
    if (Pending.BitmapMode) {
      Pending.Bytes->SetSize(0);
      DropPendingFrame(FDecode);
    }
    Pending.BitmapMode = false;
    Pending.Bytes->Seek(0, soEnd);
    Write(Pending.Bytes.get());
    return true;
  });
  if (stored) Wake();
}

void TKoGetData::CopyFrom(TStream* SourceData, Integer SourceSize) {
  if (SourceData == nullptr) return;
  AppendBytes([&](TMemoryStream* Bytes) {
    if (SourceSize != 0) {
      // A count beyond what the source still holds is cut to it.
      const int64_t left = std::max<int64_t>(0, SourceData->Size() - SourceData->Position());
      const int64_t count = std::min<int64_t>(std::max<Integer>(SourceSize, 0), left);
      if (count > 0) Bytes->CopyFrom(SourceData, count);
    } else {
      SourceData->SetPosition(0);
      if (SourceData->Size() > 0) Bytes->CopyFrom(SourceData, SourceData->Size());
    }
  });
}

void TKoGetData::CopyFromBuffer(const void* Buf, Integer BufSize) {
  AppendBytes([&](TMemoryStream* Bytes) {
    if (BufSize > 0 && Buf != nullptr) Append(Bytes, Buf, BufSize);
  });
}

void TKoGetData::CopyFromBitmap(const void* Buf, Integer BufSize, Integer BitmapBPP, Integer BitmapWidth,
                                Integer BitmapHeight, TKoRowOrder RowOrder) {
  const bool stored = tmp.Put([&](TKoByteBatch& Pending) {
    if (Stopping()) return false;
    // Bytes still waiting here are older than the frame: it replaces them.
    // The frame itself goes straight to the decoding stage; its kind stays
    // here, so that bytes after it drop it.
    Pending.Bytes->SetSize(0);
    Pending.SetFormat(true, BitmapBPP, BitmapWidth, BitmapHeight, RowOrder);
    return true;
  });
  if (!stored || BufSize <= 0) return;
  (void)FDecode->ConvertFrom(Buf, BufSize, BitmapBPP, BitmapWidth, BitmapHeight, RowOrder);
}

void TKoGetData::HandOff() {
  // Data is empty between hand-offs: the pending bytes change hands whole
  // (the take wakes producers in IsCheckData).
  if (!tmp.Take(Data)) return;
  // The bytes move on whole; when the decoding stage has nothing waiting its
  // buffer and this one change hands instead of being copied.
  FDecode->TakeFrom(Data.Bytes, Data.BitmapMode, Data.BPP, Data.Width, Data.Height, Data.RowOrder);
  Data.Bytes->SetSize(0);
}

bool TKoGetData::Pass() {
  TKoxLockGuard data(DataSection);
  HandOff();
  return true;
}

void TKoGetData::SetFileMode(bool Value) {
  TKoxSafeLock data(DataSection);
  // Bytes appended before the switch belong to the file: hand them over
  // first, so the end of the file waits for them too.
  if (!Value) HandOff();
  FDecode->SetFileMode(Value);
}

void TKoGetData::Clear() {
  FClearing.store(true);
  KoxWakeWaiters();
  try {
    tmp.Clear();  // wakes producers in IsCheckData
    TKoxSafeLock data(DataSection);
    Data.Bytes->SetSize(0);
    FDecode->Clear();
  } catch (...) {
    FClearing.store(false);
    KoxWakeWaiters();
    throw;
  }
  FClearing.store(false);
  KoxWakeWaiters();
}

void TKoGetData::StopThread() {
  TKoStageThread::StopThread();
  Clear();
}

bool TKoGetData::IsCheckData() {
  // Waiting only makes sense while the stages run and can drain the bytes;
  // each stage wakes the wait when it takes its pending bytes.
  KoxWaitUntil(
      [this] {
        if (Suspended() || Stopping() || FDecode->Stopping() || IsFinished() || FDecode->IsFinished())
          return true;
        return !HasBacklog();
      },
      INFINITE);
  return false;
}

bool TKoGetData::HasBacklog() { return tmp.Backlog() || FDecode->IsCheckData(); }

Int64 TKoGetData::GetDataSize() {
  TKoxSafeLock data(DataSection);
  return Data.Bytes->Position();
}

void TKoGetData::DoEndFileDecode(TObject* /*Sender*/) { FOnEndFileDecode.Raise(this); }

}  // namespace kelvora
