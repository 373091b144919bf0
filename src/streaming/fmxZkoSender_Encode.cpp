// The sender's encoders: extra sources, frame states, full-frame and audio
// blocks, difference frames. See the header for threads, locks and layouts.
#include "streaming/fmxZkoSender_Encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/fmxZkoMultiThreads.h"
#include "fmx/Graphics.h"
#include "foundation/fmxZkoType_Packets.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZkoWavelet.h"

namespace kelvora {

namespace {

// Integers go out low byte first, one byte at a time, so the stream layout doesn't depend on the
// host's byte order: 0x1234 is written as 34 12. U16At and U32At read the same order back.
void PutU16(TStream* S, Word V) {
  const uint8_t b[2] = {uint8_t(V), uint8_t(V >> 8)};
  S->WriteBuffer(b, 2);
}
void PutU32(TStream* S, uint32_t V) {
  const uint8_t b[4] = {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
  S->WriteBuffer(b, 4);
}
void PutI64(TStream* S, Int64 V) {
  uint8_t b[8];
  for (int k = 0; k < 8; ++k) b[k] = uint8_t(uint64_t(V) >> (8 * k));
  S->WriteBuffer(b, 8);
}
// Writes the characters without the terminating zero, so "JGB" takes 3 bytes and "DMIB" takes 4.
// The fixed offsets used further down rely on this.
void PutTag(TStream* S, const char* Tag) { S->WriteBuffer(Tag, int64_t(std::strlen(Tag))); }
// Overwrites four bytes that are already in the stream, going through its memory so that the
// stream position stays put. There is no bounds check: the caller must have written a placeholder
// at At first.
void PatchU32(TMemoryStream* S, int64_t At, uint32_t V) {
  auto* p = static_cast<uint8_t*>(S->Memory()) + At;
  for (int k = 0; k < 4; ++k) p[k] = uint8_t(V >> (8 * k));
}
uint16_t U16At(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t U32At(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A platform bitmap of ABitmap's pixels, refreshed from its buffer.
TBitmap* PlatformBitmap(TKoxBitmap* ABitmap) {
  // Marks the pixel buffer as newer than the platform bitmap, so that GetBitmap doesn't hand back
  // a picture from before the last direct pixel write.
  ABitmap->ModifiedData = true;
  return ABitmap->GetBitmap();
}

// Rounds half to even, as the rectangle coordinates are rounded.
Integer RoundEven(Single V) { return Integer(std::nearbyint(double(V))); }

}  // namespace

// ---- extra media sources ----

TKoMediaSourceItem::TKoMediaSourceItem(TCollection* ACollection)
    : TCollectionItem(ACollection), FOwner(static_cast<TKoMediaSourceCollection*>(ACollection)) {
  // The cast to FOwner expects a TKoMediaSourceCollection or null. Without a collection the name
  // falls back to MediaSource1, and the setters below then keep plain pointers with no
  // registration.
  FName = "MediaSource" + std::to_string(ACollection ? ACollection->Count() : 1);
}

// Going through the setters with null unregisters the sender from both sources and drops the free
// notifications, so neither source keeps a link to an item that is gone.
TKoMediaSourceItem::~TKoMediaSourceItem() {
  SetVideoSource(nullptr);
  SetAudioSource(nullptr);
}

// The sources are assigned through the setters, not copied as fields, so this item's own sender is
// registered with them. Any other kind of source object is left to the base class.
void TKoMediaSourceItem::Assign(TPersistent* Source) {
  if (auto* item = dynamic_cast<TKoMediaSourceItem*>(Source)) {
    FName = item->FName;
    SetVideoSource(item->FVideoSource);
    SetAudioSource(item->FAudioSource);
    FSourceGUID = item->FSourceGUID;
    FSourceVideoIndex = item->FSourceVideoIndex;
    FSourceAudioIndex = item->FSourceAudioIndex;
    return;
  }
  TCollectionItem::Assign(Source);
}

// Leaves the old source before joining the new one; setting the same source again does nothing.
// Registration and free notification both need a sender, so without one only the pointer changes.
void TKoMediaSourceItem::SetVideoSource(TKoVideoSource* Value) {
  if (Value == FVideoSource) return;
  TComponent* owner = FOwner ? FOwner->Owner() : nullptr;
  IKoCamSender* sender = FOwner ? FOwner->Sender() : nullptr;
  if (FVideoSource && sender) {
    FVideoSource->UnRegisterCamSender(sender);
    if (owner) FVideoSource->RemoveFreeNotification(owner);
  }
  FVideoSource = Value;
  if (FVideoSource && sender) {
    FVideoSource->RegisterCamSender(sender);
    if (owner) FVideoSource->FreeNotification(owner);
  }
}

void TKoMediaSourceItem::SetAudioSource(TKoAudioSource* Value) {
  if (Value == FAudioSource) return;
  TComponent* owner = FOwner ? FOwner->Owner() : nullptr;
  IKoCamSender* sender = FOwner ? FOwner->Sender() : nullptr;
  if (FAudioSource && sender) {
    FAudioSource->UnRegisterCamSender(sender);
    if (owner) FAudioSource->RemoveFreeNotification(owner);
  }
  FAudioSource = Value;
  if (FAudioSource && sender) {
    FAudioSource->RegisterCamSender(sender);
    if (owner) FAudioSource->FreeNotification(owner);
  }
}

// An empty FSourceGUID accepts every GUID, but the index must match in either case. The index is
// compared as Integer, so a negative FSourceVideoIndex matches no stream. The GUID is compared as
// text, so FSourceGUID must be spelled the way GUIDToStringA spells it.
bool TKoMediaSourceItem::AcceptsVideo(const TGUID& AGUID, Word AVideoIndex) const {
  return (FSourceGUID.empty() || GUIDToStringA(AGUID) == FSourceGUID) &&
         Integer(AVideoIndex) == FSourceVideoIndex;
}

bool TKoMediaSourceItem::AcceptsAudio(const TGUID& AGUID, Word AAudioIndex) const {
  return (FSourceGUID.empty() || GUIDToStringA(AGUID) == FSourceGUID) &&
         Integer(AAudioIndex) == FSourceAudioIndex;
}

// The main source has index 0 and the extra sources follow from 1, so extra item 2 gets index 3. A
// source that isn't in the collection gives -1 + 1 = 0, the same index as the main one.
Word KoxFindVideoIndex(TKoVideoSource* AMain, const TKoMediaSourceCollection* AExtra,
                       TKoVideoSource* ASource) {
  if (ASource == AMain || !AExtra) return 0;
  return Word(AExtra->FindVideoIndex(ASource) + 1);
}

Word KoxFindAudioIndex(TKoAudioSource* AMain, const TKoMediaSourceCollection* AExtra,
                       TKoAudioSource* ASource) {
  if (ASource == AMain || !AExtra) return 0;
  return Word(AExtra->FindAudioIndex(ASource) + 1);
}

TKoMediaSourceCollection::TKoMediaSourceCollection(TComponent* AOwner, IKoCamSender* ASender)
    : TOwnedCollection(AOwner, CollectionItemClass<TKoMediaSourceItem>()),
      FOwnerComponent(AOwner),
      FSender(ASender) {}

// The items are freed here, while this class's members still exist: their destructors ask the
// collection for Owner() and Sender() in order to unregister. Left to the base destructor, that
// would come too late.
TKoMediaSourceCollection::~TKoMediaSourceCollection() { Clear(); }

Integer TKoMediaSourceCollection::FindVideoIndex(TKoVideoSource* AVideoSource) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->VideoSource() == AVideoSource) return i;
  return -1;
}

Integer TKoMediaSourceCollection::FindAudioIndex(TKoAudioSource* AAudioSource) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->AudioSource() == AAudioSource) return i;
  return -1;
}

