/*
 * Holds what arrives from remote sources and maps their stamps to local time. A process-wide table
 * keyed by GUID anchors each source's clock to local arrival; a timer drops idle entries, and
 * TKoImageList reads the anchors to tell which decoded frames are too old. TKoDataList stores raw
 * blocks by source and key, then by media index, and trims them by age and by bounds. TKoxTrack
 * stands apart as a byte queue of up to eight audio channels sharing one count. Locks nest in the
 * order list, timing table, anchor. Start-up makes the table and timer; shut-down frees the timer
 * before emptying the table.
 */
#include "foundation/fmxZkoTypesThreads.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "foundation/fmxZkoBitmap.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace {
// Bounds-checked access to the owning item vectors of the lists below.
template <class T>
T* OwnedItem(const std::vector<std::unique_ptr<T>>& List, Integer Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= List.size()) KoxListIndexError(Index);
  // The pointer is borrowed: the vector keeps ownership, so it dangles as soon as the item is
  // erased.
  return List[static_cast<size_t>(Index)].get();
}

template <class T>
void DeleteOwnedItem(std::vector<std::unique_ptr<T>>& List, Integer Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= List.size()) KoxListIndexError(Index);
  List.erase(List.begin() + Index);
}
}  // namespace

namespace {

[[noreturn]] void TrackAssertion(const char* What) {
  throw EAssertionFailed(std::string(What) + " (fmxZkoTypesThreads)");
}

// Stamps come from the wire: mapping them must not overflow, whatever they
// are. Comparisons are exact in 128 bits; stored results wrap.
using TWide = __int128;
// Goes through uint64_t because signed overflow is undefined behaviour in C++, while unsigned
// arithmetic wraps.
Int64 WrapAdd(Int64 A, Int64 B) {
  return static_cast<Int64>(static_cast<uint64_t>(A) + static_cast<uint64_t>(B));
}
Int64 WrapSub(Int64 A, Int64 B) {
  return static_cast<Int64>(static_cast<uint64_t>(A) - static_cast<uint64_t>(B));
}

// ---- the timing table ----

// A source not looked up for this long is forgotten.
constexpr Int64 kGUIDIdleLimit = 3600000;
constexpr uint32_t kGUIDPurgeInterval = 60000;
// A stamp further back than this behind the source's last one re-anchors it.
constexpr Int64 kStampStepBack = 100;

// Keyed by an ordered map: GUIDs are chosen by peers, so a hash of them
// could be made to collide, and a list would be searched end to end.
struct TKoGUIDTable {
  TKoxMutex Lock;
  std::map<TGUID, TKoGUIDInfoRef> List KOX_GUARDED_BY(Lock);
};

// Made by the module's start-up, before anything else can use it, so it
// outlives the package's shut-down.
TKoGUIDTable& Table() {
  static TKoGUIDTable table;
  return table;
}

// Atomic so that the clock can be swapped while other threads read the time; null selects
// KoxGetTickCount.
std::atomic<TKoxTickSource> gClock{nullptr};
TGUIDTimer* gTimer = nullptr;  // main thread only

// The entry of AGUID with LastUpdate := Now; Table().Lock held.
TKoGUIDInfoRef FindLocked(TKoGUIDTable& T, const TGUID& AGUID, Int64 Now) KOX_REQUIRES(T.Lock) {
  const auto it = T.List.find(AGUID);
  if (it == T.List.end()) return nullptr;
  // A lookup counts as use. This stamp is what both the idle purge and the trim at the cap go by,
  // so a search that bypasses FindLocked does not keep an entry alive.
  it->second->LastUpdate = Now;
  return it->second;
}

// Makes room for one more entry: at the cap, the eighth of the entries
// looked up least recently move to ADropped (freed by the caller outside
// the lock), so a flood of new sources pays for a trim only once in so many
// adds.
void TrimLocked(TKoGUIDTable& T, std::vector<TKoGUIDInfoRef>& ADropped) KOX_REQUIRES(T.Lock) {
  if (T.List.size() < static_cast<size_t>(kKoGUIDInfoLimit)) return;
  using TIter = std::map<TGUID, TKoGUIDInfoRef>::iterator;
  // The ages are copied out first, because LastUpdate is atomic and nth_element needs keys that
  // stay the same while it compares them. The iterators can be stored since erasing from a
  // std::map invalidates just the erased element's iterator.
  std::vector<std::pair<Int64, TIter>> byAge;
  byAge.reserve(T.List.size());
  for (auto it = T.List.begin(); it != T.List.end(); ++it) byAge.emplace_back(it->second->LastUpdate.load(), it);
  const size_t n = std::max<size_t>(1, T.List.size() / 8);
  // A partial ordering is enough: the n smallest stamps end up in front, in no particular order.
  // With 800 entries n is 100, so the element at index 99 is placed and indexes 0 to 99 are the
  // ones to drop.
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<ptrdiff_t>(n - 1), byAge.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < n; ++i) {
    // The reference is moved out before the erase, so erasing destroys an empty pointer and the
    // item itself lives on until the caller's vector goes.
    ADropped.push_back(std::move(byAge[i].second->second));
    T.List.erase(byAge[i].second);
  }
}

}  // namespace

void KoxSetGUIDInfoClock(TKoxTickSource AClock) { gClock.store(AClock); }

Int64 KoxGUIDInfoNow() {
  // Loaded once into a local, so the null test and the call use the same pointer even if the clock
  // is replaced in between. Several callers hold the table lock here, so a clock function must not
  // call back into the table.
  TKoxTickSource clock = gClock.load();
  return clock ? clock() : KoxGetTickCount();
}

TKoGUIDInfoItem::TKoGUIDInfoItem(const TGUID& AGUID) : nGUID(AGUID) { LastUpdate = KoxGUIDInfoNow(); }

void TKoGUIDInfoItem::SetNewStartTime(Int64 AStartTime) {
  const Int64 now = KoxGUIDInfoNow();
  {
    // StartTime and ReceiveTime make sense only as a pair, so both change under the anchor lock
    // and GetAnchor can't return one old and one new value.
    TKoxMutexLock anchor(FAnchorLock);
    StartTime = AStartTime;
    ReceiveTime = now;
  }
  LastReceivedTime = AStartTime;
}

// With both anchor values at zero the offset is zero, so LocalTime returns a stamp unchanged until
// the source is anchored again. The entry stays in the table and LastUpdate is left alone.
void TKoGUIDInfoItem::Clear() {
  {
    TKoxMutexLock anchor(FAnchorLock);
    StartTime = 0;
    ReceiveTime = 0;
  }
  LastReceivedTime = 0;
  PlaybackEndTime = 0;
}

