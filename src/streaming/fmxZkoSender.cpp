#include "streaming/fmxZkoSender.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/fmxZkoMultiThreads.h"
#include "fmx/Graphics.h"
#include "foundation/fmxZkoFormatInfo.h"
#include "foundation/fmxZkoMediaSource.h"

namespace kelvora {

namespace {

template <class T>
void Put(TStream* S, T Value) {
  S->WriteBuffer(&Value, sizeof Value);
}

void PutTag(TStream* S, std::string_view Tag) {
  S->WriteBuffer(Tag.data(), static_cast<int64_t>(Tag.size()));
}

template <class T>
T Get(const uint8_t* P) {
  T v;
  std::memcpy(&v, P, sizeof v);
  return v;
}

constexpr TAlphaColor kOpaqueBlack = 0xFF000000u;

// A read-only stream over bytes the caller keeps.
struct TSpanStream : TCustomMemoryStream {
  TSpanStream(const uint8_t* Data, size_t Size) {
    SetPointer(const_cast<uint8_t*>(Data), static_cast<int64_t>(Size));
  }
  int64_t Write(const void*, int64_t) override { return 0; }
};

void WriteBMP(TKoxBitmap* Bmp, TStream* S) { Bmp->SaveToStream(S); }

void WritePNG(TKoxBitmap* Bmp, TStream* S) {
  try {
    if (TBitmap* b = Bmp->GetBitmap()) b->SaveToStream(S, ".png");
  } catch (...) {
    // A coder that fails writes fewer bytes; the length follows what was written.
  }
}

void WriteJPEG(TKoImageWrapper* Wrapper, TKoxBitmap* Bmp, TStream* S, Integer Quality) {
  try {
    (void)Wrapper->SaveToStream(S, Bmp ? Bmp->GetBitmap() : nullptr, Quality);
  } catch (...) {
  }
}

void WriteHWL(TWavelet* Wavelet, TKoxBitmap* Bmp, TStream* S, Integer Quality) {
  try {
    Wavelet->SetSourceImage(Bmp->GetBitmap());
    Wavelet->SetDefault();
    Wavelet->SetCompressionQuality(Quality);
    (void)Wavelet->WriteHWLToStream(S);
  } catch (...) {
  }
}

Byte AreaFormatOf(TKoEncodingType E) {
  switch (E) {
    case koetJPEGChange:
      return 1;
    case koetHWLChange:
      return 2;
    case koetBMPChange:
      return 3;
    case koetPNGChange:
      return 4;
    default:
      return 0;  // mix: chosen per area
  }
}

}  // namespace

// ---- extra media sources ----

TKoMediaSourceItem::TKoMediaSourceItem(TCollection* ACollection) : TCollectionItem(ACollection) {
  FName = "MediaSource" + std::to_string(Index() + 1);
}

TKoMediaSourceItem::~TKoMediaSourceItem() {
  SetVideoSource(nullptr);
  SetAudioSource(nullptr);
}

TKoMediaSourceCollection* TKoMediaSourceItem::Owner() const {
  return dynamic_cast<TKoMediaSourceCollection*>(Collection());
}

void TKoMediaSourceItem::SetVideoSource(TKoVideoSource* Value) {
  if (Value == FVideoSource) return;
  TKoMediaSourceCollection* c = Owner();
  if (FVideoSource && c) {
    FVideoSource->UnRegisterCamSender(c->Sender());
    if (c->OwnerComponent()) FVideoSource->RemoveFreeNotification(c->OwnerComponent());
  }
  FVideoSource = Value;
  if (FVideoSource && c) {
    FVideoSource->RegisterCamSender(c->Sender());
    if (c->OwnerComponent()) FVideoSource->FreeNotification(c->OwnerComponent());
  }
}

void TKoMediaSourceItem::SetAudioSource(TKoAudioSource* Value) {
  if (Value == FAudioSource) return;
  TKoMediaSourceCollection* c = Owner();
  if (FAudioSource && c) {
    FAudioSource->UnRegisterCamSender(c->Sender());
    if (c->OwnerComponent()) FAudioSource->RemoveFreeNotification(c->OwnerComponent());
  }
  FAudioSource = Value;
  if (FAudioSource && c) {
    FAudioSource->RegisterCamSender(c->Sender());
    if (c->OwnerComponent()) FAudioSource->FreeNotification(c->OwnerComponent());
  }
}

void TKoMediaSourceItem::Assign(TPersistent* Source) {
  if (auto* src = dynamic_cast<TKoMediaSourceItem*>(Source)) {
    FName = src->FName;
    SetVideoSource(src->FVideoSource);
    SetAudioSource(src->FAudioSource);
    SourceGUID = src->SourceGUID;
    SourceVideoIndex = src->SourceVideoIndex;
    SourceAudioIndex = src->SourceAudioIndex;
    return;
  }
  TCollectionItem::Assign(Source);
}

TKoMediaSourceCollection::TKoMediaSourceCollection(TComponent* AOwner, IKoCamSender* ASender)
    : TOwnedCollection(AOwner, CollectionItemClass<TKoMediaSourceItem>()),
      FOwnerComponent(AOwner),
      FSender(ASender) {}

Integer TKoMediaSourceCollection::FindVideoIndex(const TKoVideoSource* AVideoSource) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->VideoSource() == AVideoSource) return i;
  return -1;
}