// ---- frame states ----

TKoImageInfo::TKoImageInfo(const TGUID& AGUID, Word AVideoIndex, TKoxTickSource AClock)
    : nGUID(AGUID),
      VideoIndex(AVideoIndex),
      MotionDetector(std::make_unique<TKoMotionDetector>()),
      Jpg(std::make_unique<TKoImageWrapper>()),
      png(std::make_unique<TBitmap>()),
      Wavelet(std::make_unique<TWavelet>()),
      FClock(AClock) {
  // The buffer gets its size up front and is reused for each difference frame. Its Size therefore
  // says nothing about the content; writers go by Position, and SendDiffStream cuts the stream
  // there.
  AData.SetSize(SizeBuf);
}

TKoImageInfo::~TKoImageInfo() = default;

// CountLock is raised after the lock is taken and lowered before it is released, so both changes
// happen under the lock and the value is the number of holds currently in force, nested ones
// included.
void TKoImageInfo::Lock() KOX_NO_THREAD_SAFETY_ANALYSIS {
  CriticalSection.Acquire();
  CountLock.fetch_add(1);
}

void TKoImageInfo::Unlock() KOX_NO_THREAD_SAFETY_ANALYSIS {
  CountLock.fetch_sub(1);
  CriticalSection.Release();
}

void TKoImageInfo::ResetCounter() {
  FullFrameCounter = 0;
  FrameDifferenceCounter = 0;
}

// An interval of 0 or less keeps its counter at 0. For FrameDifferenceCounter this matters twice,
// because BreakImage also passes that counter as the area mode: at 0, areas carry plain pixels,
// not residuals.
void TKoImageInfo::IncCounter(Integer FFI, Integer FDI) {
  if (FFI > 0) ++FullFrameCounter;
  if (FDI > 0) ++FrameDifferenceCounter;
}

Int64 TKoImageInfo::Now() const { return FClock ? FClock() : KoxGetTickCount(); }

// Decides whether the next picture must be complete. The request flag is cleared by reading it, so
// one request yields one full frame. OldBufferSingleFrame is 0 until a first full frame has been
// built, which forces that one. With FFI = 10 the counter is 1 after a full frame and 10 after
// nine differences, so the next frame is full. A pause of more than 5000 ticks since LastTime also
// forces one.
bool TKoImageInfo::IsSendFullImage(Cardinal FFI, Cardinal FDI) {
  const bool requested = IsNeedSendFullFrame.exchange(false);
  if (requested || OldBufferSingleFrame == 0) return true;
  if (FFI > 0 && FullFrameCounter >= FFI) return true;
  if (FDI > 0 && FrameDifferenceCounter >= FDI) return true;
  return Now() - LastTime > 5000;
}

TKoImageInfoList::TKoImageInfoList(TKoxTickSource AClock) : FClock(AClock) {}

TKoImageInfoList::~TKoImageInfoList() = default;

Integer TKoImageInfoList::Count() {
  TKoxMutexLock lock(FListLock);
  return Integer(List.size());
}

// The list keeps ownership; the pointer is borrowed and lasts until Delete or DeleteByVideoIndex
// removes the entry. Adding entries doesn't move existing states, since the vector holds pointers
// to them. An index out of range, such as -1 from IndexOf, gives null.
TKoImageInfo* TKoImageInfoList::GetItem(Integer Index) {
  TKoxMutexLock lock(FListLock);
  if (Index < 0 || size_t(Index) >= List.size()) return nullptr;
  return List[size_t(Index)].get();
}

Integer TKoImageInfoList::IndexOf(const TGUID& AGUID, Word AVideoIndex) {
  TKoxMutexLock lock(FListLock);
  for (size_t i = 0; i < List.size(); ++i)
    if (CompareGUID(List[i]->nGUID, AGUID) && List[i]->VideoIndex == AVideoIndex) return Integer(i);
  return -1;
}

// Finds the next state of a GUID whatever its video index. Passing the last result plus 1 walks
// through all of them; a negative start counts as 0.
Integer TKoImageInfoList::IndexBy(const TGUID& AGUID, Integer AFromIndex) {
  TKoxMutexLock lock(FListLock);
  for (size_t i = size_t(std::max(AFromIndex, 0)); i < List.size(); ++i)
    if (CompareGUID(List[i]->nGUID, AGUID)) return Integer(i);
  return -1;
}

// Searching and inserting under one hold of the list lock keeps each GUID and index pair unique,
// even when two threads ask at once. A new state receives the current settings before it becomes
// visible in the list.
TKoImageInfo* TKoImageInfoList::Add(const TGUID& AGUID, Word AVideoIndex) {
  TKoxMutexLock lock(FListLock);
  for (auto& info : List)
    if (CompareGUID(info->nGUID, AGUID) && info->VideoIndex == AVideoIndex) return info.get();
  auto info = std::make_unique<TKoImageInfo>(AGUID, AVideoIndex, FClock);
  info->MotionDetector->SetSettings(FSettings);
  List.push_back(std::move(info));
  return List.back().get();
}

void TKoImageInfoList::DeleteByVideoIndex(const TGUID& AGUID, Word AVideoIndex) {
  TKoxMutexLock lock(FListLock);
  for (auto it = List.begin(); it != List.end(); ++it)
    if (CompareGUID((*it)->nGUID, AGUID) && (*it)->VideoIndex == AVideoIndex) {
      List.erase(it);
      return;
    }
}

// Runs from the back, so that erasing an entry shifts only those already visited. A forward loop
// would skip the neighbour of each erased entry.
void TKoImageInfoList::Delete(const TGUID& AGUID) {
  TKoxMutexLock lock(FListLock);
  for (size_t i = List.size(); i-- > 0;)
    if (CompareGUID(List[i]->nGUID, AGUID)) List.erase(List.begin() + ptrdiff_t(i));
}

std::vector<TKoImageInfo*> TKoImageInfoList::Snapshot() {
  TKoxMutexLock lock(FListLock);
  std::vector<TKoImageInfo*> out;
  for (auto& info : List) out.push_back(info.get());
  return out;
}

// The list lock is held only while the pointers are copied and is released before any state lock
// is taken. The two are thus never held together here, and a slow encode that holds one state
// doesn't block access to the list. Fn runs with its state locked.
template <class F>
void TKoImageInfoList::ForEachLocked(F&& Fn) {
  for (TKoImageInfo* info : Snapshot()) {
    TKoImageInfoLock lock(info);
    Fn(info);
  }
}