Int64 TKoGUIDInfoItem::LocalTime(Int64 AStamp) const {
  Int64 s, r;
  GetAnchor(s, r);
  // Shifts the stamp by the anchor's offset. With StartTime 1000 and ReceiveTime 5000, a stamp of
  // 1200 maps to 5200.
  return WrapAdd(AStamp, WrapSub(r, s));
}

void TKoGUIDInfoItem::GetAnchor(Int64& AStartTime, Int64& AReceiveTime) const {
  TKoxMutexLock anchor(FAnchorLock);
  AStartTime = StartTime;
  AReceiveTime = ReceiveTime;
}

TKoGUIDInfoRef GetGUIDInfo(const TGUID& AGUID) {
  TKoGUIDTable& t = Table();
  TKoxMutexLock lock(t.Lock);
  return FindLocked(t, AGUID, KoxGUIDInfoNow());
}

// The result tells new from known: the entry is returned only when this call created it, and null
// means the source was already in the table. A caller that needs the entry in both cases must
// follow up with GetGUIDInfo. Timing of a known source changes only when AAllowUpdateTime is set.
TKoGUIDInfoRef GetGUIDInfoWithCreate(const TGUID& AGUID, Int64 AStartTime, bool AAllowUpdateTime) {
  std::vector<TKoGUIDInfoRef> dropped;  // freed after the lock
  TKoGUIDTable& t = Table();
  TKoxMutexLock lock(t.Lock);
  const Int64 now = KoxGUIDInfoNow();
  TKoGUIDInfoRef e = FindLocked(t, AGUID, now);
  if (!e) {
    e = std::make_shared<TKoGUIDInfoItem>(AGUID);
    // No anchor lock is needed for these writes, as the entry is not in the table yet and no other
    // thread can reach it.
    e->StartTime = AStartTime;
    e->ReceiveTime = now;
    e->LastReceivedTime = AStartTime;
    e->PlaybackEndTime = AStartTime;
    e->LastUpdate = now;
    // Trimming comes before the insert so that the new entry can't be among those dropped.
    TrimLocked(t, dropped);
    t.List.emplace(AGUID, e);
    return e;
  }
  if (AAllowUpdateTime) {
    TKoxMutexLock anchor(e->FAnchorLock);
    // With a last stamp of 5000, a stamp of 4899 re-anchors because 4899 + 100 is below 5000,
    // while 4900 is still taken as ordinary reordering. The sum is made in 128 bits so that a
    // stamp near the Int64 limit can't wrap and flip the test.
    if (TWide(AStartTime) + kStampStepBack < TWide(e->LastReceivedTime.load())) {
      // The source's clock went back: anchor again at now.
      e->StartTime = AStartTime;
      e->ReceiveTime = now;
    } else {
      const Int64 s = e->StartTime, r = e->ReceiveTime;
      // Keep the smallest transit offset seen, so the mapping follows the
      // fastest delivery rather than the first.
      if (TWide(now) - AStartTime < TWide(r) - s) e->ReceiveTime = WrapAdd(s, WrapSub(now, AStartTime));
    }
    e->LastReceivedTime = AStartTime;
  }
  return nullptr;
}

TKoGUIDInfoRef ClearGuidInfo(const TGUID& AGUID) {
  TKoGUIDTable& t = Table();
  TKoxMutexLock lock(t.Lock);
  // Searches the map directly instead of through FindLocked, so clearing a source does not count
  // as use and doesn't postpone its purge.
  const auto it = t.List.find(AGUID);
  if (it == t.List.end()) return nullptr;
  it->second->Clear();
  return it->second;
}

void ClearAllGUID() {
  std::map<TGUID, TKoGUIDInfoRef> dropped;
  {
    TKoGUIDTable& t = Table();
    TKoxMutexLock lock(t.Lock);
    // Swapping takes constant time, which keeps the lock short however many entries there are.
    // Items still referenced elsewhere survive, detached from the table.
    dropped.swap(t.List);
  }
  // Entries nobody else holds are freed here, outside the lock.
}

Integer GetGUIDInfoCount() {
  TKoGUIDTable& t = Table();
  TKoxMutexLock lock(t.Lock);
  return static_cast<Integer>(t.List.size());
}

TGUIDTimer::TGUIDTimer(TComponent* AOwner) : TTimer(AOwner) {
  OnTimer = [this](TObject* Sender) { UpdateGUIDList(Sender); };
  SetInterval(kGUIDPurgeInterval);
  SetEnabled(true);
}

void TGUIDTimer::UpdateGUIDList(TObject* /*Sender*/) {
  // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the lock
  // is released first and the dropped items are freed after it.
  std::vector<TKoGUIDInfoRef> dropped;
  TKoGUIDTable& t = Table();
  TKoxMutexLock lock(t.Lock);
  const Int64 now = KoxGUIDInfoNow();
  for (auto it = t.List.begin(); it != t.List.end();) {
    if (TWide(now) - it->second->LastUpdate.load() > kGUIDIdleLimit) {
      dropped.push_back(std::move(it->second));
      // erase returns the next iterator, so only the other branch advances; incrementing the
      // erased iterator would be undefined.
      it = t.List.erase(it);
    } else {
      ++it;
    }
  }
}

TGUIDTimer* GetGUIDTimer() { return gTimer; }

void fmxZkoTypesThreads_Startup() {
  Table();
  // The null test makes a repeated start-up call keep the existing timer. The timer has no owner,
  // so the shut-down function must free it.
  if (!gTimer) gTimer = new TGUIDTimer(nullptr);
}

void fmxZkoTypesThreads_Shutdown() {
  // The timer goes first, so that no tick walks the table while it is being taken down.
  FreeAndNil(gTimer);
  ClearAllGUID();
}

// ---- TKoxTrack ----

TKoxTrack::TKoxTrack(Integer AChannels) {
  // Channels beyond the clamped count stay null, and the methods below treat a null channel as
  // absent. A request for 12 gives 8, a negative one gives none.
  const Integer n = std::clamp<Integer>(AChannels, 0, 8);
  for (Integer i = 0; i < n; ++i) FData[i] = std::make_unique<TMemoryStream>();
}

TKoxTrack::~TKoxTrack() = default;

// The pointers are borrowed: the track still owns the streams, and absent channels come out as
// null.
TKoAudioStreamArray TKoxTrack::Data() const {
  TKoAudioStreamArray a{};
  for (size_t i = 0; i < FData.size(); ++i) a[i] = FData[i].get();
  return a;
}