Integer TKoMediaSourceCollection::FindAudioIndex(const TKoAudioSource* AAudioSource) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->AudioSource() == AAudioSource) return i;
  return -1;
}

// ---- frame state ----

TKoImageInfo::TKoImageInfo(const TGUID& AGUID, Word AVideoIndex) : nGUID(AGUID), VideoIndex(AVideoIndex) {
  AData.SetSize(SizeBuf);
  AData.SetPosition(0);
}

TKoImageInfo::~TKoImageInfo() {
  while (CountLock.load() > 0) Unlock();
}

void TKoImageInfo::Lock() {
  CriticalSection.Acquire();
  ++CountLock;
}

void TKoImageInfo::Unlock() {
  if (CountLock.load() <= 0) return;
  --CountLock;
  CriticalSection.Release();
}

void TKoImageInfo::ResetCounter() {
  FullFrameCounter = 0;
  FrameDifferenceCounter = 0;
}

void TKoImageInfo::IncCounter(Integer FFI, Integer FDI) {
  if (FFI > 0) ++FullFrameCounter;
  if (FDI > 0) ++FrameDifferenceCounter;
}

bool TKoImageInfo::IsSendFullImage(Cardinal FFI, Cardinal FDI) {
  const bool requested = IsNeedSendFullFrame.exchange(false);
  return requested || OldBufferSingleFrame == 0 || (FFI > 0 && FullFrameCounter >= FFI) ||
         (FDI > 0 && FrameDifferenceCounter >= FDI) || Tick() - LastTime > KO_FULL_FRAME_PAUSE_MS;
}

TKoImageInfoList::~TKoImageInfoList() {
  std::lock_guard<std::mutex> g(FListLock);
  List.clear();
}

Integer TKoImageInfoList::Count() {
  std::lock_guard<std::mutex> g(FListLock);
  return static_cast<Integer>(List.size());
}

TKoImageInfo* TKoImageInfoList::GetItem(Integer Index) {
  std::lock_guard<std::mutex> g(FListLock);
  if (Index < 0 || Index >= static_cast<Integer>(List.size())) return nullptr;
  return List[static_cast<size_t>(Index)].get();
}

Integer TKoImageInfoList::IndexOf(const TGUID& AGUID, Word AVideoIndex) {
  std::lock_guard<std::mutex> g(FListLock);
  for (size_t i = 0; i < List.size(); ++i)
    if (CompareGUID(List[i]->nGUID, AGUID) && List[i]->VideoIndex == AVideoIndex)
      return static_cast<Integer>(i);
  return -1;
}

Integer TKoImageInfoList::IndexBy(const TGUID& AGUID, Integer AFromIndex) {
  std::lock_guard<std::mutex> g(FListLock);
  for (size_t i = static_cast<size_t>(std::max(AFromIndex, 0)); i < List.size(); ++i)
    if (CompareGUID(List[i]->nGUID, AGUID)) return static_cast<Integer>(i);
  return -1;
}

TKoImageInfo* TKoImageInfoList::Add(const TGUID& AGUID, Word AVideoIndex) {
  std::lock_guard<std::mutex> g(FListLock);
  for (auto& i : List)
    if (CompareGUID(i->nGUID, AGUID) && i->VideoIndex == AVideoIndex) return i.get();
  auto info = std::make_unique<TKoImageInfo>(AGUID, AVideoIndex);
  info->Tick = Tick;
  TKoMotionDetector& d = info->MotionDetector;
  d.SetMinChangeAreaSize(FSettings.MinChangeAreaSize);
  d.SetMaxChangeAreaCount(FSettings.MaxChangeAreaCount);
  d.SetChangedAreaProcessingMode(FSettings.ChangedAreaProcessingMode);
  d.SetPixelColorThreshold(FSettings.PixelColorThreshold);
  d.SetPixelColorThresholdR(FSettings.PixelColorThresholdR);
  d.SetPixelColorThresholdG(FSettings.PixelColorThresholdG);
  d.SetPixelColorThresholdB(FSettings.PixelColorThresholdB);
  d.SetTestMode(FSettings.TestMode);
  List.push_back(std::move(info));
  return List.back().get();
}