// Each use defines a getter and a setter. The setter stores the value in FSettings first, so
// states added later start with it, and then passes it to the detectors that already exist. The
// inner braces end the list lock before ForEachLocked, which takes that lock again in Snapshot.
#define KO_LIST_SETTING(Getter, Setter, Type, Field, DetectorSetter)                   \
  Type TKoImageInfoList::Getter() {                                                    \
    TKoxMutexLock lock(FListLock);                                                     \
    return FSettings.Field;                                                            \
  }                                                                                    \
  void TKoImageInfoList::Setter(Type Value) {                                          \
    {                                                                                  \
      TKoxMutexLock lock(FListLock);                                                   \
      FSettings.Field = Value;                                                         \
    }                                                                                  \
    ForEachLocked([&](TKoImageInfo* I) { I->MotionDetector->DetectorSetter(Value); }); \
  }

KO_LIST_SETTING(MinChangeAreaSize, SetMinChangeAreaSize, Integer, MinChangeAreaSize, SetMinChangeAreaSize)
KO_LIST_SETTING(MaxChangeAreaCount, SetMaxChangeAreaCount, Integer, MaxChangeAreaCount, SetMaxChangeAreaCount)
KO_LIST_SETTING(ChangedAreaProcessingMode, SetChangedAreaProcessingMode, TKoChangedAreaProcessingMode,
                ChangedAreaProcessingMode, SetChangedAreaProcessingMode)
KO_LIST_SETTING(PixelColorThreshold, SetPixelColorThreshold, Integer, PixelColorThreshold,
                SetPixelColorThreshold)
KO_LIST_SETTING(TestMode, SetTestMode, TKoBoundsTestMode, TestMode, SetTestMode)
#undef KO_LIST_SETTING

void TKoImageInfoList::SetPixelColorThresholdR(Integer Value) {
  {
    // The same two steps as in the macro's setters: the stored settings first, then the live
    // detectors, with the list lock released in between.
    TKoxMutexLock lock(FListLock);
    FSettings.PixelColorThresholdR = Value;
  }
  ForEachLocked([&](TKoImageInfo* I) { I->MotionDetector->SetPixelColorThresholdR(Value); });
}

void TKoImageInfoList::SetPixelColorThresholdG(Integer Value) {
  {
    TKoxMutexLock lock(FListLock);
    FSettings.PixelColorThresholdG = Value;
  }
  ForEachLocked([&](TKoImageInfo* I) { I->MotionDetector->SetPixelColorThresholdG(Value); });
}

void TKoImageInfoList::SetPixelColorThresholdB(Integer Value) {
  {
    TKoxMutexLock lock(FListLock);
    FSettings.PixelColorThresholdB = Value;
  }
  ForEachLocked([&](TKoImageInfo* I) { I->MotionDetector->SetPixelColorThresholdB(Value); });
}

void TKoImageInfoList::FinalizeRegion() {
  ForEachLocked([](TKoImageInfo* I) { I->MotionDetector->FinalizeRegion(); });
}

// Sets only the atomic flags and takes no state lock, so the caller doesn't wait for a frame being
// encoded. Each flag is consumed by the next IsSendFullImage call for that state.
void TKoImageInfoList::SetNeedSendFullFrame() {
  for (TKoImageInfo* info : Snapshot()) info->IsNeedSendFullFrame.store(true);
}

void TKoImageInfoList::SetNeedSendFullFrameByGUID(const std::string& AGUID) {
  const TGUID guid = StringToGUIDA(AGUID);
  TKoxMutexLock lock(FListLock);
  for (auto& info : List)
    if (CompareGUID(info->nGUID, guid)) info->IsNeedSendFullFrame.store(true);
}

// ---- helpers ----

void KoxMakeResiduals(const TKoxBitmap* New, const TKoxBitmap* Ref, Integer x, Integer y, Integer w,
                      Integer h, TKoxBitmap* Out) {
  // Writes half of each colour difference, shifted to be positive. The sum new - ref + 255 lies in
  // 0..510, so halving it fits a byte: equal values give 127, and new 200 over ref 100 gives 355
  // >> 1 = 177. The halving drops the lowest bit, so the reference can be met only to within one
  // step. The rectangle must lie inside both bitmaps, as nothing here checks it.
  Out->SetSize(w, h);
  for (Integer r = 0; r < h; ++r) {
    const uint32_t* n = New->ScanLine(y + r) + x;
    const uint32_t* f = Ref->ScanLine(y + r) + x;
    uint32_t* o = Out->ScanLine(r);
    for (Integer c = 0; c < w; ++c) {
      uint32_t v = 0xFF000000u;
      for (int k = 0; k < 3; ++k) {
        const int shift = 8 * k;
        const Integer d = Integer((n[c] >> shift) & 0xFF) - Integer((f[c] >> shift) & 0xFF) + 255;
        v |= uint32_t(d >> 1) << shift;
      }
      o[c] = v;
    }
  }
  Out->ModifiedData = true;
}

void KoxBlurImage(TKoxBitmap* ABitmap) {
  const Integer W = ABitmap->Width(), H = ABitmap->Height();
  // Smaller pictures are left alone. From here on the last row is neither read nor written, while
  // the last column is read as a neighbour but keeps its pixels.
  if (W < 2 || H < 2) return;
  // Results are written at once: the row above and the pixel to the left are
  // already filtered when a pixel is computed.
  for (Integer y = 0; y <= H - 2; ++y) {
    const Integer ya = std::max(y - 1, 0), yb = std::min(y + 1, H - 2);
    for (Integer x = 0; x <= W - 2; ++x) {
      // At the borders the neighbour index is clamped, not skipped, so there are nine samples
      // everywhere and the divisor stays 9. At the top left corner the rows are {0, 0, 1} and the
      // columns {0, 0, 1}, so that pixel counts four times.
      const Integer xl = std::max(x - 1, 0), xr = std::min(x + 1, W - 1);
      const Integer cols[3] = {xl, x, xr};
      const Integer rows[3] = {ya, y, yb};
      Integer sum[3] = {0, 0, 0};
      for (Integer r : rows)
        for (Integer c : cols) {
          const uint32_t p = ABitmap->ScanLine(r)[c];
          for (int k = 0; k < 3; ++k) sum[k] += Integer((p >> (8 * k)) & 0xFF);
        }
      uint32_t& d = ABitmap->ScanLine(y)[x];
      // Keeps the alpha byte and replaces only the three colour bytes.
      d = (d & 0xFF000000u) | uint32_t(sum[0] / 9) | (uint32_t(sum[1] / 9) << 8) |
          (uint32_t(sum[2] / 9) << 16);
    }
  }
  ABitmap->ModifiedData = true;
}

