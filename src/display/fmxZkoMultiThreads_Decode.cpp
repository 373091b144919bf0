// The receiver pipeline's decoding stage: video blocks become frames for the
// drawing stage, user data and files go to the receiver. Blocks arrive from
// the demultiplexing thread; everything else runs on this stage's thread.
#include <algorithm>
#include <cstring>

#include "display/fmxZkoMultiThreads.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZkoWavelet.h"

namespace kelvora {

namespace {

uint16_t U16At(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32At(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
Int64 I64At(const uint8_t* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
  return static_cast<Int64>(v);
}

// Keeps the bytes of a stream from Offset on, moved to the front.
void KeepFrom(TMemoryStream& Data, int64_t Offset) {
  const int64_t size = Data.Size();
  if (Offset <= 0) return;
  if (Offset >= size) {
    Data.Clear();
    return;
  }
  auto* p = static_cast<uint8_t*>(Data.Memory());
  std::memmove(p, p + Offset, static_cast<size_t>(size - Offset));
  Data.SetSize(size - Offset);
  Data.SetPosition(0);
}

uint32_t BlockSizeAt(const uint8_t* p) { return U32At(p + 3); }

}  // namespace

int64_t TKoMultiDecode::NewestUnfinishedStart(TKoVideoDataItem* sub, int64_t From, const char* StartTag) {
  // A sender starts a frame only once the last one is sent: an unfinished
  // block with the start of another after it will never finish, and only
  // the newer one is kept. Each byte is searched once, however the bytes
  // come in.
  const auto* p = static_cast<const uint8_t*>(sub->Data.Memory());
  const int64_t size = sub->Data.Size();
  int64_t at = std::max(From + 1, sub->StartsSearched);
  int64_t newest = From;
  for (; at + 7 <= size; ++at) {
    if (std::memcmp(p + at, StartTag, 3) != 0) continue;
    const uint32_t n = BlockSizeAt(p + at);
    if (n > 0 && n <= kKoMaxVideoDataSize) newest = at;
  }
  sub->StartsSearched = std::max<int64_t>(at, 0);
  return newest;
}

TKoMultiDecode::TKoMultiDecode(IKoReceiverPipelineHost* AHost)
    : TKoStageThread(true),
      FHost(AHost),
      FPaint(new TKoMultiDrawImage(AHost, 1)),
      Img(std::make_unique<TKoImageWrapper>()),
      Wavelet(std::make_unique<TWavelet>()),
      png(std::make_unique<TBitmap>()),
      FAreaBitmap(std::make_unique<TKoxBitmap>()) {}

TKoMultiDecode::~TKoMultiDecode() {
  KoxFreeThread(FPaint);
}

void TKoMultiDecode::Run() {
  StartThread(this);
  FPaint->Run();
}

void TKoMultiDecode::SetOnFPS(TNotifyEvent Value) {
  TKoxMutexLock lock(FEventLock);
  FOnFPS = std::move(Value);
}

void TKoMultiDecode::RaiseFPS() {
  TNotifyEvent fps;
  {
    TKoxMutexLock lock(FEventLock);
    fps = FOnFPS;
  }
  if (fps) fps(this);
}

void TKoMultiDecode::Decode(Integer AKey, const TKoHeaderPack& AHeaderPack, TKoBaseDataItem* bdi) {
  {
    TKoxLockGuard lock(FtmpDataSection);
    tmpData.AddDataGUIDByItem(AHeaderPack, AKey, bdi);
  }
  Wake();
}

void TKoMultiDecode::SetFramePerSec(Integer Value) {
  FramePerSec.store(Value);
  // A peer or a setting may give 0: no pacing then, never a division by zero.
  SleepMSec.store(Value > 0 ? 1000 / Value : 0);
}

bool TKoMultiDecode::IsFileBufferTooLarge(Integer AKey, const TKoHeaderPack& AHeaderPack,
                                          const TKoInfo& AInfo) {
  bool result = false;
  {
    TKoxLockGuard lock(FtmpDataSection);
    if (TKoBaseDataItem* item = tmpData.GetItemByGUID(AHeaderPack, AKey, AInfo.MediaIndex))
      result = item->Data.Size() > kKoMaxPendingFileData;
  }
  Wake();
  return result;
}

bool TKoMultiDecode::IsEmpty(Integer AKey, const TKoHeaderPack& AHeaderPack, const TKoInfo& AInfo) {
  bool result = true;
  {
    TKoxLockGuard lock(FtmpDataSection);
    if (TKoBaseDataItem* item = tmpData.GetItemByGUID(AHeaderPack, AKey, AInfo.MediaIndex))
      result = item->Data.Size() == 0;
  }
  Wake();
  return result;
}

void TKoMultiDecode::Clear() {
  {
    TKoxLockGuard lock(FtmpDataSection);
    tmpData.Clear();
  }
  AccessSection.SafeEnter();
  Data.Clear();
  FPaint->Clear();
  AccessSection.Release();
}

void TKoMultiDecode::StopThread() {
  TKoStageThread::StopThread();
  Clear();
}

bool TKoMultiDecode::Pass() {
  DoPass();
  return true;
}

void TKoMultiDecode::DoPass() {
  TKoxLockGuard access(AccessSection);
  {
    TKoxLockGuard lock(FtmpDataSection);
    TKoDataListLock list(tmpData);
    for (Integer i = 0; i < tmpData.Count(); ++i) {
      TKoDataItem* item = tmpData.Items(i);
      for (Integer k = 0; k < item->Count(); ++k) {
        TKoBaseDataItem* sub = item->Items(k);
        if (sub->Data.Size() == 0) continue;
        Data.AddDataGUIDByItem(item->HeaderPack, item->Key, sub);
        sub->Data.Clear();
      }
    }
  }
  {
    TKoDataListLock list(Data);
    for (Integer i = 0; i < Data.Count() && !Stopping(); ++i) {
      TKoDataItem* item = Data.Items(i);
      for (Integer k = 0; k < item->Count(); ++k) {
        TKoBaseDataItem* sub = item->Items(k);
        if (sub->Data.Size() == 0) continue;
        try {
          DecodeItem(item, sub);
        } catch (...) {
          // Bytes that made decoding fail are dropped; the stage goes on.
          sub->Data.Clear();
        }
        if (item->TypeData != KO_KEY_VIDEO) sub->Data.Clear();
      }
    }
  }
  // With the list's lock let go: the trim takes the locks in their order.
  TrimLists();
}

void TKoMultiDecode::SetPendingLimits(const TKoPendingLimits& ALimits) {
  tmpData.SetLimits(ALimits);
  Data.SetLimits(ALimits);
}

TKoSkippedFrames TKoMultiDecode::SkippedFrames() const {
  TKoSkippedFrames s;
  s.Window = FWindowSkipped.load(std::memory_order_relaxed);
  FPaint->AddSkipped(s);
  return s;
}

void TKoMultiDecode::TrimLists() { SetPassWait(KoxTrimStageLists(FtmpDataSection, tmpData, Data)); }

void TKoMultiDecode::DecodeItem(TKoDataItem* item, TKoBaseDataItem* sub) {
  switch (item->TypeData) {
    case KO_KEY_VIDEO:
      if (auto* v = dynamic_cast<TKoVideoDataItem*>(sub)) DecodeVideo(item, v);
      break;
    case KO_KEY_USERDATA:
      DecodeUser(item, sub);
      break;
    case KO_KEY_FILEDATA:
      if (auto* f = dynamic_cast<TKoFileDataItem*>(sub)) DecodeFile(item, f);
      break;
    default:
      break;
  }
}

bool TKoMultiDecode::HasFrameConsumers() {
  bool any;
  {
    TKoxLockGuard registration(FHost->RegistrationLock());
    any =
        FHost->CamViews().Count() > 0 || FHost->CamSenders().Count() > 0 || FHost->CamRecorders().Count() > 0;
  }
  return any || FPaint->HasOnGetImage();
}

void TKoMultiDecode::DecodeVideo(TKoDataItem* item, TKoVideoDataItem* sub) {
  switch (sub->VideoInfo.Encoding) {
    case koetJPEG:
      DecodeIMG(item, sub, 1, "JGB", "JGE");
      break;
    case koetHWL:
      DecodeIMG(item, sub, 2, "HWB", "HWE");
      break;
    case koetBMP:
      DecodeIMG(item, sub, 3, "BMB", "BME");
      break;
    case koetPNG:
      DecodeIMG(item, sub, 4, "PNB", "PNE");
      break;
    default: {
      int64_t keep;
      try {
        keep = DecodeIMG_CNG(item, sub);
      } catch (...) {
        keep = sub->Data.Size();
      }
      KeepFrom(sub->Data, keep);
      break;
    }
  }
}

void TKoMultiDecode::DecodeIMG(TKoDataItem* item, TKoVideoDataItem* sub, Byte Format, const char* StartTag,
                               const char* EndTag) {
  // Nothing arrived since the last look found no whole block in these
  // bytes: a source whose frame never finishes costs no scan per pass.
  if (sub->ScannedAt == sub->Appended) return;
  sub->ScannedAt = sub->Appended;
  DataCount = 0;
  const bool consumers = HasFrameConsumers();
  const auto* p = static_cast<const uint8_t*>(sub->Data.Memory());
  const Integer socket = KoxKeySocket(item->Key);
  const int64_t consumed =
      KoxScanFrameBlocks(p, sub->Data.Size(), StartTag, EndTag, [&](const TKoFrameBlock& b) {
        if (Stopping()) return false;
        if (!consumers) return true;
        ImgStream.SetSize(b.PayloadSize);
        std::memcpy(ImgStream.Memory(), p + b.PayloadOffset, b.PayloadSize);
        ImgStream.SetPosition(0);
        Byte format = Format;
        try {
          if (FHost->HasDecodeVideo()) {
            FHost->DoDecodeVideo(&ImgStream, format);
            ImgStream.SetPosition(0);
          }
          AddFrame(format, item->HeaderPack, socket, b.StartTime, b.DiffTime, Word(sub->MediaIndex));
        } catch (...) {
          // A picture that fails to decode, or a handler that fails, loses
          // this frame only.
        }
        return true;
      });
  const int64_t keep = NewestUnfinishedStart(sub, std::max<int64_t>(consumed, 0), StartTag);
  if (consumed <= 0) {
    KeepFrom(sub->Data, keep);
    sub->StartsSearched = std::max<int64_t>(sub->StartsSearched - keep, 0);
    return;
  }
  // The newest frames that fit in the latency window go on, oldest first.
  Integer count = 0;
  Int64 sum = 0;
  const Int64 latency = FPaint->VideoLatency.load();
  for (Integer k = 0; k < std::min<Integer>(DataCount, 100); ++k) {
    const Int64 diff = std::clamp<Int64>(DecodeData[size_t(k)].DiffTime, -(Int64(1) << 40), Int64(1) << 40);
    sum += diff;
    count = k + 1;
    if (diff == 0 || sum > latency) break;
  }
  if (count > 0) FPaint->DrawImages(count, DecodeData);
  FWindowSkipped.fetch_add(DataCount - count, std::memory_order_relaxed);
  KeepFrom(sub->Data, keep);
  sub->StartsSearched = std::max<int64_t>(sub->StartsSearched - keep, 0);
}

void TKoMultiDecode::AddFrame(Byte Format, const TKoHeaderPack& AHeaderPack, Integer hClient,
                              Int64 AStartTime, Int64 ADiffTime, Word AVideoIndex) {
  const size_t slot = size_t(std::min<Integer>(DataCount, 100));
  if (!DecodeData[slot].Image) DecodeData[slot].Image = std::make_unique<TKoxBitmap>();
  TKoxBitmap* target = DecodeData[slot].Image.get();
  bool ok = false;
  switch (Format) {
    case 1:
      ok = Img->LoadFromStream(&ImgStream, Integer(ImgStream.Size()), target);
      break;
    case 2:
      if (Wavelet->ReadHWLFromStream(&ImgStream)) {
        CropHWL(target);
        ok = true;
      }
      break;
    case 3:
      ok = FMLoadImgFromStream(&ImgStream, 0, target) && !target->IsEmpty();
      break;
    case 4:
      png->LoadFromStream(&ImgStream);
      target->AssignGraphic(png.get());
      ok = !target->IsEmpty();
      break;
    default:
      break;
  }
  if (ok) AddImageToList(AHeaderPack, hClient, AStartTime, ADiffTime, AVideoIndex);
}

void TKoMultiDecode::AddImageToList(const TKoHeaderPack& AHeaderPack, Integer hClient, Int64 AStartTime,
                                    Int64 ADiffTime, Word AVideoIndex) {
  RaiseFPS();
  if (DataCount >= 100) {
    FWindowSkipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  TKoDecodeData& d = DecodeData[size_t(DataCount)];
  d.HeaderPack = AHeaderPack;
  d.hClient = hClient;
  d.StartTime = AStartTime;
  d.DiffTime = ADiffTime;
  d.VideoIndex = AVideoIndex;
  ++DataCount;
}

void TKoMultiDecode::CropHWL(TKoxBitmap* Target) {
  // The coder adds a column and a row to what it codes: the picture the
  // sender meant is the decoded one without them.
  TKoxBitmap* hwl = Wavelet->GetBitmapHWL();
  const Integer w = std::max(hwl->Width() - 1, 1), h = std::max(hwl->Height() - 1, 1);
  Target->SetSize(w, h);
  Target->CopyRect(TRectF(0, 0, Single(w), Single(h)), hwl, TRectF(0, 0, Single(w), Single(h)));
}

TKoxBitmap* TKoMultiDecode::DecodeArea(Byte Format) {
  switch (Format) {
    case 1:
      if (!Img->LoadFromStream(&ImgStream, Integer(ImgStream.Size()), nullptr)) return nullptr;
      return Img->GetBitmap();
    case 2:
      // A refused picture must not leave the previous one to be drawn.
      if (!Wavelet->ReadHWLFromStream(&ImgStream)) return nullptr;
      CropHWL(FAreaBitmap.get());
      return FAreaBitmap.get();
    case 3:
      // A BMP is read by the framework's codecs whatever the JPEG coder is.
      if (!FMLoadImgFromStream(&ImgStream, 0, Img->GetBitmap()) || Img->GetBitmap()->Width() < 1)
        return nullptr;
      return Img->GetBitmap();
    case 4:
      png->LoadFromStream(&ImgStream);
      if (png->Width() < 1) return nullptr;
      FAreaBitmap->AssignGraphic(png.get());
      return FAreaBitmap.get();
    default:
      return nullptr;
  }
}

int64_t TKoMultiDecode::DecodeIMG_CNG(TKoDataItem* item, TKoVideoDataItem* sub) {
  const int64_t size = sub->Data.Size();
  if (size < 12) return size;
  const auto* p = static_cast<const uint8_t*>(sub->Data.Memory());
  const bool consumers = HasFrameConsumers();
  const bool ignoreCorrupted = IgnoreCorruptedFrames.load();
  int64_t mark = 0, pos = 0;
  while (pos < size - 12) {
    if (std::memcmp(p + pos, "DMIB", 4) != 0) {
      mark = pos + 1;
      pos = mark;
      continue;
    }
    const int64_t blockStart = pos;
    const int64_t len = U32At(p + pos + 8);
    if (len < kKoDiffBlockMin) {
      // Shorter than a block without areas: not a block; pass its marker.
      mark = blockStart + 4;
      pos = mark;
      continue;
    }
    if (blockStart + len > size) {
      if (len <= kKoMaxPendingDiffBlock) return mark;  // the rest is still arriving
      // Too large to wait for: give it up and look for the next block now.
      mark = blockStart + 4;
      pos = mark;
      continue;
    }
    const int64_t blockEnd = blockStart + len;
    if (std::memcmp(p + blockEnd - 4, "DMIE", 4) != 0) {
      mark = std::min(blockStart + 4, size);
      pos = mark;
      continue;
    }
    pos = blockStart + 12;
    mark = std::max(mark, pos);
    const Word width = U16At(p + pos), height = U16At(p + pos + 2);
    const Int64 start = I64At(p + pos + 4), diff = I64At(p + pos + 12);
    const Byte frameNo = p[pos + 20];
    pos = blockStart + kKoDiffBlockHeader;
    if (width > kKoMaxCanvasSide || height > kKoMaxCanvasSide ||
        int64_t(width) * height > kKoMaxCanvasPixels) {
      // A canvas this large is refused; the block is dropped whole.
      mark = blockEnd;
      pos = mark;
      continue;
    }
    TKoxBitmap* canvas = sub->GetLastImg();
    if (canvas->Width() != width || canvas->Height() != height) canvas->SetSize(width, height);
    if (const TAlphaColor color = Color.load(); color != 0) {
      std::fill(canvas->Data.begin(), canvas->Data.end(), color);
      canvas->ModifiedData = true;
    }
    bool skipped = false;
    while (pos < blockEnd) {
      if (pos + 4 <= blockEnd && std::memcmp(p + pos, "DMIE", 4) == 0) {
        mark = std::max(mark, pos + 4);
        pos = mark;
        break;
      }
      if (pos + kKoDiffAreaHeader > blockEnd - 4) {
        // An area header that does not fit before the end tag: as a bad area.
        return std::max(mark, pos);
      }
      const Word x = U16At(p + pos), y = U16At(p + pos + 2), w = U16At(p + pos + 4), h = U16At(p + pos + 6);
      Byte format = p[pos + 8];
      const Word counter = U16At(p + pos + 9);
      const int64_t alen = U32At(p + pos + 11);
      const int64_t areaStart = pos + kKoDiffAreaHeader;
      if (alen <= 0 || areaStart + alen > blockEnd - 4) return std::max(mark, areaStart);
      const bool full = counter == 0 && w == width && h == height;
      if (full) sub->NumFrame = frameNo;
      const bool inSequence =
          ignoreCorrupted ||
          (!full && sub->NumFrame == frameNo &&
           (counter == sub->ChangedImg || uint32_t(counter) == uint32_t(sub->ChangedImg) + 1));
      bool first = false, applied = false;
      if (ignoreCorrupted || sub->IsFirstChangedImg || full) {
        ImgStream.SetSize(alen);
        std::memcpy(ImgStream.Memory(), p + areaStart, size_t(alen));
        ImgStream.SetPosition(0);
        try {
          if (FHost->HasDecodeVideo()) {
            FHost->DoDecodeVideo(&ImgStream, format);
            ImgStream.SetPosition(0);
          }
          if (TKoxBitmap* pic = DecodeArea(format)) {
            canvas->Lock();
            applied = true;
            first = true;
            if (counter == 0) {
              canvas->Draw(x, y, pic);
            } else if (inSequence) {
              MergeDiffArea(x, y, w, h, canvas, pic, canvas);
            } else {
              // A residual out of sequence: wait for the next full picture.
              sub->IsFirstChangedImg = false;
              skipped = true;
              applied = false;
              first = false;
            }
            canvas->Unlock();
          }
        } catch (...) {
          // A picture that fails to decode changes nothing.
        }
      }
      pos = std::min(areaStart + alen, size);
      if (applied) {
        sub->ChangedImg = counter;
        sub->IsFirstChangedImg = sub->IsFirstChangedImg || first;
        mark = pos;
      }
    }
    mark = pos;
    if (consumers && (!skipped || ignoreCorrupted)) {
      RaiseFPS();
      canvas->Update();
      FPaint->Draw(item->HeaderPack, canvas, KoxKeySocket(item->Key), start, diff, Word(sub->MediaIndex));
    }
  }
  return mark;
}

}  // namespace kelvora