void TKoImageInfoList::DeleteByVideoIndex(const TGUID& AGUID, Word AVideoIndex) {
  std::lock_guard<std::mutex> g(FListLock);
  for (auto it = List.begin(); it != List.end(); ++it)
    if (CompareGUID((*it)->nGUID, AGUID) && (*it)->VideoIndex == AVideoIndex) {
      List.erase(it);
      return;
    }
}

void TKoImageInfoList::Delete(const TGUID& AGUID) {
  std::lock_guard<std::mutex> g(FListLock);
  for (size_t i = List.size(); i-- > 0;)
    if (CompareGUID(List[i]->nGUID, AGUID)) List.erase(List.begin() + static_cast<ptrdiff_t>(i));
}

std::vector<TKoImageInfo*> TKoImageInfoList::Snapshot() {
  std::lock_guard<std::mutex> g(FListLock);
  std::vector<TKoImageInfo*> out;
  for (auto& i : List) out.push_back(i.get());
  return out;
}

template <class F>
void TKoImageInfoList::ForEach(F&& Apply) {
  for (TKoImageInfo* i : Snapshot()) {
    i->Lock();
    Apply(*i);
    i->Unlock();
  }
}

TKoMotionDetectorSettings TKoImageInfoList::DetectorSettings() {
  std::lock_guard<std::mutex> g(FListLock);
  return FSettings;
}