TMemoryStream* TKoxTrack::Channel(Integer AChannel) const {
  return AChannel >= 0 && AChannel < 8 ? FData[AChannel].get() : nullptr;
}

namespace {

// The new DataSize, or an assertion failure past what an Integer holds.
Integer GrownSize(Integer DataSize, int64_t Count) {
  // Added in 64 bits so that the sum itself can't overflow. The Add methods call this before
  // touching a channel, so a refused block leaves the track as it was.
  const int64_t n = int64_t{DataSize} + Count;
  if (n > std::numeric_limits<Integer>::max()) TrackAssertion("TKoxTrack: more than 2 GiB per channel");
  return static_cast<Integer>(n);
}

// A channel written by AddData alone may be shorter than the common count;
// its missing valid bytes read as silence (zeros).
uint8_t* ValidBytes(TMemoryStream* S, Integer DataSize) {
  if (S->Size() < DataSize) S->SetSize(DataSize);
  // Fetched after the possible SetSize, which may move the memory. For the same reason callers
  // must not keep this pointer across a later resize.
  return static_cast<uint8_t*>(S->Memory());
}

}  // namespace

// Writes exactly Count bytes at Offset: the first SrcCount come from Src and the remainder is
// zeroed. SrcCount is clamped to 0..Count, and Src may be null when it is 0. Src must not point
// into Dst unless Dst is already large enough, because growing may move the memory.
void TKoxTrack::WriteAt(TMemoryStream* Dst, int64_t Offset, const void* Src, int64_t SrcCount,
                        int64_t Count) {
  if (Count <= 0) return;
  if (Dst->Size() < Offset + Count) Dst->SetSize(Offset + Count);
  uint8_t* p = static_cast<uint8_t*>(Dst->Memory()) + Offset;
  const int64_t n = std::clamp<int64_t>(SrcCount, 0, Count);
  if (n > 0) std::memmove(p, Src, static_cast<size_t>(n));
  if (n < Count) std::memset(p + n, 0, static_cast<size_t>(Count - n));
}

// Makes this track match the source's set of channels as well as its bytes: channels the source
// lacks are dropped, missing ones are created. A source stream shorter than the common count is
// padded with zeros, and one that is longer is cut to it.
void TKoxTrack::Assign(const TKoxTrack* Source) {
  if (!Source || Source == this) return;
  FDataSize = Source->FDataSize;
  for (size_t i = 0; i < FData.size(); ++i) {
    TMemoryStream* src = Source->FData[i].get();
    if (!src) {
      FData[i].reset();
      continue;
    }
    if (!FData[i]) FData[i] = std::make_unique<TMemoryStream>();
    TMemoryStream* dst = FData[i].get();
    src->SetPosition(0);
    dst->SetPosition(0);
    WriteAt(dst, 0, src->Memory(), std::min<int64_t>(src->Size(), FDataSize), FDataSize);
  }
}

void TKoxTrack::Add(const TKoxTrack* Source) {
  if (Source) AddAllData(Source->Data(), Source->DataSize());
}

// Appends ADataSize bytes to each channel this track has and ignores input for channels it lacks.
// With 100 bytes held, ADataSize 40 and a source of 30, bytes 100 to 129 are copied, 130 to 139
// are zeroed and the count becomes 140.
void TKoxTrack::AddAllData(const TKoAudioStreamArray& AData, Integer ADataSize) {
  if (ADataSize <= 0) return;
  const Integer grown = GrownSize(FDataSize, ADataSize);
  for (size_t i = 0; i < FData.size(); ++i) {
    TMemoryStream* dst = FData[i].get();
    if (!dst) continue;
    ValidBytes(dst, FDataSize);
    TMemoryStream* src = AData[i];
    // Grow first: the source may be this very channel (a track adding itself).
    if (dst->Size() < grown) dst->SetSize(grown);
    const void* from = src ? src->Memory() : nullptr;
    const int64_t have = src ? std::min<int64_t>(src->Size(), ADataSize) : 0;
    WriteAt(dst, FDataSize, from, have, ADataSize);
  }
  // Updated only after the loop, since every channel must be written at the same old offset.
  FDataSize = grown;
}

void TKoxTrack::AddAllDataFromBuffers(const TKoAudioBufferArray* APBuffers, Integer ADataSize) {
  if (ADataSize <= 0) return;
  const Integer grown = GrownSize(FDataSize, ADataSize);
  for (size_t i = 0; i < FData.size(); ++i) {
    TMemoryStream* dst = FData[i].get();
    if (!dst) continue;
    ValidBytes(dst, FDataSize);
    const uint8_t* plane = APBuffers ? (*APBuffers)[i] : nullptr;
    WriteAt(dst, FDataSize, plane, plane ? ADataSize : 0, ADataSize);
  }
  FDataSize = grown;
}

void TKoxTrack::AddData(TStream* AStream, Integer AChannel) {
  TMemoryStream* dst = Channel(AChannel);
  if (!dst) TrackAssertion("TKoxTrack.AddData: no such channel");
  if (!AStream) return;
  // Measured before the destination grows. If the stream is this same channel, its size afterwards
  // would include the space just added.
  const int64_t n = AStream->Size();
  if (n <= 0) return;
  const Integer grown = GrownSize(FDataSize, n);
  ValidBytes(dst, FDataSize);
  if (dst->Size() < grown) dst->SetSize(grown);
  uint8_t* p = static_cast<uint8_t*>(dst->Memory()) + FDataSize;
  if (AStream == dst) {
    // memmove because the ranges can overlap: a stream may hold more bytes than FDataSize, since
    // extraction lowers the count without shrinking the stream.
    std::memmove(p, dst->Memory(), static_cast<size_t>(n));
  } else {
    // The stream is read from its start whatever its position, and the position is put back for
    // the caller.
    const int64_t pos = AStream->Position();
    AStream->SetPosition(0);
    AStream->ReadBuffer(p, n);
    AStream->SetPosition(pos);
  }
  FDataSize = grown;
}

void TKoxTrack::ExtractData(void* Buffer, Integer Size, Integer AChannel) {
  if (Size < 0 || Size > FDataSize) TrackAssertion("TKoxTrack.ExtractData: Size exceeds DataSize");
  TMemoryStream* ch = Channel(AChannel);
  if (!ch) TrackAssertion("TKoxTrack.ExtractData: no such channel");
  if (Size == 0) return;
  uint8_t* p = ValidBytes(ch, FDataSize);
  std::memcpy(Buffer, p, static_cast<size_t>(Size));
  // Closes the gap so that valid bytes always start at offset 0. Taking 400 of 1000 moves bytes
  // 400 to 999 down to 0 to 599. The cost grows with what remains, not with what is taken.
  std::memmove(p, p + Size, static_cast<size_t>(FDataSize - Size));
  FDataSize -= Size;
}

