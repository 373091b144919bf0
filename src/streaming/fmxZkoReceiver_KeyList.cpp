/*
 * Collects incoming bytes into items looked up by key and optional sender GUID, searching from the
 * oldest item. The public operations take FCriticalSection first and then use Find, Append,
 * DeleteIndex and CutKeyLocked, which rely on the caller holding it. AddData extends the first
 * match or starts a new item, while AddKey starts one each time, so a key can occur more than
 * once. New items go to the back and trimming removes from the front, so an item just added
 * survives the trim and its pointer can be returned.
 */
#include "streaming/fmxZkoReceiver_KeyList.h"

#include "fmx/Graphics.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZkoWavelet.h"

namespace kelvora {

// ---- TKoKeyItem ----

TKoKeyItem::TKoKeyItem(Int64 AKey) : TKoKeyItem(AKey, TGUID{}) {}

// The decoders are created with the item and live as long as it does; Clear leaves them in place.
TKoKeyItem::TKoKeyItem(Int64 AKey, const TGUID& AGUIDFrom)
    : Key(AKey),
      nGUIDFrom(AGUIDFrom),
      Jpg(std::make_unique<TKoImageWrapper>()),
      ShaderImg(std::make_unique<TBitmap>()),
      Wavelet(std::make_unique<TWavelet>()) {}

// Defined here because the header only forward-declares the decoder classes, and unique_ptr needs
// the complete types to delete them.
TKoKeyItem::~TKoKeyItem() = default;

// Key, GUID, decoders and OldChangedImg keep their values.
void TKoKeyItem::Clear() {
  PartStart = 0;
  IndexPart = 0;
  IsFirst = true;
  ReceiveStream.Clear();
  JPEGStream.Clear();
}

// ---- TKoKeyList ----

TKoKeyList::~TKoKeyList() {
  TKoxLockGuard g(FCriticalSection);
  List.clear();
}

// A null GUIDFrom matches an item from any sender. Returns -1 when nothing matches.
Integer TKoKeyList::Find(Int64 Key, const TGUID* GUIDFrom) {
  for (size_t i = 0; i < List.size(); ++i)
    if (List[i]->Key == Key && (!GUIDFrom || List[i]->nGUIDFrom == *GUIDFrom)) return Integer(i);
  return -1;
}

// Seeks to the end before writing because the previous call left the position at 0. With 100 bytes
// held and AData at position 10 of 50, 40 bytes are copied and the item then holds 140.
TKoKeyItem* TKoKeyList::Append(TKoKeyItem* Item, TStream* AData) {
  Item->ReceiveStream.SetPosition(Item->ReceiveStream.Size());
  const int64_t left = AData->Size() - AData->Position();
  if (left > 0) Item->ReceiveStream.CopyFrom(AData, left);
  Item->ReceiveStream.SetPosition(0);
  return Item;
}

void TKoKeyList::CutKeyLocked() {
  while (List.size() > size_t(MaxItems)) DeleteIndex(0);
}

TKoKeyItem* TKoKeyList::AddKey(Int64 Key, TStream* AData) {
  if (!AData) return nullptr;
  TKoxLockGuard g(FCriticalSection);
  List.push_back(std::make_unique<TKoKeyItem>(Key));
  TKoKeyItem* item = Append(List.back().get(), AData);
  CutKeyLocked();
  return item;
}

TKoKeyItem* TKoKeyList::AddKeyGUID(Int64 Key, const TGUID& GUIDFrom, TStream* AData) {
  if (!AData) return nullptr;
  TKoxLockGuard g(FCriticalSection);
  List.push_back(std::make_unique<TKoKeyItem>(Key, GUIDFrom));
  TKoKeyItem* item = Append(List.back().get(), AData);
  CutKeyLocked();
  return item;
}

TKoKeyItem* TKoKeyList::AddDataImpl(Int64 Key, const TGUID* GUIDFrom, TStream* AData) {
  // Unlike AddKey, which makes an item even from an exhausted stream, this refuses to start one
  // without bytes.
  if (!AData || AData->Size() - AData->Position() <= 0) return nullptr;
  TKoxLockGuard g(FCriticalSection);
  const Integer i = Find(Key, GUIDFrom);
  if (i >= 0) return Append(List[size_t(i)].get(), AData);
  List.push_back(GUIDFrom ? std::make_unique<TKoKeyItem>(Key, *GUIDFrom) : std::make_unique<TKoKeyItem>(Key));
  TKoKeyItem* item = Append(List.back().get(), AData);
  CutKeyLocked();
  return item;
}

TKoKeyItem* TKoKeyList::AddData(Int64 Key, TStream* AData) { return AddDataImpl(Key, nullptr, AData); }

TKoKeyItem* TKoKeyList::AddDataGUID(Int64 Key, const TGUID& GUIDFrom, TStream* AData) {
  return AddDataImpl(Key, &GUIDFrom, AData);
}

TKoKeyItem* TKoKeyList::GetKey(Int64 Key) {
  TKoxLockGuard g(FCriticalSection);
  const Integer i = Find(Key, nullptr);
  return i >= 0 ? List[size_t(i)].get() : nullptr;
}

TKoKeyItem* TKoKeyList::GetKeyGUID(Int64 Key, const TGUID& GUIDFrom) {
  TKoxLockGuard g(FCriticalSection);
  const Integer i = Find(Key, &GUIDFrom);
  return i >= 0 ? List[size_t(i)].get() : nullptr;
}

void TKoKeyList::ClearData(Int64 Key) {
  TKoxLockGuard g(FCriticalSection);
  const Integer i = Find(Key, nullptr);
  if (i >= 0) List[size_t(i)]->Clear();
}

void TKoKeyList::ClearDataGUID(Int64 Key, const TGUID& GUIDFrom) {
  TKoxLockGuard g(FCriticalSection);
  const Integer i = Find(Key, &GUIDFrom);
  if (i >= 0) List[size_t(i)]->Clear();
}

void TKoKeyList::DeleteKey(Int64 Key) {
  TKoxLockGuard g(FCriticalSection);
  // Runs backwards so that an erase does not shift the indexes still to be visited.
  for (Integer i = Integer(List.size()) - 1; i >= 0; --i)
    if (List[size_t(i)]->Key == Key) DeleteIndex(i);
}

void TKoKeyList::DeleteKeyGUID(Int64 Key, const TGUID& GUIDFrom) {
  TKoxLockGuard g(FCriticalSection);
  const Integer i = Find(Key, &GUIDFrom);
  if (i >= 0) DeleteIndex(i);
}

void TKoKeyList::Clear() {
  TKoxLockGuard g(FCriticalSection);
  for (auto& item : List) item->Clear();
}

void TKoKeyList::CutKey() {
  TKoxLockGuard g(FCriticalSection);
  CutKeyLocked();
}

Integer TKoKeyList::Count() {
  TKoxLockGuard g(FCriticalSection);
  return Integer(List.size());
}

void TKoKeyList::DeleteIndex(Integer Index) {
  if (Index < 0 || size_t(Index) >= List.size()) return;
  List.erase(List.begin() + Index);
}

}  // namespace kelvora