bool KoxLoadBMPArea(const uint8_t* Data, int64_t Len, TKoxBitmap* ABitmap) {
  // A BMP header is 54 bytes; anything shorter is not one.
  if (!Data || Len < 54) return false;
  TMemoryStream s;
  s.WriteBuffer(Data, Len);
  s.SetPosition(0);
  // Decoding goes into a local bitmap, so ABitmap keeps its old picture when the data is broken or
  // empty.
  TKoxBitmap decoded;
  try {
    decoded.LoadFromStream(&s);
  } catch (...) {
    return false;
  }
  if (decoded.IsEmpty()) return false;
  ABitmap->AssignKoxBitmap(&decoded);
  ABitmap->ModifiedData = true;
  return true;
}

namespace {

// Decodes one area image of len bytes; nil when it cannot be decoded.
TKoxBitmap* DecodeAreaImage(const uint8_t* Data, int64_t Len, Byte Format, TKoImageWrapper* Jpg,
                            TWavelet* Wavelet, TKoxBitmap* Scratch) {
  // The numbers are those written by AddToBuffer: 1 JPEG, 2 wavelet, 3 BMP, 4 PNG. The result is
  // always the caller's Scratch or null, so the caller frees nothing, and the picture lasts only
  // until the next decode into the same Scratch.
  switch (Format) {
    case 1: {
      if (!Jpg) return nullptr;
      TMemoryStream s;
      s.WriteBuffer(Data, Len);
      s.SetPosition(0);
      if (!Jpg->LoadFromStream(&s, Integer(Len), Scratch) || Scratch->IsEmpty()) return nullptr;
      return Scratch;
    }
    case 2: {
      if (!Wavelet) return nullptr;
      TMemoryStream s;
      s.WriteBuffer(Data, Len);
      s.SetPosition(0);
      if (!Wavelet->ReadHWLFromStream(&s)) return nullptr;
      // The coder adds a column and a row to what it codes.
      TKoxBitmap* hwl = Wavelet->GetBitmapHWL();
      const Integer w = std::max(hwl->Width() - 1, 1), h = std::max(hwl->Height() - 1, 1);
      Scratch->SetSize(w, h);
      Scratch->CopyRect(TRectF(0, 0, Single(w), Single(h)), hwl, TRectF(0, 0, Single(w), Single(h)));
      return Scratch;
    }
    case 3:
      return KoxLoadBMPArea(Data, Len, Scratch) ? Scratch : nullptr;
    case 4: {
      TBitmap png;
      if (!png.LoadFromMemory(Data, size_t(Len)) || png.IsEmpty()) return nullptr;
      Scratch->AssignGraphic(&png);
      return Scratch->IsEmpty() ? nullptr : Scratch;
    }
    default:
      return nullptr;
  }
}

}  // namespace

// Walks the areas of a difference frame and paints them onto Target, returning how many were
// applied. The sender runs it on its own output to follow what receivers see. Each area has a 15
// byte header: x, y, w and h at offsets 0 to 7, the format at 8, the mode at 9 and the image
// length at 11. The walk ends at DMIE or at the first header or length that doesn't fit the data.
Integer KoxDecodeDiffAreas(const uint8_t* Data, int64_t Size, int64_t Pos, TKoxBitmap* Target,
                           TKoImageWrapper* Jpg, TWavelet* Wavelet) {
  if (!Data || !Target || Pos < 0) return 0;
  Integer applied = 0;
  TKoxBitmap scratch;
  while (Pos + 4 <= Size) {
    if (std::memcmp(Data + Pos, "DMIE", 4) == 0) break;
    if (Pos + 15 > Size) break;
    const uint8_t* a = Data + Pos;
    const Word x = U16At(a), y = U16At(a + 2), w = U16At(a + 4), h = U16At(a + 6);
    const Byte format = a[8];
    const Word mode = U16At(a + 9);
    // A 32-bit length held in 64 bits, so start + len can't wrap around and slip past the check
    // against Size.
    const int64_t len = U32At(a + 11);
    const int64_t start = Pos + 15;
    if (len == 0 || start + len > Size) break;
    // Pos moves on before anything can reject the area, so each continue below resumes at the next
    // header and one bad area doesn't hide those after it.
    Pos = start + len;
    const bool fits =
        w > 0 && h > 0 && Integer(x) + w <= Target->Width() && Integer(y) + h <= Target->Height();
    if (!fits) continue;
    TKoxBitmap* pic = nullptr;
    try {
      pic = DecodeAreaImage(Data + start, len, format, Jpg, Wavelet, &scratch);
    } catch (...) {
      pic = nullptr;  // an image that fails to decode changes nothing
    }
    if (!pic) continue;
    if (mode == 0) {
      // Only the area's own rectangle: a decoded image may be larger.
      Target->CopyRect(TRectF(x, y, Single(x + std::min<Integer>(w, pic->Width())),
                              Single(y + std::min<Integer>(h, pic->Height()))),
                       pic,
                       TRectF(0, 0, Single(std::min<Integer>(w, pic->Width())),
                              Single(std::min<Integer>(h, pic->Height()))));
      Target->ModifiedData = true;
    } else {
      // Residuals are merged over the whole w by h rectangle, so a smaller picture can't be used.
      // Plain pixels, above, are clipped to what was decoded. Target is both the reference and the
      // result of the merge.
      if (pic->Width() < w || pic->Height() < h) continue;
      MergeDiffArea(x, y, w, h, Target, pic, Target);
    }
    ++applied;
  }
  return applied;
}

// ---- the encoder ----

TKoSenderEncoder::TKoSenderEncoder(TObject* ASender, IKoSendRouting* ARouting, TKoxTickSource AClock)
    : FSender(ASender), FRouting(ARouting), FClock(AClock), FImageInfoList(AClock) {}

TKoSenderEncoder::~TKoSenderEncoder() = default;

TGUID TKoSenderEncoder::GUIDFrom() {
  TKoxMutexLock lock(FLock);
  return FGUIDFrom;
}

void TKoSenderEncoder::SetGUIDFrom(const TGUID& Value) {
  TKoxMutexLock lock(FLock);
  FGUIDFrom = Value;
}

void TKoSenderEncoder::SetOnEncodeVideo(TKoEncodeVideoEvent Value) {
  TKoxMutexLock lock(FLock);
  FOnEncodeVideo = std::move(Value);
}

void TKoSenderEncoder::SetOnEncodeAudio(TKoAudioEvent Value) {
  TKoxMutexLock lock(FLock);
  FOnEncodeAudio = std::move(Value);
}

// Returns a copy made under the lock, so callers run the handler with FLock free. A handler may
// then call the setters or GUIDFrom without blocking itself.
TKoEncodeVideoEvent TKoSenderEncoder::OnEncodeVideo() {
  TKoxMutexLock lock(FLock);
  return FOnEncodeVideo;
}

TKoAudioEvent TKoSenderEncoder::OnEncodeAudio() {
  TKoxMutexLock lock(FLock);
  return FOnEncodeAudio;
}

Int64 TKoSenderEncoder::Now() const { return FClock ? FClock() : KoxGetTickCount(); }

// Zero means not started. If two threads arrive together, one exchange succeeds; the other fails
// and loads the winner's value into start, so both return the same origin.
Int64 TKoSenderEncoder::GetStartTickCount() {
  Int64 start = FStartTickCount.load();
  if (start == 0) {
    const Int64 now = Now();
    if (FStartTickCount.compare_exchange_strong(start, now)) {
      FLastTickCountVideo.store(now);
      start = now;
    }
  }
  return start;
}