// Unlike ExtractData, asking for too much returns false and leaves the track untouched. A channel
// with a null plane, or every channel when APBuffers is null, still loses its bytes, so passing
// null discards data and keeps the channels aligned.
bool TKoxTrack::ExtractDataToBuffers(const TKoAudioBufferArray* APBuffers, Integer ADataSize) {
  if (ADataSize < 0 || ADataSize > FDataSize) return false;
  if (ADataSize == 0) return true;
  for (size_t i = 0; i < FData.size(); ++i) {
    TMemoryStream* ch = FData[i].get();
    if (!ch) continue;
    uint8_t* p = ValidBytes(ch, FDataSize);
    uint8_t* plane = APBuffers ? (*APBuffers)[i] : nullptr;
    if (plane) std::memcpy(plane, p, static_cast<size_t>(ADataSize));
    std::memmove(p, p + ADataSize, static_cast<size_t>(FDataSize - ADataSize));
  }
  FDataSize -= ADataSize;
  return true;
}

// ---- decoded frames per source ----

TKoImageItem::TKoImageItem(const TKoHeaderPack& AHeaderPack, Word AVideoIndex)
    : HeaderPack(AHeaderPack), Image(new TKoxBitmap()), VideoIndex(AVideoIndex) {}

// Image is a raw pointer owned by this item, so it must be freed here.
TKoImageItem::~TKoImageItem() { TObject::Free(Image); }

void TKoImageItem::Clear() {
  StartTime = KoxGUIDInfoNow();
  DiffTime = 0;
  Image->FillData(0xFF);
}

TKoImageList::TKoImageList() = default;

TKoImageList::~TKoImageList() { Clear(); }

void TKoImageList::Lock() {
  FCriticalSection.Acquire();
  // Changed only while the section is held, which is why Unlock decrements before it releases.
  ++FLockCount;
}

void TKoImageList::Unlock() {
  --FLockCount;
  FCriticalSection.Release();
}

Integer TKoImageList::GetItemCount() {
  TKoxLockGuard lock(FCriticalSection);
  return Count();
}

// Takes no lock. The caller should hold Lock while it indexes the list and while it uses the item,
// as another thread may delete it.
TKoImageItem* TKoImageList::Items(Integer Index) const { return OwnedItem(FList, Index); }

void TKoImageList::DeleteIndex(Integer Index) { DeleteOwnedItem(FList, Index); }

Integer TKoImageList::IndexOfGUID(const TGUID& AGUIDFrom) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (KoPackGUIDFrom(FList[i]->HeaderPack) == AGUIDFrom) return static_cast<Integer>(i);
  return -1;
}

// The lock covers the search only. The returned item still belongs to the list, so a caller that
// shares the list with other threads needs Lock around both the call and the use.
TKoImageItem* TKoImageList::GetGUID(const TKoHeaderPack& AHeaderPack, Word AVideoIndex) {
  TKoxLockGuard lock(FCriticalSection);
  for (const auto& item : FList)
    if (KoPackGUIDFrom(item->HeaderPack) == KoPackGUIDFrom(AHeaderPack) && item->VideoIndex == AVideoIndex)
      return item.get();
  return nullptr;
}

void TKoImageList::ClearData(const TKoHeaderPack& AHeaderPack) {
  TKoxLockGuard lock(FCriticalSection);
  const Integer i = IndexOfGUID(KoPackGUIDFrom(AHeaderPack));
  if (i >= 0) FList[static_cast<size_t>(i)]->Clear();
}

void TKoImageList::DeleteGUID(const TKoHeaderPack& AHeaderPack) {
  TKoxLockGuard lock(FCriticalSection);
  const Integer i = IndexOfGUID(KoPackGUIDFrom(AHeaderPack));
  if (i >= 0) DeleteIndex(i);
}

// Appends a frame without looking for an earlier one of the same source, then registers the source
// in the timing table or updates it there. A null AImg leaves the new item with its fresh bitmap.
TKoImageItem* TKoImageList::AddGUID(const TKoHeaderPack& AHeaderPack, Word AVideoIndex,
                                    const TKoxBitmap* AImg, Integer hClient, Int64 AStartTime,
                                    Int64 ADiffTime, bool AAllowUpdate) {
  TKoImageItem* item;
  {
    TKoxLockGuard lock(FCriticalSection);
    auto p = std::make_unique<TKoImageItem>(AHeaderPack, AVideoIndex);
    if (AImg) p->Image->AssignKoxBitmap(AImg);
    p->hClient = hClient;
    p->StartTime = AStartTime;
    p->DiffTime = ADiffTime;
    item = p.get();
    FList.push_back(std::move(p));
  }
  GetGUIDInfoWithCreate(KoPackGUIDFrom(AHeaderPack), AStartTime, AAllowUpdate);
  return item;
}

// Holds the list lock across the call to AddGUID, which takes it again, so the critical section
// has to be recursive.
TKoImageItem* TKoImageList::AddImageGUID(const TKoHeaderPack& AHeaderPack, Word AVideoIndex,
                                         const TKoxBitmap* AImg, Integer hClient, Int64 AStartTime,
                                         Int64 ADiffTime, Integer MaxCountFrame, bool AllowUpdateTime) {
  TKoxLockGuard lock(FCriticalSection);
  auto same = [&](const std::unique_ptr<TKoImageItem>& item) {
    return KoPackGUIDFrom(item->HeaderPack) == KoPackGUIDFrom(AHeaderPack) && item->VideoIndex == AVideoIndex;
  };
  // A limit of 1 reuses the held frame in place: pointers to the item stay valid and no bitmap is
  // allocated. This path returns without touching the timing table, and a null AImg keeps the old
  // picture.
  if (MaxCountFrame == 1) {
    auto it = std::find_if(FList.begin(), FList.end(), same);
    if (it != FList.end()) {
      TKoImageItem* item = it->get();
      item->hClient = hClient;
      item->StartTime = AStartTime;
      item->DiffTime = ADiffTime;
      if (AImg) item->Image->AssignKoxBitmap(AImg);
      return item;
    }
  } else {
    const auto count = std::count_if(FList.begin(), FList.end(), same);
    // New frames are pushed at the back, so the first match is the one added earliest.
    if (count > MaxCountFrame) FList.erase(std::find_if(FList.begin(), FList.end(), same));
  }
  return AddGUID(AHeaderPack, AVideoIndex, AImg, hClient, AStartTime, ADiffTime, AllowUpdateTime);
}