#define KO_LIST_SETTER(Name, Field, Type)                                 \
  void TKoImageInfoList::Set##Name(Type Value) {                          \
    {                                                                     \
      std::lock_guard<std::mutex> g(FListLock);                           \
      FSettings.Field = Value;                                            \
    }                                                                     \
    ForEach([&](TKoImageInfo& i) { i.MotionDetector.Set##Name(Value); }); \
  }
KO_LIST_SETTER(MinChangeAreaSize, MinChangeAreaSize, Integer)
KO_LIST_SETTER(MaxChangeAreaCount, MaxChangeAreaCount, Integer)
KO_LIST_SETTER(ChangedAreaProcessingMode, ChangedAreaProcessingMode, TKoChangedAreaProcessingMode)
KO_LIST_SETTER(PixelColorThreshold, PixelColorThreshold, Integer)
KO_LIST_SETTER(PixelColorThresholdR, PixelColorThresholdR, Integer)
KO_LIST_SETTER(PixelColorThresholdG, PixelColorThresholdG, Integer)
KO_LIST_SETTER(PixelColorThresholdB, PixelColorThresholdB, Integer)
KO_LIST_SETTER(TestMode, TestMode, TKoBoundsTestMode)
#undef KO_LIST_SETTER

void TKoImageInfoList::FinalizeRegion() {
  ForEach([](TKoImageInfo& i) { i.MotionDetector.FinalizeRegion(); });
}

void TKoImageInfoList::SetNeedSendFullFrame() {
  for (TKoImageInfo* i : Snapshot()) i->IsNeedSendFullFrame = true;
}

void TKoImageInfoList::SetNeedSendFullFrameByGUID(const std::string& AGUID) {
  TGUID g;
  try {
    g = StringToGUIDA(AGUID);
  } catch (...) {
    return;
  }
  std::lock_guard<std::mutex> lock(FListLock);
  for (auto& i : List)
    if (CompareGUID(i->nGUID, g)) i->IsNeedSendFullFrame = true;
}

void TKoImageInfoList::SetNeedSendFullFrame(const TGUID& AGUID, Word AVideoIndex) {
  std::lock_guard<std::mutex> lock(FListLock);
  for (auto& i : List)
    if (CompareGUID(i->nGUID, AGUID) && i->VideoIndex == AVideoIndex) i->IsNeedSendFullFrame = true;
}

// ---- clock ----

Int64 TKoSenderClock::GetStartTickCount() {
  Int64 start = FStartTickCount.load();
  if (start == 0) {
    const Int64 now = Tick();
    if (FStartTickCount.compare_exchange_strong(start, now)) {
      FLastTickCountVideo = now;
      start = now;
    }
  }
  return start;
}

Int64 TKoSenderClock::GetTickCountSinceStart() {
  const Int64 start = GetStartTickCount();
  const Int64 now = Tick();
  if (now - start < 0) {
    FStartTickCount = now;
    FLastTickCountVideo = now;
    return 0;
  }
  return now - start;
}

Int64 TKoSenderClock::GetDiffTickCountVideo() {
  (void)GetStartTickCount();
  const Int64 now = Tick();
  const Int64 d = now - FLastTickCountVideo.exchange(now);
  return d > KO_VIDEO_GAP_CAP_MS ? 0 : d;
}

void TKoSenderClock::Reset() {
  FStartTickCount = 0;
  FLastTickCountVideo = 0;
}

// ---- encoder ----

TKoSenderEncoder::TKoSenderEncoder(IKoSendSink* Sink, TKoSenderClock* Clock, TObject* EventSender)
    : FSink(Sink), FClock(Clock), FEventSender(EventSender ? EventSender : this) {}

void TKoSenderEncoder::SetSettings(const TKoSenderEncodeSettings& Value) {
  std::lock_guard<std::mutex> g(FLock);
  FSettings = Value;
}

TKoSenderEncodeSettings TKoSenderEncoder::Settings() {
  std::lock_guard<std::mutex> g(FLock);
  return FSettings;
}

void TKoSenderEncoder::SetOnEncodeVideo(TKoEncodeVideoEvent Value) {
  std::lock_guard<std::mutex> g(FLock);
  FOnEncodeVideo = std::move(Value);
}

void TKoSenderEncoder::SetOnEncodeAudio(TKoEncodeAudioEvent Value) {
  std::lock_guard<std::mutex> g(FLock);
  FOnEncodeAudio = std::move(Value);
}

void TKoSenderEncoder::DoCallEncodeVideo(TMemoryStream* Source, TMemoryStream* Block, Word AVideoIndex,
                                         Byte ImageType) {
  TKoEncodeVideoEvent event;
  {
    std::lock_guard<std::mutex> g(FLock);
    event = FOnEncodeVideo;
  }
  Integer size = static_cast<Integer>(std::min<Int64>(Source->Size(), INT32_MAX));
  if (event) event(FEventSender, Source, size, AVideoIndex, ImageType);
  size = static_cast<Integer>(std::min<Int64>(size, Source->Size()));
  if (size >= 1) Block->WriteBuffer(Source->Memory(), size);
}

bool TKoSenderEncoder::BuildFrameBlock(std::string_view BeginTag, std::string_view EndTag, Byte ImageType,
                                       TKoEncodingType Info, Word AVideoIndex,
                                       const std::function<void(TMemoryStream*)>& Writer) {
  const Int64 t1 = FClock->GetTickCountSinceStart();
  const Int64 t2 = FClock->GetDiffTickCountVideo();
  TMemoryStream block;
  PutTag(&block, BeginTag);
  Put<uint32_t>(&block, 0);
  Put<Int64>(&block, t1);
  Put<Int64>(&block, t2);
  bool hooked;
  {
    std::lock_guard<std::mutex> g(FLock);
    hooked = static_cast<bool>(FOnEncodeVideo);
  }
  if (hooked) {
    TMemoryStream tmp;
    Writer(&tmp);
    DoCallEncodeVideo(&tmp, &block, AVideoIndex, ImageType);
  } else {
    Writer(&block);
  }
  const uint32_t n = static_cast<uint32_t>(block.Size() - 23);
  block.SetPosition(block.Size());
  Put<uint32_t>(&block, n);
  PutTag(&block, EndTag);
  block.SetPosition(3);
  Put<uint32_t>(&block, n);
  block.SetPosition(0);
  TKoVideoInfo vi;
  vi.Encoding = Info;
  return FSink && FSink->SendVideoStream(AVideoIndex, vi, &block, t1);
}

bool TKoSenderEncoder::SendVideoJPEG(TKoImageWrapper* img, Word AVideoIndex) {
  if (!img) return false;
  const Integer q = Settings().CompressionQuality;
  return BuildFrameBlock(SOI_JPEG, EOI_JPEG, 1, koetJPEG, AVideoIndex,
                         [&](TMemoryStream* s) { WriteJPEG(img, nullptr, s, q); });
}

bool TKoSenderEncoder::SendVideoPNG(TKoxBitmap* ABitmap, Word AVideoIndex) {
  if (!ABitmap) return false;
  return BuildFrameBlock(SOI_PNG, EOI_PNG, 4, koetPNG, AVideoIndex,
                         [&](TMemoryStream* s) { WritePNG(ABitmap, s); });
}

bool TKoSenderEncoder::SendVideoBMP(TKoxBitmap* ABitmap, Word AVideoIndex) {
  if (!ABitmap) return false;
  return BuildFrameBlock(SOI_BMP, EOI_BMP, 3, koetBMP, AVideoIndex,
                         [&](TMemoryStream* s) { WriteBMP(ABitmap, s); });
}

bool TKoSenderEncoder::SendVideoHWL(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, Word AVideoIndex) {
  if (!ABitmap || !AInfo) return false;
  const Integer q = Settings().CompressionQuality;
  return BuildFrameBlock(SOI_HWL, EOI_HWL, 2, koetHWL, AVideoIndex,
                         [&](TMemoryStream* s) { WriteHWL(&AInfo->Wavelet, ABitmap, s, q); });
}

Byte TKoSenderEncoder::BestSize(TKoxBitmap* ABitmap, TKoImageInfo* AInfo) {
  Byte choice = 3;
  Int64 best = static_cast<Int64>(ABitmap->BytesPerLine()) * ABitmap->Height();
  TMemoryStream scratch;
  WriteJPEG(&AInfo->Jpg, ABitmap, &scratch, Settings().CompressionQuality);
  if (scratch.Size() > 0 && scratch.Size() < best) {
    choice = 1;
    best = scratch.Size();
  }
  scratch.Clear();
  AInfo->png.AssignKoxBitmap(ABitmap);
  WritePNG(&AInfo->png, &scratch);
  if (scratch.Size() > 0 && scratch.Size() < best) choice = 4;
  return choice;
}

bool TKoSenderEncoder::SendVideoMixFormat(TKoImageWrapper* img, TKoImageInfo* AInfo, Word AVideoIndex) {
  if (!img || !AInfo) return false;
  TKoxBitmap* bmp = img->GetBitmap();
  switch (BestSize(bmp, AInfo)) {
    case 1:
      return SendVideoJPEG(img, AVideoIndex);
    case 2:
      return SendVideoHWL(bmp, AInfo, AVideoIndex);
    case 4:
      return SendVideoPNG(bmp, AVideoIndex);
    default:
      return SendVideoBMP(bmp, AVideoIndex);
  }
}

void TKoSenderEncoder::ConvertBMP(TKoxBitmap* ABitmap, const TGUID& AGUID, Word AVideoIndex) {
  const TKoSenderEncodeSettings s = Settings();
  if (!ABitmap || s.VideoResolution == koDefault || !s.HasVideoSource) return;
  const Integer w = ABitmap->Width(), h = ABitmap->Height();
  // An empty frame has no shape to keep.
  if (w <= 0 || h <= 0) return;
  const TKoVideoResolution r = TKoVideoSource::GetOptimalVideoResolution(Single(w), Single(h));
  if (r < s.VideoResolution) return;
  Integer bw = 0, bh = 0;
  GetSizeFromResolution(s.VideoResolution, bw, bh);
  if (bw <= 0 || bh <= 0) return;
  Integer nw, nh;
  if (double(h) / bh >= double(w) / bw) {
    nw = static_cast<Integer>(Int64(bh) * w / h);
    nh = bh;
  } else {
    nw = bw;
    nh = static_cast<Integer>(Int64(bw) * h / w);
  }
  TKoImageInfo* info = ImageInfoList.GetImageInfo(AGUID, AVideoIndex);
  info->Lock();
  info->GetBtWidth = nw;
  info->GetBtHeight = nh;
  if (nw != w || nh != h) {
    info->GetBt.SetSize(nw, nh);
    info->GetBt.StretchDraw(info->GetBt.ClientRect(), ABitmap);
    ABitmap->SetSize(nw, nh);
    ABitmap->AssignKoxBitmap(&info->GetBt);
  }
  info->Unlock();
}

// ---- difference frames ----

void TKoSenderEncoder::Blur(TKoxBitmap* ABitmap) {
  if (!ABitmap) return;
  const Integer W = ABitmap->Width(), H = ABitmap->Height();
  if (W < 2 || H < 2) return;
  auto px = [&](Integer x, Integer y) -> uint8_t* {
    x = std::clamp(x, 0, W - 1);
    return reinterpret_cast<uint8_t*>(ABitmap->ScanLine(y) + x);
  };
  for (Integer y = 0; y <= H - 2; ++y) {
    const Integer up = y == 0 ? 0 : y - 1;
    const Integer down = std::min(y + 1, H - 2);
    for (Integer x = 0; x <= W - 2; ++x) {
      for (int c = 0; c < 3; ++c) {
        Integer sum = 0;
        for (Integer yy : {up, y, down})
          for (Integer dx = -1; dx <= 1; ++dx) sum += px(x + dx, yy)[c];
        px(x, y)[c] = static_cast<uint8_t>(sum / 9);
      }
    }
  }
  ABitmap->ModifiedData = true;
}

void TKoSenderEncoder::DoAddImageToBuffer(TKoxBitmap* Bmp, TKoImageInfo* AInfo, TMemoryStream* AStream,
                                          Word AVideoIndex, Byte Format, const TKoSenderEncodeSettings& S) {
  const Int64 p = AStream->Position();
  auto write = [&](TMemoryStream* out) {
    switch (Format) {
      case 1:
        WriteJPEG(&AInfo->Jpg, Bmp, out, S.CompressionQuality);
        break;
      case 2:
        WriteHWL(&AInfo->Wavelet, Bmp, out, S.CompressionQuality);
        break;
      case 3:
        WriteBMP(Bmp, out);
        break;
      case 4:
        WritePNG(Bmp, out);
        break;
      default:
        break;
    }
  };
  bool hooked;
  {
    std::lock_guard<std::mutex> g(FLock);
    hooked = static_cast<bool>(FOnEncodeVideo);
  }
  if (hooked) {
    TMemoryStream tmp;
    write(&tmp);
    DoCallEncodeVideo(&tmp, AStream, AVideoIndex, Format);
  } else {
    write(AStream);
  }
  const Int64 end = AStream->Position();
  AStream->SetPosition(p - 4);
  Put<uint32_t>(AStream, static_cast<uint32_t>(end - p));
  AStream->SetPosition(end);
}

void TKoSenderEncoder::AddToBuffer(TKoImageInfo* AInfo, Integer x, Integer y, Integer w, Integer h, Word Mode,
                                   TKoxBitmap* New, TKoxBitmap* Ref, TMemoryStream* AStream, Word AVideoIndex,
                                   const TKoSenderEncodeSettings& S) {
  // Areas are cut to the frame; what is left must still be 2 x 2.
  x = std::max(x, 0);
  y = std::max(y, 0);
  w = std::min(w, New->Width() - x);
  h = std::min(h, New->Height() - y);
  if (w < 2 || h < 2) return;
  TKoxBitmap area(w, h);
  for (Integer j = 0; j < h; ++j) {
    const auto* n = reinterpret_cast<const uint8_t*>(New->ScanLine(y + j) + x);
    const auto* r = reinterpret_cast<const uint8_t*>(Ref->ScanLine(y + j) + x);
    auto* a = reinterpret_cast<uint8_t*>(area.ScanLine(j));
    for (Integer i = 0; i < w; ++i, n += 4, r += 4, a += 4) {
      if (Mode != 0) {
        a[0] = KoResidual(n[0], r[0]);
        a[1] = KoResidual(n[1], r[1]);
        a[2] = KoResidual(n[2], r[2]);
        a[3] = 255;
      } else {
        std::memcpy(a, n, 4);
      }
    }
  }
  area.ModifiedData = true;
  Byte format = AreaFormatOf(S.Encoding);
  if (format == 0) format = BestSize(&area, AInfo);
  Put<Word>(AStream, static_cast<Word>(x));
  Put<Word>(AStream, static_cast<Word>(y));
  Put<Word>(AStream, static_cast<Word>(w));
  Put<Word>(AStream, static_cast<Word>(h));
  Put<Byte>(AStream, format);
  Put<Word>(AStream, Mode);
  Put<uint32_t>(AStream, 0);
  DoAddImageToBuffer(&area, AInfo, AStream, AVideoIndex, format, S);
}

void TKoSenderEncoder::AddToBufferSingle(TKoImageInfo* AInfo, TKoxBitmap* ABitmap, TMemoryStream* AStream,
                                         Word AVideoIndex, const TKoSenderEncodeSettings& S) {
  if (!ABitmap || ABitmap->Width() < 2 || ABitmap->Height() < 2) return;
  AddToBuffer(AInfo, 0, 0, ABitmap->Width(), ABitmap->Height(), 0, ABitmap, ABitmap, AStream, AVideoIndex, S);
}

bool TKoSenderEncoder::SendDiffStream(TMemoryStream* AStream, Word AVideoIndex,
                                      const TKoSenderEncodeSettings& S, Int64 T1) {
  AStream->SetSize(AStream->Position());
  auto* mem = static_cast<uint8_t*>(AStream->Memory());
  std::memset(mem + 4, 0, 8);
  const uint32_t crc = Crc32(mem, static_cast<Cardinal>(AStream->Size()));
  const uint32_t size = static_cast<uint32_t>(AStream->Size());
  std::memcpy(mem + 4, &crc, 4);
  std::memcpy(mem + 8, &size, 4);
  AStream->SetPosition(0);
  TKoVideoInfo vi;
  vi.Encoding = S.Encoding;
  return FSink && FSink->SendVideoStream(AVideoIndex, vi, AStream, T1);
}

bool TKoSenderEncoder::SendImageEx(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, const TGUID& AGUID,
                                   Word AVideoIndex) {
  if (!ABitmap) return false;
  TKoImageInfo* info = AInfo ? AInfo : ImageInfoList.GetImageInfo(AGUID, AVideoIndex);
  const TKoSenderEncodeSettings s = Settings();
  info->Lock();
  bool r = false;
  try {
    info->AData.SetPosition(0);
    if (info->OldSendBt.Width() != ABitmap->Width() || info->OldSendBt.Height() != ABitmap->Height()) {
      for (TKoxBitmap* b : {&info->OldSendBt, &info->RealSendBt}) {
        b->SetSize(ABitmap->Width(), ABitmap->Height());
        b->FillRect(b->ClientRect(), kOpaqueBlack);
      }
    }
    r = BreakImage(ABitmap, info, AVideoIndex, s);
  } catch (...) {
    r = false;
  }
  info->Unlock();
  return r;
}

bool TKoSenderEncoder::BreakImage(TKoxBitmap* New, TKoImageInfo* AInfo, Word AVideoIndex,
                                  const TKoSenderEncodeSettings& S) {
  if (New->Width() <= 0 || New->Height() <= 0 || New->Width() != AInfo->OldSendBt.Width() ||
      New->Height() != AInfo->OldSendBt.Height())
    return false;
  const Word W = static_cast<Word>(New->Width()), H = static_cast<Word>(New->Height());
  const Int64 t1 = FClock->GetTickCountSinceStart();
  const Int64 t2 = FClock->GetDiffTickCountVideo();
  const Byte n = static_cast<Byte>(AInfo->NumFrame & 0xFF);
  std::unique_ptr<TKoxBitmap> mask;
  if (New->Width() != AInfo->OldWidth || New->Height() != AInfo->OldHeight) AInfo->IsNeedSendFullFrame = true;
  AInfo->OldWidth = New->Width();
  AInfo->OldHeight = New->Height();
  if (S.FilterBlur) Blur(New);

  const bool full =
      S.TestMode == kostmNone && AInfo->IsSendFullImage(S.FullFrameInterval, S.FrameDifferenceInterval);
  Integer areas = 0;
  TMemoryStream& d = AInfo->AData;
  if (full) {
    AInfo->ResetCounter();
  } else {
    d.SetPosition(0);
    PutTag(&d, Zko_BEGINIMG);
    Put<uint32_t>(&d, 0);
    Put<uint32_t>(&d, 0);
    Put<Word>(&d, W);
    Put<Word>(&d, H);
    Put<Int64>(&d, t1);
    Put<Int64>(&d, t2);
    Put<Byte>(&d, n);
    const Integer count = AInfo->MotionDetector.DetectChanges(New, &AInfo->OldSendBt, mask);
    if (S.TestMode != kostmNone) {
      if (mask) AddToBufferSingle(AInfo, mask.get(), &d, AVideoIndex, S);
      AInfo->OldSendBt.AssignKoxBitmap(New);
      areas = 1;
    } else {
      for (Integer i = 0; i < count; ++i) {
        if (!AInfo->MotionDetector.IsRectValid(i)) continue;
        const TRectF rc = AInfo->MotionDetector.GetRect(i);
        const Integer x = static_cast<Integer>(std::nearbyint(rc.Left));
        const Integer y = static_cast<Integer>(std::nearbyint(rc.Top));
        const Integer w = static_cast<Integer>(std::nearbyint(rc.Right - rc.Left));
        const Integer h = static_cast<Integer>(std::nearbyint(rc.Bottom - rc.Top));
        AddToBuffer(AInfo, x, y, w, h, AInfo->FrameDifferenceCounter, New, &AInfo->RealSendBt, &d,
                    AVideoIndex, S);
        const TRectF r(Single(x), Single(y), Single(x + w), Single(y + h));
        AInfo->OldSendBt.CopyRect(r, New, r);
        ++areas;
      }
    }
    PutTag(&d, Zko_ENDIMG);
  }

  const Byte m = static_cast<Byte>((n + 1) % KO_FRAME_NUMBER_PERIOD);
  const bool cheaper = full || (areas >= 1 && AInfo->OldBufferSingleFrame < d.Position());
  if (!mask && cheaper) {
    if (!AInfo->SingleImageStream) AInfo->SingleImageStream = std::make_unique<TMemoryStream>();
    TMemoryStream& f = *AInfo->SingleImageStream;
    f.SetPosition(0);
    PutTag(&f, Zko_BEGINIMG);
    Put<uint32_t>(&f, 0);
    Put<uint32_t>(&f, 0);
    Put<Word>(&f, W);
    Put<Word>(&f, H);
    Put<Int64>(&f, t1);
    Put<Int64>(&f, t2);
    Put<Byte>(&f, m);
    AddToBufferSingle(AInfo, New, &f, AVideoIndex, S);
    PutTag(&f, Zko_ENDIMG);
    AInfo->OldBufferSingleFrame = static_cast<Integer>(f.Position());
    if (SendDiffStream(&f, AVideoIndex, S, t1)) {
      AInfo->RealSendBt.AssignKoxBitmap(New);
      AInfo->OldSendBt.AssignKoxBitmap(New);
      AInfo->NumFrame = m;
      AInfo->ResetCounter();
      AInfo->IncCounter(static_cast<Integer>(S.FullFrameInterval),
                        static_cast<Integer>(S.FrameDifferenceInterval));
    } else {
      // Receivers never got this picture: ask again with the next frame.
      AInfo->IsNeedSendFullFrame = true;
    }
  } else if (d.Position() > 15 && areas > 0) {
    const bool taken = SendDiffStream(&d, AVideoIndex, S, t1);
    // The reference follows what the areas make of it, sent or not; a frame
    // that did not go breaks the receivers' chain, so a full picture follows.
    KoDecodeDiffAreas(static_cast<const uint8_t*>(d.Memory()), static_cast<size_t>(d.Size()),
                      &AInfo->RealSendBt, &AInfo->Jpg, &AInfo->Wavelet);
    AInfo->IncCounter(static_cast<Integer>(S.FullFrameInterval),
                      static_cast<Integer>(S.FrameDifferenceInterval));
    if (!taken) AInfo->IsNeedSendFullFrame = true;
  }
  AInfo->LastTime = AInfo->Tick();
  return true;
}

Integer KoDecodeDiffAreas(const uint8_t* Block, size_t Size, TKoxBitmap* Ref, TKoImageWrapper* Jpg,
                          TWavelet* Wavelet) {
  if (!Block || !Ref) return 0;
  Integer applied = 0;
  size_t pos = KO_DIFF_HEADER_SIZE;
  while (pos + 4 <= Size) {
    if (std::memcmp(Block + pos, Zko_ENDIMG.data(), 4) == 0) break;
    if (pos + KO_DIFF_AREA_HEADER_SIZE > Size) break;
    const Integer x = Get<Word>(Block + pos), y = Get<Word>(Block + pos + 2);
    const Integer w = Get<Word>(Block + pos + 4), h = Get<Word>(Block + pos + 6);
    const Byte format = Block[pos + 8];
    const Word mode = Get<Word>(Block + pos + 9);
    const uint32_t len = Get<uint32_t>(Block + pos + 11);
    const size_t start = pos + KO_DIFF_AREA_HEADER_SIZE;
    if (len == 0 || len > Size - start) break;
    TKoxBitmap decoded;
    TKoxBitmap* img = nullptr;
    try {
      TSpanStream s(Block + start, len);
      switch (format) {
        case 1:
          if (Jpg && Jpg->LoadFromStream(&s, static_cast<Integer>(len), &decoded)) img = &decoded;
          break;
        case 2:
          if (Wavelet && Wavelet->ReadHWLFromStream(&s)) img = Wavelet->GetBitmapHWL();
          break;
        case 3:
          // The bitmap reader reads exactly the area's bytes.
          decoded.LoadFromStream(&s);
          img = &decoded;
          break;
        case 4:
          if (FMLoadImgFromStream(&s, static_cast<Integer>(len), &decoded)) img = &decoded;
          break;
        default:
          break;
      }
    } catch (...) {
      img = nullptr;
    }
    if (img && !img->IsEmpty()) {
      if (mode == 0) {
        Ref->Draw(x, y, img);
      } else {
        // The receivers' merge, so both sides compute the same picture.
        MergeDiffArea(static_cast<Word>(x), static_cast<Word>(y), static_cast<Word>(w), static_cast<Word>(h),
                      Ref, img, Ref);
      }
      ++applied;
    }
    pos = start + len;
  }
  return applied;
}

// ---- audio ----

bool TKoSenderEncoder::SendAudioTrack(Word AAudioIndex, Int64 AStartTime, const TKoAudioInfo& AAudioInfo,
                                      TMemoryStream* AStream) {
  TKoEncodeAudioEvent event;
  bool send;
  {
    std::lock_guard<std::mutex> g(FLock);
    event = FOnEncodeAudio;
    send = FSettings.SendAudio;
  }
  if (!send || !AStream) return false;
  TKoAudioInfo info = AAudioInfo;
  Integer size = static_cast<Integer>(std::min<Int64>(AStream->Size(), INT32_MAX));
  Cardinal duration =
      GetTrackMSec(static_cast<Cardinal>(size), info.SamplesPerSec, info.BitsPerSample, info.Channels);
  Int64 start = AStartTime;
  if (event)
    event(FEventSender, AStream, size, AAudioIndex, start, duration, info.SamplesPerSec, info.BitsPerSample,
          info.Channels);
  // The block carries what its size fields say: ADataSize bytes, cut to the stream.
  size = static_cast<Integer>(std::clamp<Int64>(size, 0, AStream->Size()));
  TMemoryStream block;
  PutTag(&block, SOI_AUDIO);
  Put<uint32_t>(&block, static_cast<uint32_t>(size));
  Put<Int64>(&block, start);
  Put<uint32_t>(&block, duration);
  if (size > 0) block.WriteBuffer(AStream->Memory(), size);
  Put<uint32_t>(&block, static_cast<uint32_t>(size));
  PutTag(&block, EOI_AUDIO);
  block.SetPosition(0);
  return FSink && FSink->SendAudioStream(AAudioIndex, info, &block, start);
}

}  // namespace kelvora