Int64 TKoSenderEncoder::GetTickCountSinceStart() {
  const Int64 start = GetStartTickCount();
  const Int64 now = Now();
  const Int64 d = now - start;
  if (d < 0) {
    // The clock went back: start again from now.
    FStartTickCount.store(now);
    FLastTickCountVideo.store(now);
    return 0;
  }
  return d;
}

// Time since the previous call, from whichever video index that came, because the last tick is
// shared by them all. Each call restarts the measurement, so it must be made once per frame. A gap
// of 1500 is returned as it is; one of 2500 counts as a pause and gives 0.
Int64 TKoSenderEncoder::GetDiffTickCountVideo() {
  const Int64 now = Now();
  const Int64 d = now - FLastTickCountVideo.exchange(now);
  return d > 2000 ? 0 : d;
}

void TKoSenderEncoder::RequestFullFrame(Word AVideoIndex) {
  TKoImageInfoList& list = FImageInfoList;
  // For a stream with no state yet IndexOf gives -1 and GetItem null, so nothing is requested.
  // None is needed, as a new state starts with a full frame anyway.
  const Integer i = list.IndexOf(GUIDFrom(), AVideoIndex);
  if (TKoImageInfo* info = list.GetItem(i)) info->IsNeedSendFullFrame.store(true);
}

void TKoSenderEncoder::DoCallEncodeVideo(TMemoryStream* ASource, TMemoryStream* ABlock, Word AVideoIndex,
                                         Byte ImageType) {
  Integer size = Integer(std::min<int64_t>(ASource->Size(), INT32_MAX));
  if (TKoEncodeVideoEvent handler = OnEncodeVideo()) handler(FSender, ASource, size, AVideoIndex, ImageType);
  // The size is limited again after the handler, which has access to the stream and may have
  // shortened it; otherwise the write could read past its end. A size below 1 adds no image bytes.
  size = Integer(std::min<int64_t>(size, ASource->Size()));
  if (size >= 1) ABlock->WriteBuffer(ASource->Memory(), size);
}

// Builds and sends one whole-frame block: begin tag (3 bytes), N (4), T1 (8), T2 (8), image, N
// again, end tag. For an image of 1000 bytes the block holds 1023 when N is taken, so N = 1000,
// and ends up with 1030. N is first written as 0 and patched once the image length is known.
void TKoSenderEncoder::BuildFrameBlock(const char* BeginTag, const char* EndTag, Byte Info, Byte ImageType,
                                       Word AVideoIndex, const std::function<void(TMemoryStream*)>& Writer) {
  const Int64 T1 = GetTickCountSinceStart();
  const Int64 T2 = GetDiffTickCountVideo();
  TMemoryStream block;
  PutTag(&block, BeginTag);
  PutU32(&block, 0);
  PutI64(&block, T1);
  PutI64(&block, T2);
  try {
    // With a handler set, the image goes through a stream of its own, so the handler sees only
    // image bytes, not the block header. Without one the coder writes straight into the block,
    // which saves a copy. If the coder throws on the handler path, the block goes out with N = 0.
    if (OnEncodeVideo()) {
      TMemoryStream image;
      Writer(&image);
      DoCallEncodeVideo(&image, &block, AVideoIndex, ImageType);
    } else {
      Writer(&block);
    }
  } catch (...) {
    // A coder that fails writes fewer bytes; N follows what is there.
  }
  const uint32_t N = uint32_t(block.Size() - 23);
  // Goes to the end explicitly, since a coder may leave the position elsewhere and the trailer
  // must follow the last byte.
  block.SetPosition(block.Size());
  PutU32(&block, N);
  PutTag(&block, EndTag);
  PatchU32(&block, 3, N);
  block.SetPosition(0);
  (void)FRouting->SendVideoStream(AVideoIndex, Info, &block, T1);
}

void TKoSenderEncoder::SendVideoJPEG(TKoImageWrapper* img, Word AVideoIndex) {
  const Integer q = CompressionQuality.load();
  BuildFrameBlock("JGB", "JGE", Byte(koetJPEG), 1, AVideoIndex,
                  [&](TMemoryStream* S) { (void)img->SaveToStream(S, nullptr, q); });
}

void TKoSenderEncoder::SendVideoPNG(TKoImageWrapper* img, Word AVideoIndex) {
  BuildFrameBlock("PNB", "PNE", Byte(koetPNG), 4, AVideoIndex,
                  [&](TMemoryStream* S) { PlatformBitmap(img->GetBitmap())->SaveToStream(S, ".png"); });
}

void TKoSenderEncoder::SendVideoBMP(TKoxBitmap* ABitmap, Word AVideoIndex) {
  BuildFrameBlock("BMB", "BME", Byte(koetBMP), 3, AVideoIndex,
                  [&](TMemoryStream* S) { ABitmap->SaveToStream(S); });
}

void TKoSenderEncoder::SendVideoHWL(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, Word AVideoIndex) {
  const Integer q = CompressionQuality.load();
  BuildFrameBlock("HWB", "HWE", Byte(koetHWL), 2, AVideoIndex, [&](TMemoryStream* S) {
    // The wavelet coder belongs to the state and keeps its settings between calls, so the state's
    // lock must be held; EncodeFrame does that. The quality is set after SetDefault so that the
    // defaults can't replace it.
    AInfo->Wavelet->SetSourceImage(PlatformBitmap(ABitmap));
    AInfo->Wavelet->SetDefault();
    AInfo->Wavelet->SetCompressionQuality(q);
    (void)AInfo->Wavelet->WriteHWLToStream(S);
  });
}

// Encodes the picture as JPEG and as PNG and returns the format number of the smallest result,
// starting from the raw pixel size as BMP. With 40000 raw bytes, a JPEG of 5000 and a PNG of 3000
// the answer is 4; if the PNG needs 6000 it is 1. A tie keeps the earlier choice, and a coder that
// throws merely drops out. The chosen format is encoded again when it is sent.
Byte TKoSenderEncoder::BestSize(TKoxBitmap* ABitmap, TKoImageInfo* AInfo) {
  Byte choice = 3;
  int64_t best = int64_t(ABitmap->BytesPerLine()) * ABitmap->Height();
  TMemoryStream scratch;
  try {
    if (AInfo->Jpg->SaveToStream(&scratch, PlatformBitmap(ABitmap), CompressionQuality.load()) &&
        scratch.Size() < best) {
      choice = 1;
      best = scratch.Size();
    }
  } catch (...) {
  }
  // Without this the JPEG bytes would still be in the stream and would count towards the PNG size.
  scratch.Clear();
  try {
    AInfo->png->Assign(PlatformBitmap(ABitmap));
    AInfo->png->SaveToStream(&scratch, ".png");
    if (scratch.Size() > 0 && scratch.Size() < best) choice = 4;
  } catch (...) {
  }
  return choice;
}