// A latency of 0 drops all frames without consulting the timing table. Otherwise a frame goes once
// its stamp, mapped to local time, lies more than ALatency + 100 behind the current time; ACurTime
// 0 means the clock's own time.
void TKoImageList::ClearAllData(Cardinal ALatency, Int64 ACurTime) {
  TKoxLockGuard lock(FCriticalSection);
  if (ALatency == 0) {
    FList.clear();
    return;
  }
  const Int64 now = ACurTime != 0 ? ACurTime : KoxGUIDInfoNow();
  const TWide limit = TWide(now) - ALatency - 100;
  // Lives outside the block below, so the bitmaps are freed after the table lock is released,
  // though still under the list lock.
  std::vector<std::unique_ptr<TKoImageItem>> dropped;
  {
    TKoGUIDTable& t = Table();
    TKoxMutexLock tableLock(t.Lock);
    const Int64 lookup = KoxGUIDInfoNow();
    // Walks backwards so that erasing an element doesn't shift those still to be visited.
    for (size_t i = FList.size(); i-- > 0;) {
      TKoGUIDInfoRef e = FindLocked(t, KoPackGUIDFrom(FList[i]->HeaderPack), lookup);
      if (!e) break;
      Int64 s, r;
      e->GetAnchor(s, r);
      // Example: at 10000 with latency 500 the limit is 9400. A frame stamped 2000 from a source
      // anchored 1000 at 8000 maps to 9000 and is dropped.
      if (TWide(FList[i]->StartTime) + r - s < limit) {
        dropped.push_back(std::move(FList[i]));
        FList.erase(FList.begin() + static_cast<ptrdiff_t>(i));
      }
    }
  }
}

void TKoImageList::Clear() {
  ClearAllData(0, 0);
  // The timing table is shared by the whole process, so this also forgets sources that other lists
  // know; they are anchored anew when next added. The destructor comes through here too.
  ClearAllGUID();
}

// ---- received blocks ----

void TKoBaseDataItem::Clear() { Data.Clear(); }

TKoVideoDataItem::TKoVideoDataItem(TKoDataItem* AOwner, Integer AMediaIndex)
    : TKoBaseDataItem(AOwner, AMediaIndex) {}

TKoVideoDataItem::~TKoVideoDataItem() = default;

// Drops the bytes and the decoding state that refers to them. VideoInfo is kept, so
// PrepareBaseDataItem sets the new encoding itself.
void TKoVideoDataItem::Clear() {
  TKoBaseDataItem::Clear();
  LastImg.reset();
  StartsSearched = 0;
  ChangedImg = 0;
  NumFrame = 0;
}

TKoxBitmap* TKoVideoDataItem::GetLastImg() {
  if (!LastImg) LastImg = std::make_unique<TKoxBitmap>();
  return LastImg.get();
}

namespace {
TKoAudioInfo StartAudioInfo() {
  TKoAudioInfo a;
  a.SamplesPerSec = 8000;
  a.BitsPerSample = kobps8;
  a.Channels = 1;
  return a;
}
}  // namespace

TKoAudioDataItem::TKoAudioDataItem(TKoDataItem* AOwner, Integer AMediaIndex)
    : TKoBaseDataItem(AOwner, AMediaIndex), AudioInfo(StartAudioInfo()) {}

void TKoAudioDataItem::Clear() {
  TKoBaseDataItem::Clear();
  AudioInfo = StartAudioInfo();
  ReadState.reset();
}

void TKoFileDataItem::Clear() {
  TKoBaseDataItem::Clear();
  FileInfo = TKoFileInfo{};
}

TKoDataItem::TKoDataItem(Integer AKey, const TKoHeaderPack& AHeaderPack)
    : TypeData(static_cast<Byte>(AKey & 0xFF)), Key(AKey), HeaderPack(AHeaderPack) {}

TKoDataItem::~TKoDataItem() = default;

TKoBaseDataItem* TKoDataItem::Items(Integer Index) const { return OwnedItem(FList, Index); }

// Returns null when the index is unknown and IsCreate is false, or when TypeData has no case
// below. Pointers stay valid while the vector grows, because it stores unique_ptrs and not the
// items themselves.
TKoBaseDataItem* TKoDataItem::GetDataByMediaIndex(Integer AMediaIndex, bool IsCreate) {
  for (const auto& sub : FList)
    if (sub->MediaIndex == AMediaIndex) return sub.get();
  if (!IsCreate) return nullptr;
  std::unique_ptr<TKoBaseDataItem> sub;
  switch (TypeData) {
    case 1:
      sub = std::make_unique<TKoVideoDataItem>(this, AMediaIndex);
      break;
    case 2:
      sub = std::make_unique<TKoAudioDataItem>(this, AMediaIndex);
      break;
    case 4:
    case 8:
      sub = std::make_unique<TKoBaseDataItem>(this, AMediaIndex);
      break;
    case 16:
      sub = std::make_unique<TKoFileDataItem>(this, AMediaIndex);
      break;
    default:
      return nullptr;
  }
  // Stamped at creation so that an empty sub-item isn't taken for an idle one at the next trim.
  sub->LastAdd = KoxGUIDInfoNow();
  FList.push_back(std::move(sub));
  return FList.back().get();
}

void TKoDataItem::DeleteIf(const std::function<bool(TKoBaseDataItem*)>& Doomed) {
  FList.erase(std::remove_if(FList.begin(), FList.end(), [&](const auto& Sub) { return Doomed(Sub.get()); }),
              FList.end());
}

// Finds or creates the sub-item for a block and empties it when the format changes, since bytes of
// two formats in one buffer could not be told apart. The casts hold because GetDataByMediaIndex
// picks the class by the same TypeData. Types other than 1 and 2 share media index 0, and an
// unknown type yields null.
TKoBaseDataItem* TKoDataItem::PrepareBaseDataItem(const TKoInfo& AInfo) {
  if (TypeData == 1) {
    auto* v = static_cast<TKoVideoDataItem*>(GetDataByMediaIndex(AInfo.MediaIndex, true));
    if (v->VideoInfo.Encoding != AInfo.VideoInfo.Encoding) {
      v->Clear();
      v->VideoInfo.Encoding = AInfo.VideoInfo.Encoding;
    }
    return v;
  }
  if (TypeData == 2) {
    auto* a = static_cast<TKoAudioDataItem*>(GetDataByMediaIndex(AInfo.MediaIndex, true));
    const TKoAudioInfo& n = AInfo.AudioInfo;
    if (a->AudioInfo.SamplesPerSec != n.SamplesPerSec || a->AudioInfo.BitsPerSample != n.BitsPerSample ||
        a->AudioInfo.Channels != n.Channels) {
      a->Clear();
      // Must follow Clear, which puts the starting audio format back.
      a->AudioInfo = n;
    }
    return a;
  }
  return GetDataByMediaIndex(0, true);
}

