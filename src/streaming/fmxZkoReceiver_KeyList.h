// A locked list of receive buffers found by a 64-bit key and, optionally, a
// sender GUID; each buffer carries the decoders for its frames. Exported for
// applications that reassemble streams themselves; the suite's own receive
// path does not use it. Every operation may be called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "rtl/Guid.h"
#include "rtl/Streams.h"
#include "rtl/SyncObjs.h"

namespace kelvora {

class TBitmap;
class TKoImageWrapper;
class TWavelet;
class TKoKeyList;

// One stream being collected, with its decoding objects (all owned).
class TKoKeyItem : public TObject {
public:
  explicit TKoKeyItem(Int64 AKey);
  TKoKeyItem(Int64 AKey, const TGUID& AGUIDFrom);
  ~TKoKeyItem() override;
  TKoKeyItem(const TKoKeyItem&) = delete;
  TKoKeyItem& operator=(const TKoKeyItem&) = delete;

  // Starts the item over: counters reset, both streams emptied.
  void Clear();

  TKoKeyList* Owner = nullptr;
  Int64 Key;
  TGUID nGUIDFrom;
  TMemoryStream ReceiveStream;
  TMemoryStream JPEGStream;
  std::unique_ptr<TKoImageWrapper> Jpg;
  std::unique_ptr<TBitmap> ShaderImg;
  std::unique_ptr<TWavelet> Wavelet;
  Integer OldChangedImg = 0;
  Integer PartStart = 0;
  Word IndexPart = 0;
  bool IsFirst = true;
};

// The items, oldest first. Items handed out are not locked: the caller must
// not use one that another thread may delete.
class TKoKeyList : public TObject {
public:
  // Beyond this the oldest items are dropped.
  static constexpr Integer MaxItems = 9999;

  TKoKeyList() = default;
  ~TKoKeyList() override;
  TKoKeyList(const TKoKeyList&) = delete;
  TKoKeyList& operator=(const TKoKeyList&) = delete;

  // A new item holding AData's bytes from its position to its end; nil for
  // a missing stream.
  TKoKeyItem* AddKey(Int64 Key, TStream* AData);
  TKoKeyItem* AddKeyGUID(Int64 Key, const TGUID& GUIDFrom, TStream* AData);
  // Appends AData's remaining bytes to the first item of the key (a new one
  // when none); nil when nothing remains in AData.
  TKoKeyItem* AddData(Int64 Key, TStream* AData);
  TKoKeyItem* AddDataGUID(Int64 Key, const TGUID& GUIDFrom, TStream* AData);
  TKoKeyItem* GetKey(Int64 Key);
  TKoKeyItem* GetKeyGUID(Int64 Key, const TGUID& GUIDFrom);
  void ClearData(Int64 Key);
  void ClearDataGUID(Int64 Key, const TGUID& GUIDFrom);
  // Every item of the key.
  void DeleteKey(Int64 Key);
  // Only the first item of the key and GUID.
  void DeleteKeyGUID(Int64 Key, const TGUID& GUIDFrom);
  // Clear of every item; the items stay.
  void Clear();
  void CutKey();
  Integer Count();

protected:
  // Without the lock: for use inside the locked operations.
  void DeleteIndex(Integer Index);

private:
  Integer Find(Int64 Key, const TGUID* GUIDFrom);
  TKoKeyItem* Append(TKoKeyItem* Item, TStream* AData);
  void CutKeyLocked();
  TKoKeyItem* AddDataImpl(Int64 Key, const TGUID* GUIDFrom, TStream* AData);

  TCriticalSection FCriticalSection;
  std::vector<std::unique_ptr<TKoKeyItem>> List;  // guarded by FCriticalSection
};

}  // namespace kelvora