void TKoSenderEncoder::SendVideoMixFormat(TKoImageWrapper* img, TKoImageInfo* AInfo, Word AVideoIndex) {
  switch (BestSize(img->GetBitmap(), AInfo)) {
    case 1:
      SendVideoJPEG(img, AVideoIndex);
      break;
    case 2:
      SendVideoHWL(img->GetBitmap(), AInfo, AVideoIndex);
      break;
    case 4:
      SendVideoPNG(img, AVideoIndex);
      break;
    default:
      SendVideoBMP(img->GetBitmap(), AVideoIndex);
      break;
  }
}

void TKoSenderEncoder::convertJpeg(TKoImageWrapper* img, const TGUID& AGUID, Word AVideoIndex) {
  convertBMP(img->GetBitmap(), AGUID, AVideoIndex);
}

// Shrinks the caller's bitmap in place to fit the target resolution, keeping its proportions. A
// frame whose own resolution ranks below the target stays as it is, as does any frame while the
// setting is koDefault or the routing has no video source.
void TKoSenderEncoder::convertBMP(TKoxBitmap* ABitmap, const TGUID& AGUID, Word AVideoIndex) {
  const TKoVideoResolution target = VideoResolution.load();
  if (target == koDefault || !FRouting->HasVideoSource()) return;
  const Integer W = ABitmap->Width(), H = ABitmap->Height();
  // An empty frame has no shape to keep.
  if (W <= 0 || H <= 0) return;
  const TKoVideoResolution r = TKoVideoSource::GetOptimalVideoResolution(Single(W), Single(H));
  if (r < target) return;
  Integer BW = 0, BH = 0;
  GetSizeFromResolution(target, BW, BH);
  if (BW <= 0 || BH <= 0) return;
  Integer NW, NH;
  // The side that exceeds its limit by the larger factor decides. For a 1280x720 box, a 1600x1200
  // frame has ratios 1.67 and 1.25, so the height rules: 720 * 1600 / 1200 = 960 wide. A 1920x800
  // frame has 1.11 and 1.5, so the width rules and the height becomes 533. The products use 64
  // bits so large frames don't overflow.
  if (double(H) / BH >= double(W) / BW) {
    NW = Integer(int64_t(BH) * W / H);
    NH = BH;
  } else {
    NW = BW;
    NH = Integer(int64_t(BW) * H / W);
  }
  // A very flat frame can round down to nothing: 4000x1 in that box gives a height of 1280 * 1 /
  // 4000 = 0. One pixel is kept so the bitmap is not empty.
  NW = std::max(NW, 1);
  NH = std::max(NH, 1);
  TKoImageInfo* info = FImageInfoList.GetImageInfo(AGUID, AVideoIndex);
  TKoImageInfoLock lock(info);
  info->GetBtWidth = NW;
  info->GetBtHeight = NH;
  if (NW == W && NH == H) return;
  info->GetBt.SetSize(NW, NH);
  info->GetBt.StretchDraw(info->GetBt.ClientRect(), ABitmap);
  ABitmap->SetSize(NW, NH);
  ABitmap->AssignKoxBitmap(&info->GetBt);
  ABitmap->ModifiedData = true;
}

// Entry point for one frame: shrink it, then encode it by the current setting. The scaling takes
// the state lock and releases it before returning; after that the order is state lock first,
// FSendImageLock second. Keep that order in new code, or two threads can block each other.
void TKoSenderEncoder::EncodeFrame(TKoImageWrapper* img, const TGUID& AGUID, Word AVideoIndex) {
  if (!img || !img->GetBitmap()) return;
  convertJpeg(img, AGUID, AVideoIndex);
  const TKoEncodingType enc = Encoding.load();
  // Odd encoding values are the difference encodings. Their state is looked up by GUIDFrom(), the
  // key RequestFullFrame uses as well, while whole-frame encodings use the GUID passed in.
  if (enc & 1) {
    TKoImageInfo* info = FImageInfoList.GetImageInfo(GUIDFrom(), AVideoIndex);
    TKoImageInfoLock infoLock(info);
    TKoxLockGuard sendLock(FSendImageLock);
    SendImageEx(img->GetBitmap(), info, GUIDFrom(), AVideoIndex);
    return;
  }
  TKoImageInfo* info = FImageInfoList.GetImageInfo(AGUID, AVideoIndex);
  TKoImageInfoLock infoLock(info);
  TKoxLockGuard sendLock(FSendImageLock);
  switch (enc) {
    case koetHWL:
      SendVideoHWL(img->GetBitmap(), info, AVideoIndex);
      break;
    case koetBMP:
      SendVideoBMP(img->GetBitmap(), AVideoIndex);
      break;
    case koetPNG:
      SendVideoPNG(img, AVideoIndex);
      break;
    case koetMixFormat:
      SendVideoMixFormat(img, info, AVideoIndex);
      break;
    default:
      SendVideoJPEG(img, AVideoIndex);
      break;
  }
}

// ---- difference frames ----

void TKoSenderEncoder::WriteImage(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, TMemoryStream* AStream, Word,
                                  Byte Format) {
  switch (Format) {
    case 1:
      // Through the wrapper's own bitmap: libjpeg then reads the pixel
      // buffer directly, without a platform bitmap in between.
      AInfo->Jpg->GetBitmap()->AssignKoxBitmap(ABitmap);
      (void)AInfo->Jpg->SaveToStream(AStream, nullptr, CompressionQuality.load());
      break;
    case 2:
      AInfo->Wavelet->SetSourceImage(PlatformBitmap(ABitmap));
      AInfo->Wavelet->SetDefault();
      AInfo->Wavelet->SetCompressionQuality(CompressionQuality.load());
      (void)AInfo->Wavelet->WriteHWLToStream(AStream);
      break;
    case 3:
      ABitmap->SaveToStream(AStream);
      break;
    case 4:
      PlatformBitmap(ABitmap)->SaveToStream(AStream, ".png");
      break;
    default:
      break;
  }
}

void TKoSenderEncoder::DoAddImageToBuffer(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, TMemoryStream* AStream,
                                          Word AVideoIndex, Byte Format) {
  // The four bytes before P are the length field that AddToBuffer has just written as 0. They are
  // patched below with what was actually written, whether or not the coder or a handler failed.
  const int64_t P = AStream->Position();
  try {
    if (OnEncodeVideo()) {
      TMemoryStream image;
      WriteImage(ABitmap, AInfo, &image, AVideoIndex, Format);
      // The reused buffer may still hold bytes of an earlier frame after P; they are cut off
      // before the handler's output is appended.
      AStream->SetSize(P);
      AStream->SetPosition(P);
      DoCallEncodeVideo(&image, AStream, AVideoIndex, Format);
    } else {
      WriteImage(ABitmap, AInfo, AStream, AVideoIndex, Format);
    }
  } catch (...) {
    // A coder that fails leaves what it wrote; the length follows it.
  }
  // Measured by position, not size, because the stream may be longer than the current frame.
  const int64_t end = AStream->Position();
  PatchU32(AStream, P - 4, uint32_t(end - P));
  AStream->SetPosition(end);
}