// Bytes must not point into Item->Data, as resizing may move that memory; AddDataStream makes a
// copy for this case.
TKoBaseDataItem* TKoDataItem::Append(TKoBaseDataItem* Item, const void* Bytes, int64_t Count) {
  TMemoryStream& d = Item->Data;
  int64_t old = d.Size();
  if (TypeData == 1 && old + Count > kKoMaxVideoDataSize) {
    // A stalled consumer must not let one source's video grow without end:
    // keep only the newest bytes.
    const int64_t keep = std::max<int64_t>(kKoMaxVideoDataSize - Count, 0);
    auto* p = static_cast<uint8_t*>(d.Memory());
    if (keep > 0) std::memmove(p, p + (old - keep), static_cast<size_t>(keep));
    d.SetSize(keep);
    old = keep;
  }
  d.SetSize(old + Count);
  std::memcpy(static_cast<uint8_t*>(d.Memory()) + old, Bytes, static_cast<size_t>(Count));
  Item->LastAdd = KoxGUIDInfoNow();
  // A running total of bytes received; cutting or clearing the data does not lower it.
  Item->Appended += static_cast<uint64_t>(Count);
  return Item;
}

TKoBaseDataItem* TKoDataItem::AddDataStream(TMemoryStream* AData, Integer SourceSize, const TKoInfo& AInfo) {
  TKoBaseDataItem* item = PrepareBaseDataItem(AInfo);
  if (!item || !AData || AData->Size() == 0) return item;
  const int64_t size = AData->Size();
  // SourceSize 0 takes the whole stream and ignores its position; any other value takes that many
  // bytes from the current position. With 1000 bytes at position 200, a SourceSize of 900 fails
  // the test below, because 200 exceeds 1000 - 900.
  const int64_t from = SourceSize == 0 ? 0 : AData->Position();
  const int64_t n = SourceSize == 0 ? size : SourceSize;
  // A stream shorter than announced appends nothing and keeps what is held.
  if (n <= 0 || from < 0 || from > size - n) return item;
  const auto* src = static_cast<const uint8_t*>(AData->Memory()) + from;
  if (AData == &item->Data) {
    const std::vector<uint8_t> copy(src, src + n);
    return Append(item, copy.data(), n);
  }
  return Append(item, src, n);
}

TKoBaseDataItem* TKoDataItem::AddDataBuffer(const void* Buf, Integer BufSize, const TKoInfo& AInfo) {
  TKoBaseDataItem* item = PrepareBaseDataItem(AInfo);
  if (!item || !Buf || BufSize <= 0) return item;
  return Append(item, Buf, BufSize);
}

void TKoDataItem::Clear() { FList.clear(); }

TKoDataList::~TKoDataList() = default;

TKoDataItem* TKoDataList::Items(Integer Index) const { return OwnedItem(FList, Index); }

void TKoDataList::DeleteIndex(Integer Index) {
  TKoxLockGuard lock(FListCriticalSection);
  DeleteOwnedItem(FList, Index);
  // Erasing shifts the later items down by one, so the positions held in FIndex must be rebuilt.
  ReindexLocked();
  CountLocked();
}

TKoDataList::TKoDataKey TKoDataList::KeyOf(const TKoHeaderPack& AHeaderPack, Integer AKey) {
  uint8_t b[16];
  KoPackGUIDFrom(AHeaderPack).ToBytes(b);
  TKoDataKey k{};
  std::memcpy(&k.Lo, b, 8);
  std::memcpy(&k.Hi, b + 8, 8);
  k.Key = AKey;
  return k;
}

void TKoDataList::ReindexLocked() {
  FIndex.clear();
  for (size_t i = 0; i < FList.size(); ++i)
    FIndex.emplace(KeyOf(FList[i]->HeaderPack, FList[i]->Key), static_cast<Integer>(i));
}

// A key of 0 matches any key of that GUID and costs a linear scan; other keys go through FIndex,
// which must therefore be in step with FList whenever the lock is released.
Integer TKoDataList::IndexOf(const TKoHeaderPack& AHeaderPack, Integer AKey) const {
  if (AKey != 0) {
    const auto it = FIndex.find(KeyOf(AHeaderPack, AKey));
    return it == FIndex.end() ? -1 : it->second;
  }
  for (size_t i = 0; i < FList.size(); ++i) {
    const TKoDataItem* item = FList[i].get();
    if (KoPackGUIDFrom(item->HeaderPack) == KoPackGUIDFrom(AHeaderPack)) return static_cast<Integer>(i);
  }
  return -1;
}

// Ignores the GUID and returns the first item with this key, or the very first item when AKey is
// 0, so ClearKey and DeleteKey act on one item at most.
Integer TKoDataList::IndexOfKey(Integer AKey) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (AKey == 0 || FList[i]->Key == AKey) return static_cast<Integer>(i);
  return -1;
}

void TKoDataList::Clear() {
  TKoxLockGuard lock(FListCriticalSection);
  FList.clear();
  FList.shrink_to_fit();
  FIndex = {};
  CountLocked();
}

void TKoDataList::ClearKey(Integer AKey) {
  TKoxLockGuard lock(FListCriticalSection);
  const Integer i = IndexOfKey(AKey);
  if (i >= 0) FList[static_cast<size_t>(i)]->Clear();
  CountLocked();
}

void TKoDataList::ClearData(const TKoHeaderPack& AHeaderPack, Integer AKey) {
  TKoxLockGuard lock(FListCriticalSection);
  const Integer i = IndexOf(AHeaderPack, AKey);
  if (i >= 0) FList[static_cast<size_t>(i)]->Clear();
  CountLocked();
}

void TKoDataList::DeleteKey(Integer AKey) {
  TKoxLockGuard lock(FListCriticalSection);
  const Integer i = IndexOfKey(AKey);
  if (i >= 0) DeleteIndex(i);
}

void TKoDataList::DeleteGUID(const TKoHeaderPack& AHeaderPack, Integer AKey) {
  TKoxLockGuard lock(FListCriticalSection);
  const Integer i = IndexOf(AHeaderPack, AKey);
  if (i >= 0) DeleteIndex(i);
}

TKoDataItem* TKoDataList::GetGUID(const TKoHeaderPack& AHeaderPack, Integer AKey) {
  TKoxLockGuard lock(FListCriticalSection);
  const Integer i = IndexOf(AHeaderPack, AKey);
  return i >= 0 ? FList[static_cast<size_t>(i)].get() : nullptr;
}