void TKoSenderEncoder::AddToBuffer(TKoImageInfo* AInfo, Word x, Word y, Word w, Word h, Word Mode,
                                   TKoxBitmap* nImg, TKoxBitmap* rImg, TMemoryStream* AStream,
                                   Word AVideoIndex) {
  // An area of fewer than 2 pixels in either direction writes nothing at all, not even a header,
  // so the stream stays readable.
  if (w < 2 || h < 2) return;
  TKoxBitmap area;
  // Any mode other than 0 sends differences against rImg, the picture the receivers hold; mode 0
  // sends the frame's own pixels. The mode is written to the header so that the decoder can tell
  // the two apart.
  if (Mode != 0) {
    KoxMakeResiduals(nImg, rImg, x, y, w, h, &area);
  } else {
    area.SetSize(w, h);
    area.CopyRect(TRectF(0, 0, w, h), nImg, TRectF(x, y, Single(x + w), Single(y + h)));
    area.ModifiedData = true;
  }
  Byte format;
  switch (Encoding.load()) {
    case koetHWLChange:
      format = 2;
      break;
    case koetBMPChange:
      format = 3;
      break;
    case koetPNGChange:
      format = 4;
      break;
    case koetMixFormatChange:
      // Measured on the area itself, so one frame can mix formats, and each area's header names
      // its own.
      format = BestSize(&area, AInfo);
      break;
    default:
      format = 1;
      break;
  }
  // These writes make up the 15 byte header that KoxDecodeDiffAreas reads; fields, widths and
  // order must change in both places together. The closing zero holds the place of the image
  // length.
  PutU16(AStream, x);
  PutU16(AStream, y);
  PutU16(AStream, w);
  PutU16(AStream, h);
  AStream->WriteBuffer(&format, 1);
  PutU16(AStream, Mode);
  PutU32(AStream, 0);
  DoAddImageToBuffer(&area, AInfo, AStream, AVideoIndex, format);
}

void TKoSenderEncoder::AddToBufferSingle(TKoImageInfo* AInfo, TKoxBitmap* ABitmap, TMemoryStream* AStream,
                                         Word AVideoIndex) {
  if (ABitmap->Width() < 2 || ABitmap->Height() < 2) return;
  AddToBuffer(AInfo, 0, 0, Word(ABitmap->Width()), Word(ABitmap->Height()), 0, ABitmap, ABitmap, AStream,
              AVideoIndex);
}

// Completes a DMIB stream and sends it. The checksum at offset 4 is computed over the trimmed
// stream while both it and the size at offset 8 are zero, so a reader has to clear both fields
// before checking. The stream is cut at its position first, or leftovers of a longer earlier frame
// would be sent and summed too. The position is 0 afterwards, so callers note the end beforehand.
bool TKoSenderEncoder::SendDiffStream(TMemoryStream* AStream, Word AVideoIndex, Int64 T1) {
  AStream->SetSize(AStream->Position());
  PatchU32(AStream, 4, 0);
  PatchU32(AStream, 8, 0);
  const uint32_t crc = Crc32(AStream->Memory(), Cardinal(AStream->Size()));
  PatchU32(AStream, 4, crc);
  PatchU32(AStream, 8, uint32_t(AStream->Size()));
  AStream->SetPosition(0);
  return FRouting->SendVideoStream(AVideoIndex, Byte(Encoding.load()), AStream, T1);
}

void TKoSenderEncoder::SendImageEx(TKoxBitmap* ABitmap, TKoImageInfo* AInfo, const TGUID& AGUID,
                                   Word AVideoIndex) {
  if (!ABitmap) return;
  if (!AInfo) AInfo = FImageInfoList.GetImageInfo(AGUID, AVideoIndex);
  // EncodeFrame already holds this lock when it calls, so the state lock has to allow the same
  // thread to enter again.
  TKoImageInfoLock lock(AInfo);
  AInfo->AData.SetPosition(0);
  if (AInfo->OldSendBt.Width() != ABitmap->Width() || AInfo->OldSendBt.Height() != ABitmap->Height()) {
    // Both references restart as opaque black at the new size. OldSendBt is what the motion
    // detector compares with; RealSendBt is the picture as receivers decoded it. BreakImage also
    // notices the new size and asks for a full frame.
    for (TKoxBitmap* ref : {&AInfo->OldSendBt, &AInfo->RealSendBt}) {
      ref->SetSize(ABitmap->Width(), ABitmap->Height());
      std::fill(ref->Data.begin(), ref->Data.end(), 0xFF000000u);
      ref->ModifiedData = true;
    }
  }
  (void)BreakImage(ABitmap, &AInfo->OldSendBt, &AInfo->RealSendBt, AInfo, AGUID, AVideoIndex);
}

// Builds a difference frame and sends it, or a complete picture when one is due or would be
// smaller. oImg follows the source pixels of the areas written, so a change not yet reported stays
// pending; rImg follows the decoded result, on which residuals are based. When nothing changed,
// nothing is sent.
bool TKoSenderEncoder::BreakImage(TKoxBitmap* nImg, TKoxBitmap* oImg, TKoxBitmap* rImg, TKoImageInfo* AInfo,
                                  const TGUID&, Word AVideoIndex) {
  if (nImg->Width() <= 0 || nImg->Height() <= 0 || nImg->Width() != oImg->Width() ||
      nImg->Height() != oImg->Height())
    return false;
  const Word W = Word(nImg->Width()), H = Word(nImg->Height());
  // Taken once and used in both layouts, since GetDiffTickCountVideo restarts its measurement with
  // every call and a second one would return about 0.
  const Int64 T1 = GetTickCountSinceStart();
  const Int64 T2 = GetDiffTickCountVideo();
  // A difference carries the number of the last full frame that was sent, that is, the picture it
  // builds on.
  const Byte n = Byte(AInfo->NumFrame);
  std::unique_ptr<TKoxBitmap> mask;
  // Must come before IsSendFullImage, which reads and clears the flag, so that a new size takes
  // effect on this very frame.
  if (nImg->Width() != AInfo->OldWidth || nImg->Height() != AInfo->OldHeight)
    AInfo->IsNeedSendFullFrame.store(true);
  AInfo->OldWidth = nImg->Width();
  AInfo->OldHeight = nImg->Height();
  if (FilterBlur.load()) KoxBlurImage(nImg);
  const Integer FFI = FullFrameInterval.load(), FDI = FrameDifferenceInterval.load();
  const TKoBoundsTestMode testMode = AInfo->MotionDetector->TestMode();
  // The test mode is checked first: while one is active IsSendFullImage isn't called, and a
  // pending request stays set for later.
  const bool full =
      testMode == kostmNone && AInfo->IsSendFullImage(Cardinal(std::max(FFI, 0)), Cardinal(std::max(FDI, 0)));
  Integer count = 0;
  TMemoryStream* data = &AInfo->AData;
  if (full) {
    AInfo->ResetCounter();
  } else {
    data->SetPosition(0);
    // The header is 33 bytes: tag (4), checksum (4), size (4), W and H (2 each), T1 and T2 (8
    // each) and the frame number (1). The areas start at 33, the offset given to
    // KoxDecodeDiffAreas below.
    PutTag(data, "DMIB");
    PutU32(data, 0);
    PutU32(data, 0);
    PutU16(data, W);
    PutU16(data, H);
    PutI64(data, T1);
    PutI64(data, T2);
    data->WriteBuffer(&n, 1);
    const Integer found = AInfo->MotionDetector->DetectChanges(nImg, oImg, mask);
    // In a test mode the detector can supply a mask picture. It is sent as one area covering the
    // frame, in place of the changed rectangles.
    if (testMode != kostmNone && mask) {
      AddToBufferSingle(AInfo, mask.get(), data, AVideoIndex);
      oImg->AssignKoxBitmap(nImg);
      count = 1;
    } else {
      for (Integer i = 0; i < found; ++i) {
        if (!AInfo->MotionDetector->IsRectValid(i)) continue;
        const TRectF r = AInfo->MotionDetector->GetRect(i);
        Integer x = RoundEven(r.Left), y = RoundEven(r.Top);
        Integer w = RoundEven(r.Right - r.Left), h = RoundEven(r.Bottom - r.Top);
        // Keep the rectangle inside the frame.
        x = std::clamp(x, 0, Integer(W));
        // Sizes are limited after the corner and against what is left beside it. In a frame 640
        // wide, x = 630 and w = 20 become x = 630 and w = 10, so no copy reads outside the
        // bitmaps.
        y = std::clamp(y, 0, Integer(H));
        w = std::clamp(w, 0, Integer(W) - x);
        h = std::clamp(h, 0, Integer(H) - y);
        // The counter serves as the mode. It is 0 while FDI is 0, which gives plain pixels, and at
        // least 1 after a full frame was sent with FDI set, which gives residuals.
        AddToBuffer(AInfo, Word(x), Word(y), Word(w), Word(h), AInfo->FrameDifferenceCounter, nImg, rImg,
                    data, AVideoIndex);
        if (w > 0 && h > 0) {
          const TRectF rect(Single(x), Single(y), Single(x + w), Single(y + h));
          oImg->CopyRect(rect, nImg, rect);
        }
        ++count;
      }
    }
    PutTag(data, "DMIE");
  }
  // Only full frames advance the number, which runs from 0 to 253 and then starts again at 0. It
  // is stored in NumFrame only once the frame has been accepted.
  const Byte m = Byte((n + 1) % 254);
  // If the last full frame took 40000 bytes and this difference takes 52000, a complete picture is
  // sent instead. The earlier size serves as the estimate, so nothing has to be encoded just to
  // compare.
  const bool cheaper = full || (count >= 1 && AInfo->OldBufferSingleFrame < data->Position());
  if (!mask && cheaper) {
    if (!AInfo->SingleImageStream) AInfo->SingleImageStream = std::make_unique<TMemoryStream>();
    TMemoryStream* single = AInfo->SingleImageStream.get();
    single->SetPosition(0);
    PutTag(single, "DMIB");
    PutU32(single, 0);
    PutU32(single, 0);
    PutU16(single, W);
    PutU16(single, H);
    PutI64(single, T1);
    PutI64(single, T2);
    single->WriteBuffer(&m, 1);
    AddToBufferSingle(AInfo, nImg, single, AVideoIndex);
    PutTag(single, "DMIE");
    AInfo->OldBufferSingleFrame = Integer(std::min<int64_t>(single->Position(), INT32_MAX));
    // Noted before SendDiffStream, which sets the position back to 0.
    const int64_t end = single->Position();
    if (SendDiffStream(single, AVideoIndex, T1)) {
      // The receivers hold the decoded picture, which a lossy coder makes
      // differ from the frame; residuals must refer to it.
      rImg->AssignKoxBitmap(nImg);
      KoxDecodeDiffAreas(static_cast<const uint8_t*>(single->Memory()), end, 33, rImg, AInfo->Jpg.get(),
                         AInfo->Wavelet.get());
      oImg->AssignKoxBitmap(nImg);
      AInfo->NumFrame = m;
      // Clearing and then counting this frame leaves each enabled counter at 1, so the interval
      // includes the full frame itself.
      AInfo->ResetCounter();
      AInfo->IncCounter(FFI, FDI);
    } else {
      // The receivers never saw this picture: the next frame asks again.
      AInfo->IsNeedSendFullFrame.store(true);
    }
  } else if (data->Position() > 15 && count > 0) {
    const int64_t end = data->Position();
    const bool taken = SendDiffStream(data, AVideoIndex, T1);
    // The sender's copy of the receivers' picture follows what was written.
    KoxDecodeDiffAreas(static_cast<const uint8_t*>(data->Memory()), end, 33, rImg, AInfo->Jpg.get(),
                       AInfo->Wavelet.get());
    AInfo->IncCounter(FFI, FDI);
    // A lost difference leaves the receivers behind the sender's copy.
    if (!taken && testMode == kostmNone) AInfo->IsNeedSendFullFrame.store(true);
  }
  // Set for each frame examined, even when nothing was sent, so the 5000 tick rule reacts to a
  // pause in incoming frames and not to a still picture.
  AInfo->LastTime = AInfo->Now();
  return true;
}

// ---- audio ----

bool TKoSenderEncoder::SendAudioTrack(Word AAudioIndex, Int64 AStartTime, const TKoAudioInfo& AAudioInfo,
                                      TMemoryStream* AStream) {
  // Returns false without calling the handler when there is no stream, audio isn't among the sent
  // media types or the routing is inactive.
  if (!AStream || !FRouting->GetSendMediaTypes().Contains(komtAudio) || !FRouting->IsActive()) return false;
  Integer size = Integer(std::min<int64_t>(AStream->Size(), INT32_MAX));
  // A copy, so the caller's format stays unchanged whatever the handler does. The duration is
  // worked out from the size before the handler runs.
  TKoAudioInfo info = AAudioInfo;
  Cardinal duration = GetTrackMSec(Cardinal(size), info.SamplesPerSec, info.BitsPerSample, info.Channels);
  Int64 start = AStartTime;
  if (TKoAudioEvent handler = OnEncodeAudio())
    handler(FSender, AStream, size, AAudioIndex, start, duration, info.SamplesPerSec, info.BitsPerSample,
            info.Channels);
  // The block carries exactly the size it announces.
  const uint32_t L = uint32_t(std::clamp<int64_t>(size, 0, AStream->Size()));
  TMemoryStream block;
  // Room for the data and 26 bytes around it: tag (3), L (4), start (8), duration (4), L again (4)
  // and end tag (3). A negative size has become L = 0 by now, which gives a valid block with no
  // data.
  block.SetCapacity(int64_t(L) + 26);
  PutTag(&block, "AUB");
  PutU32(&block, L);
  PutI64(&block, start);
  PutU32(&block, duration);
  if (L > 0) block.WriteBuffer(AStream->Memory(), L);
  PutU32(&block, L);
  PutTag(&block, "AUE");
  block.SetPosition(0);
  return FRouting->SendAudioStream(AAudioIndex, info, &block, start);
}

}  // namespace kelvora