// Always makes a new item, even if the source is already listed; AddDataGUID is the method that
// looks first. A stream with memory but no bytes still registers the source yet returns null, and
// the next trim removes such an item because it has no sub-items.
TKoBaseDataItem* TKoDataList::AddGUID(const TKoHeaderPack& AHeaderPack, TMemoryStream* AData,
                                      Integer SourceSize, Integer AKey, const TKoInfo& AInfo) {
  TKoxLockGuard lock(FListCriticalSection);
  if (!AData || !AData->Memory()) return nullptr;
  FList.push_back(std::make_unique<TKoDataItem>(AKey, AHeaderPack));
  FIndex.emplace(KeyOf(AHeaderPack, AKey), static_cast<Integer>(FList.size() - 1));
  if (AData->Size() == 0) return nullptr;
  TKoDataItem* item = FList.back().get();
  return Added(item, 0, 0, item->AddDataStream(AData, SourceSize, AInfo));
}

TKoBaseDataItem* TKoDataList::AddGUID2(const TKoHeaderPack& AHeaderPack, const void* Buf, Integer BufSize,
                                       Integer AKey, const TKoInfo& AInfo) {
  TKoxLockGuard lock(FListCriticalSection);
  if (!Buf) return nullptr;
  FList.push_back(std::make_unique<TKoDataItem>(AKey, AHeaderPack));
  FIndex.emplace(KeyOf(AHeaderPack, AKey), static_cast<Integer>(FList.size() - 1));
  if (BufSize <= 0) return nullptr;
  TKoDataItem* item = FList.back().get();
  return Added(item, 0, 0, item->AddDataBuffer(Buf, BufSize, AInfo));
}

TKoBaseDataItem* TKoDataList::AddDataGUID(const TKoHeaderPack& AHeaderPack, TMemoryStream* AData,
                                          Integer SourceSize, Integer AKey, const TKoInfo& AInfo) {
  if (!AData || AData->Size() == 0) return nullptr;
  // Held from the search through the addition, so no other thread can add or delete the same
  // source in between. AddGUID locks again, which needs a recursive section.
  TKoxLockGuard lock(FListCriticalSection);
  const Integer i = IndexOf(AHeaderPack, AKey);
  if (i < 0) return AddGUID(AHeaderPack, AData, SourceSize, AKey, AInfo);
  return AddToItem(FList[static_cast<size_t>(i)].get(), AInfo,
                   [&](TKoDataItem* Item) { return Item->AddDataStream(AData, SourceSize, AInfo); });
}

TKoBaseDataItem* TKoDataList::AddBufGUID(const TKoHeaderPack& AHeaderPack, const void* Buf, Integer BufSize,
                                         Integer AKey, const TKoInfo& AInfo) {
  if (!Buf || BufSize <= 0) return nullptr;
  TKoxLockGuard lock(FListCriticalSection);
  const Integer i = IndexOf(AHeaderPack, AKey);
  if (i < 0) return AddGUID2(AHeaderPack, Buf, BufSize, AKey, AInfo);
  return AddToItem(FList[static_cast<size_t>(i)].get(), AInfo,
                   [&](TKoDataItem* Item) { return Item->AddDataBuffer(Buf, BufSize, AInfo); });
}

TKoBaseDataItem* TKoDataList::AddToItem(TKoDataItem* AItem, const TKoInfo& AInfo,
                                        const std::function<TKoBaseDataItem*(TKoDataItem*)>& Add) {
  const Integer subs = AItem->Count();
  TKoBaseDataItem* sub = AItem->GetDataByMediaIndex(AInfo.MediaIndex, false);
  const int64_t before = sub ? sub->Data.Size() : 0;
  return Added(AItem, subs, before, Add(AItem));
}

TKoBaseDataItem* TKoDataList::Added(TKoDataItem* AItem, Integer SubsBefore, int64_t BytesBefore,
                                    TKoBaseDataItem* ASub) {
  const Integer subs = AItem->Count() - SubsBefore;
  if (subs > 0) FSourceCount.fetch_add(subs, std::memory_order_relaxed);
  if (ASub) {
    // May be negative: a format change or the video cap can leave fewer bytes than before. Going
    // from 900 held to 200 adds -700 to the total.
    const int64_t grown = ASub->Data.Size() - BytesBefore;
    if (BytesBefore == 0 && ASub->Data.Size() > 0) FPendingSources.fetch_add(1, std::memory_order_relaxed);
    FPendingBytes.fetch_add(grown, std::memory_order_relaxed);
  }
  // A bound of 0 or less means unlimited. Testing the running counters keeps the usual addition
  // from walking the whole list.
  const bool over = (FLimits.MaxSources > 0 && FSourceCount.load(std::memory_order_relaxed) > FLimits.MaxSources) ||
                    (FLimits.MaxBytes > 0 && FPendingBytes.load(std::memory_order_relaxed) > FLimits.MaxBytes);
  if (!over) return ASub;
  // The sub-item just added to is kept: the caller holds it. Room is made
  // for an eighth of the bounds at once, so that a flood of new sources
  // pays for a trim once per many additions, not on each.
  TrimLocked(KoxGUIDInfoNow(), ASub, true);
  return ASub;
}

void TKoDataList::SetLimits(const TKoPendingLimits& ALimits) {
  TKoxLockGuard lock(FListCriticalSection);
  FLimits = ALimits;
}

void TKoDataList::Trim(Int64 ANow) {
  TKoxLockGuard lock(FListCriticalSection);
  TrimLocked(ANow, nullptr, false);
}

// Recounts from the items themselves. Needed after anything that clears or deletes, as those paths
// don't adjust the counters step by step.
void TKoDataList::CountLocked() {
  Integer sources = 0, pending = 0;
  int64_t bytes = 0;
  for (const auto& item : FList) {
    sources += item->Count();
    for (Integer k = 0; k < item->Count(); ++k) {
      const int64_t n = item->Items(k)->Data.Size();
      if (n > 0) ++pending;
      bytes += n;
    }
  }
  FSourceCount.store(sources, std::memory_order_relaxed);
  FPendingSources.store(pending, std::memory_order_relaxed);
  FPendingBytes.store(bytes, std::memory_order_relaxed);
}

// Works in two passes: first by age, then by the bounds, oldest additions first. AKeep is spared
// in both, so the list can remain above a bound if that sub-item alone exceeds it.
void TKoDataList::TrimLocked(Int64 ANow, const TKoBaseDataItem* AKeep, bool AMakeRoom) {
  TKoPendingLimits L = FLimits;
  if (AMakeRoom) {
    // Example: a bound of 1000 is trimmed to 875. Below 8 the integer division gives 0 and the
    // bound stays as it is.
    L.MaxSources -= L.MaxSources / 8;
    L.MaxBytes -= L.MaxBytes / 8;
  }
  const auto dropEmptyItems = [this] {
    const size_t before = FList.size();
    FList.erase(std::remove_if(FList.begin(), FList.end(), [](const auto& I) { return I->Count() == 0; }),
                FList.end());
    if (FList.size() != before) ReindexLocked();
  };
  // Stale bytes go; idle sources are forgotten.
  for (const auto& item : FList)
    item->DeleteIf([&](TKoBaseDataItem* Sub) {
      if (Sub == AKeep) return false;
      const Int64 age = ANow - Sub->LastAdd;
      // With StaleMs 5000 and IdleMs 60000, a sub-item aged 10000 loses its bytes but stays
      // listed. One aged 70000 is emptied here and then removed by the next line, which looks at
      // the size after the clearing.
      if (L.StaleMs > 0 && age > L.StaleMs && Sub->Data.Size() > 0) Sub->Clear();
      return L.IdleMs > 0 && age > L.IdleMs && Sub->Data.Size() == 0;
    });
  dropEmptyItems();
  // Then, beyond a bound, the sources added to longest ago.
  struct TSource {
    Int64 LastAdd;
    TKoBaseDataItem* Sub;
  };
  // Collected after the first pass, because that pass may have freed sub-items; the raw pointers
  // are good until the DeleteIf below.
  std::vector<TSource> live;
  int64_t bytes = 0;
  for (const auto& item : FList)
    for (Integer k = 0; k < item->Count(); ++k) {
      TKoBaseDataItem* sub = item->Items(k);
      live.push_back({sub->LastAdd, sub});
      bytes += sub->Data.Size();
    }
  size_t count = live.size();
  const auto sourcesOver = [&] { return L.MaxSources > 0 && count > static_cast<size_t>(L.MaxSources); };
  const auto bytesOver = [&] { return L.MaxBytes > 0 && bytes > L.MaxBytes; };
  if (sourcesOver() || bytesOver()) {
    std::stable_sort(live.begin(), live.end(),
                     [](const TSource& A, const TSource& B) { return A.LastAdd < B.LastAdd; });
    std::vector<const TKoBaseDataItem*> doomed;
    for (const TSource& s : live) {
      if (!sourcesOver() && !bytesOver()) break;
      if (s.Sub == AKeep) continue;
      bytes -= s.Sub->Data.Size();
      // Too many sources means the entry has to go; if only the bytes are over, emptying it is
      // enough and the source stays known.
      if (sourcesOver()) {
        doomed.push_back(s.Sub);
        --count;
      } else {
        s.Sub->Clear();
      }
    }
    if (!doomed.empty()) {
      // Sorted for the binary search below, which keeps a large trim from comparing every sub-item
      // with every doomed one.
      std::sort(doomed.begin(), doomed.end());
      for (const auto& item : FList)
        item->DeleteIf(
            [&](TKoBaseDataItem* Sub) { return std::binary_search(doomed.begin(), doomed.end(), Sub); });
      dropEmptyItems();
    }
  }
  // A list that held a flood gives its slots back once it is small again.
  if (FList.capacity() > 64 && FList.size() < FList.capacity() / 4) {
    FList.shrink_to_fit();
  }
  CountLocked();
}

TKoBaseDataItem* TKoDataList::AddDataGUIDByItem(const TKoHeaderPack& AHeaderPack, Integer AKey,
                                                TKoBaseDataItem* ABDI) {
  if (!ABDI || !ABDI->Data.Memory()) return nullptr;
  TKoInfo info;
  info.MediaIndex = static_cast<Word>(ABDI->MediaIndex);
  // A sub-item without an owner gets type 0, so none of the format details are copied and info
  // keeps its defaults.
  const Byte type = ABDI->Owner ? ABDI->Owner->TypeData : 0;
  if (auto* v = dynamic_cast<TKoVideoDataItem*>(ABDI); v && type == 1) info.VideoInfo = v->VideoInfo;
  if (auto* a = dynamic_cast<TKoAudioDataItem*>(ABDI); a && type == 2) info.AudioInfo = a->AudioInfo;
  if (auto* f = dynamic_cast<TKoFileDataItem*>(ABDI); f && type == 16) info.FileInfo = f->FileInfo;
  // SourceSize 0 copies all the bytes whatever the stream's position. The source may even be the
  // sub-item being added to, which AddDataStream handles by copying first.
  return AddDataGUID(AHeaderPack, &ABDI->Data, 0, AKey, info);
}

// Not a pure lookup: a media index not seen before gets an empty sub-item. Null means that the
// source is not listed or that its type has no sub-item class.
TKoBaseDataItem* TKoDataList::GetItemByGUID(const TKoHeaderPack& AHeaderPack, Integer AKey,
                                            Integer AMediaIndex) {
  TKoxLockGuard lock(FListCriticalSection);
  const Integer i = IndexOf(AHeaderPack, AKey);
  return i >= 0 ? FList[static_cast<size_t>(i)]->GetDataByMediaIndex(AMediaIndex, true) : nullptr;
}

// ---- TKoTrackData ----

void TKoTrackData::Assign(const TKoTrackData* Sender) {
  if (!Sender || Sender == this) return;
  UserGUID = Sender->UserGUID;
  SizeData = Sender->SizeData;
  StartTime = Sender->StartTime;
  MSecTime = Sender->MSecTime;
  AudioDeviceId = Sender->AudioDeviceId;
  AudioInfo = Sender->AudioInfo;
  // SizeData, not the stream's length, decides how much is copied. With SizeData 100 and 60 bytes
  // in the source, the last 40 are zeroed; a negative SizeData is copied as a value but gives an
  // empty buffer.
  const int64_t n = std::max<Integer>(SizeData, 0);
  // The cast only gives access to the stream's methods; the source's bytes are read and its
  // position is not moved.
  TMemoryStream& src = const_cast<TMemoryStream&>(Sender->Data);
  Data.SetSize(n);
  Data.SetPosition(0);
  const int64_t have = std::min<int64_t>(n, src.Size());
  if (have > 0) std::memcpy(Data.Memory(), src.Memory(), static_cast<size_t>(have));
  if (have < n) std::memset(static_cast<uint8_t*>(Data.Memory()) + have, 0, static_cast<size_t>(n - have));
}

}  // namespace kelvora
