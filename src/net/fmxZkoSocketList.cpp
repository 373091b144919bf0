/*
 * Gathers received bytes into items found by socket, or by socket and sender GUID, and turns them
 * into packet data. Stream bytes enter through AddData or AddDataGUID at the end of RecvStream;
 * from there UnPack inflates a range in place, while UnPackPackage moves finished blocks into tmp
 * and needs DataLen and the stream's position set beforehand. Numbered datagram blocks enter
 * through AddBlock instead, which keeps RecvStream aligned so that its first slot belongs to
 * MinIndex. Clear resets an item's packet fields between packets. Deletions by socket or key end
 * in DeleteIndex, which spares locked items; the list's destructor does not.
 */
#include "net/fmxZkoSocketList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/fmxZkoType_Packets.h"

namespace kelvora {

namespace {

// Unread bytes of a stream: from its position to its end.
Int64 Unread(TStream* S) { return S ? std::max<Int64>(0, S->Size() - S->Position()) : 0; }

// Appends the unread bytes of Src to Dest's end; Src's position does not move.
void AppendUnread(TMemoryStream* Dest, TStream* Src) {
  Int64 n = Unread(Src);
  if (n <= 0) return;
  Int64 pos = Src->Position();
  Int64 at = Dest->Size();
  // The stream grows before Memory() is taken, since growing may move the buffer. A short read is
  // cut off again below, so no unread tail is left as data.
  Dest->SetSize(at + n);
  Int64 got = Src->Read(static_cast<uint8_t*>(Dest->Memory()) + at, n);
  if (got < n) Dest->SetSize(at + std::max<Int64>(0, got));
  Src->SetPosition(pos);
}

// Drops the first N bytes of a memory stream; the rest moves to its start.
void DropFront(TMemoryStream* S, Int64 N) {
  Int64 size = S->Size();
  // N is held within the stream, so a count past the end just empties it. With nothing to drop,
  // the position stays where it was; otherwise it returns to 0.
  N = std::clamp<Int64>(N, 0, size);
  if (N == 0) return;
  auto* mem = static_cast<uint8_t*>(S->Memory());
  std::memmove(mem, mem + N, static_cast<size_t>(size - N));
  S->SetSize(size - N);
  S->SetPosition(0);
}

Int64 Abs64(Int64 v) { return v < 0 ? -v : v; }

// a and b lie more than T apart in all three senses of the 16-bit ring.
bool Far(Int64 a, Int64 b, Int64 T) {
  const Int64 P = TKoSocketList::IndexPeriod;
  // The plain distance covers indices on one side of the wrap, the other two cover either one
  // having wrapped. For a = 5, b = 65530, T = 10 the last gives 11, so they are far; b = 65531
  // gives 10, so they are near.
  return Abs64(b - a) > T && Abs64(b - a + P) > T && Abs64(a - b + P) > T;
}

}  // namespace

// ---- TKoSocketItem ----

TKoSocketItem::TKoSocketItem(TKoSocket ASocket) : TKoSocketItem(ASocket, GUID_NULL) {}

TKoSocketItem::TKoSocketItem(TKoSocket ASocket, const TGUID& AGUIDFrom)
    : vSocket(ASocket),
      vGUIDFrom(AGUIDFrom),
      RecvStream(new TMappedMemoryStream),
      tmp(new TMappedMemoryStream) {}

TKoSocketItem::~TKoSocketItem() {
  FDestroying = true;
  // The owner hears of it while both streams still exist. The cast yields null for a missing owner
  // or one without the interface, and then nobody is called.
  if (auto* owner = dynamic_cast<ISocketItemOwner*>(Owner)) {
    try {
      owner->SocketItemDestroyed();
    } catch (...) {
      // A destructor must not throw; the owner's own lock is already left.
    }
  }
  delete RecvStream;
  delete tmp;
  RecvStream = tmp = nullptr;
  LockCount = 0;
}

void TKoSocketItem::ClearFileInfo() {
  Info.FileInfo.FileName.clear();
  Info.FileInfo.FileOffs = 0;
  Info.FileInfo.TotalFileSize = 0;
}

// MinIndex, MaxIndex, Handed and Consumed are not reset here, so the datagram window carries on
// across a Clear.
void TKoSocketItem::Clear(bool IsClearBuffer) {
  OldIndex = 0;
  if (IsClearBuffer) {
    RecvStream->Clear();
  } else {
    // Keep-alives only count when they stand one after another at the start.
    const Int64 n = static_cast<Int64>(MARKER_NULL.size());
    const auto* mem = static_cast<const uint8_t*>(RecvStream->Memory());
    Int64 size = RecvStream->Size(), skip = 0;
    // Counts whole markers only and stops at the first other byte: marker, marker, data, marker
    // leaves data, marker.
    while (skip + n <= size && std::memcmp(mem + skip, MARKER_NULL.data(), static_cast<size_t>(n)) == 0)
      skip += n;
    DropFront(RecvStream, skip);
    RecvStream->SetPosition(0);
  }
  UseGUID = false;
  vGUIDTo = GUID_NULL;
  HeaderSize = 0;
  DataSize = 0;
  tData = 0;
  IndxPart = 0;
  DataLen = 0;
  LoadData = 0;
  ClearFileInfo();
  DataPos = 0;
  TypeCompression = kotcNone;
}

void TKoSocketItem::ClearRecv(bool IsClearAll) {
  if (IsClearAll || RecvStream->Size() == 0) {
    RecvStream->Clear();
    DataPos = 0;
    return;
  }
  Int64 pos = std::min(RecvStream->Position(), RecvStream->Size());
  DropFront(RecvStream, pos);
  // DataPos counts from the buffer's start, so it slides with the bytes: position 100 and DataPos
  // 140 become 0 and 40. It stops at 0 when it lay inside the dropped part.
  DataPos = std::max<Int64>(0, DataPos - pos);
  if (RecvStream->Size() == 0) DataPos = 0;
}

bool TKoSocketItem::UnPack(Int64 Position, Int64 Len) {
  if (Position < 0 || Position > RecvStream->Size()) return false;
  RecvStream->SetPosition(Position);
  Integer inflated = 0;
  bool ok = UnPackStream(RecvStream, 0, Len, inflated, KO_MAX_PACKET_SIZE);
  // LoadData adds up over several calls for one packet; a failed call leaves it unchanged.
  if (ok) LoadData += inflated;
  return ok;
}

bool TKoSocketItem::UnPackPackage(Int64 sizeHeader) {
  (void)sizeHeader;
  bool result = true;
  const Int64 mlen = static_cast<Int64>(MARKER_COMPRESSION_BEGIN.size());
  DataPos = RecvStream->Position();
  // Blocks are appended, so a packet whose blocks arrive over several calls builds up in tmp in
  // order.
  tmp->Seek(0, TSeekOrigin::soEnd);
  const auto* mem = static_cast<const uint8_t*>(RecvStream->Memory());
  const Int64 size = RecvStream->Size();
  Int64 pos = DataPos;
  // A block is start marker, two-byte length, content, end marker. The loop also stops once
  // DataLen bytes are unpacked, which leaves the bytes of a following packet in the buffer.
  while (pos < size && LoadData < DataLen) {
    const uint8_t* found =
        std::search(mem + pos, mem + size, MARKER_COMPRESSION_BEGIN.begin(), MARKER_COMPRESSION_BEGIN.end());
    if (found == mem + size) break;  // no block start yet: the rest waits
    Int64 begin = found - mem;
    if (begin + mlen + 2 > size) break;  // its length has not arrived
    int16_t L;
    std::memcpy(&L, mem + begin + mlen, 2);
    Int64 content = begin + mlen + 2;
    // The sign of the length selects the form: 300 means 300 compressed bytes, -300 means 300
    // bytes copied as they are, 0 an empty block. Widening to 64 bits first keeps -32768 from
    // overflowing.
    Int64 count = Abs64(L);
    Int64 end = content + count;
    // The end marker stands exactly after the content; the payload may
    // itself hold the marker's bytes, so it is never searched for.
    if (end + mlen > size) break;  // the block is still arriving
    if (std::memcmp(mem + end, MARKER_COMPRESSION_END.data(), static_cast<size_t>(mlen)) != 0) {
      pos = begin + mlen;  // a misplaced start marker: look further
      continue;
    }
    bool inflated = true;
    if (L > 0) {
      RecvStream->SetPosition(content);
      inflated = UnPackStreamEx(RecvStream, tmp, count);
      if (!inflated) result = false;
    } else if (count > 0) {
      tmp->Write(mem + content, count);
    }
    // DataPos moves only past a complete block, even one that failed to inflate, so a bad block is
    // not tried again. Bytes skipped ahead of that block go with it.
    DataPos = end + mlen;
    // This is the full size of tmp, not a running sum, so anything left in tmp from an earlier
    // packet would count towards DataLen.
    if (inflated) LoadData = tmp->Size();
    pos = DataPos;
  }
  RecvStream->SetPosition(DataPos);
  // The drop waits until the loop is over because it shifts the bytes that mem points at. Bytes
  // before the entry position go too, even when no block was complete.
  if (DataPos > 0) {
    DropFront(RecvStream, DataPos);
    DataPos = 0;
  }
  return result;
}

// ---- TKoSocketList ----

TKoSocketList::~TKoSocketList() {
  // LockCount is not looked at here, so no thread may still be using an item when the list goes.
  for (TKoSocketItem* item : FList) delete item;
  FList.clear();
}

void TKoSocketList::Clear() {
  for (TKoSocketItem* item : FList) item->Clear(true);
}

void TKoSocketList::CloseSockets() {
  for (size_t i = 1; i < FList.size(); ++i) {
    if (FList[i]->vSocket != 0) KoxRemoveSocket(FList[i]->vSocket);
  }
}

void TKoSocketList::CutSocket() {
  // The excess is fixed up front because each deletion lowers Count(): 10001 items give 2 passes,
  // and a list within the limit gives none.
  Integer excess = Count() - MaxItems;
  for (Integer i = 0; i < excess && !FList.empty(); ++i) DeleteIndex(0);
}

void TKoSocketList::DeleteIndex(Integer Index) {
  if (Index < 0 || Index >= Count()) return;
  TKoSocketItem* item = FList[static_cast<size_t>(Index)];
  if (item->LockCount != 0) return;
  // The item leaves the list before it is deleted, so the list no longer holds it when its
  // destructor notifies the owner.
  FList.erase(FList.begin() + Index);
  delete item;
}

void TKoSocketList::DeleteSocket(TKoSocket ASocket) {
  // Runs backwards, since a deletion shifts the later items down and a forward loop would step
  // over the next one. Items of every sender on this socket are covered.
  for (Integer i = Count() - 1; i >= 0; --i) {
    if (FList[static_cast<size_t>(i)]->vSocket == ASocket) DeleteIndex(i);
  }
}

void TKoSocketList::DeleteSocketGUID(TKoSocket ASocket, const TGUID& AGUIDFrom) {
  for (Integer i = 0; i < Count(); ++i) {
    const TKoSocketItem* item = FList[static_cast<size_t>(i)];
    if (item->vSocket == ASocket && item->vGUIDFrom == AGUIDFrom) {
      DeleteIndex(i);
      return;
    }
  }
}

// Where several senders share the socket, this finds the item added first.
TKoSocketItem* TKoSocketList::GetSocket(TKoSocket ASocket) const {
  for (TKoSocketItem* item : FList)
    if (item->vSocket == ASocket) return item;
  return nullptr;
}

TKoSocketItem* TKoSocketList::GetSocketGUID(TKoSocket ASocket, const TGUID& AGUIDFrom) const {
  for (TKoSocketItem* item : FList)
    if (item->vSocket == ASocket && item->vGUIDFrom == AGUIDFrom) return item;
  return nullptr;
}

void TKoSocketList::ClearData(TKoSocket Socket) {
  if (TKoSocketItem* item = GetSocket(Socket)) item->Clear(true);
}

void TKoSocketList::ClearDataGUID(TKoSocket Socket, const TGUID& AGUIDFrom) {
  if (TKoSocketItem* item = GetSocketGUID(Socket, AGUIDFrom)) item->Clear(true);
}

// Takes ownership of Item. Cutting works from the front and stops at MaxItems, so the new item
// survives and the returned pointer is valid, but pointers to older unlocked items may not be.
TKoSocketItem* TKoSocketList::Append(TKoSocketItem* Item) {
  FList.push_back(Item);
  if (Count() > MaxItems) CutSocket();
  return Item;
}

// Does not look for an existing item: a second call for one socket adds a second item, while
// GetSocket keeps finding the first.
TKoSocketItem* TKoSocketList::AddSocket(TKoSocket ASocket, TStream* AData) {
  auto* item = new TKoSocketItem(ASocket);
  AppendUnread(item->RecvStream, AData);
  return Append(item);
}

TKoSocketItem* TKoSocketList::AddSocketGUID(TKoSocket ASocket, const TGUID& AGUIDFrom, TStream* AData) {
  auto* item = new TKoSocketItem(ASocket, AGUIDFrom);
  AppendUnread(item->RecvStream, AData);
  return Append(item);
}

TKoSocketItem* TKoSocketList::AddData(TKoSocket ASocket, TStream* AData) {
  if (Unread(AData) <= 0) return nullptr;
  TKoSocketItem* item = GetSocket(ASocket);
  if (!item) return AddSocket(ASocket, AData);
  AppendUnread(item->RecvStream, AData);
  return item;
}

TKoSocketItem* TKoSocketList::AddDataGUID(TKoSocket ASocket, const TGUID& AGUIDFrom, TStream* AData) {
  if (Unread(AData) <= 0) return nullptr;
  TKoSocketItem* item = GetSocketGUID(ASocket, AGUIDFrom);
  if (!item) return AddSocketGUID(ASocket, AGUIDFrom, AData);
  AppendUnread(item->RecvStream, AData);
  return item;
}

TKoSocketItem* TKoSocketList::CreateGUID(TKoSocket ASocket, const TGUID& AGUIDFrom) {
  if (TKoSocketItem* item = GetSocketGUID(ASocket, AGUIDFrom)) return item;
  return Append(new TKoSocketItem(ASocket, AGUIDFrom));
}

TKoSocketItem* TKoSocketList::AddBlock(TKoSocket ASocket, const TGUID& AGUIDFrom, TStream* AData,
                                       Word IndexPart, Integer BlockSize) {
  auto* memData = dynamic_cast<TCustomMemoryStream*>(AData);
  if (!AData || (memData && !memData->Memory())) return nullptr;
  // A zero or negative BlockSize ends here as well, so the slot arithmetic below can rely on a
  // positive size.
  const Int64 len = std::min<Int64>(Unread(AData), BlockSize);
  if (len <= 0) return nullptr;
  const Int64 idx = IndexPart;
  const Int64 bs = BlockSize;

  TKoSocketItem* item = GetSocketGUID(ASocket, AGUIDFrom);
  if (!item) {
    // The first block of a packet; a datagram longer than a block still
    // seeds one block only, as every later placement does.
    item = Append(new TKoSocketItem(ASocket, AGUIDFrom));
    item->MinIndex = item->MaxIndex = idx;
    item->RecvStream->SetSize(len);
    Int64 pos = AData->Position();
    AData->Read(item->RecvStream->Memory(), len);
    AData->SetPosition(pos);
    return item;
  }
  TMemoryStream* buf = item->RecvStream;
  // An item made by CreateGUID has no window yet; it starts at this block, with no shift.
  if (item->MaxIndex == -1) item->MinIndex = item->MaxIndex = idx;
  const Int64 oldMin = item->MinIndex, oldMax = item->MaxIndex;

  auto readBlockTo = [&](Int64 offset, Int64 room) {
    Int64 n = std::min(len, room);
    if (n <= 0) return;
    Int64 pos = AData->Position();
    AData->Read(static_cast<uint8_t*>(buf->Memory()) + offset, n);
    AData->SetPosition(pos);
  };

  // With the newest index at 500, blocks 490 to 510 stay in the packet, while 489 or 511 restarts
  // it. Past this test idx is within RestartDistance of oldMax on the ring, which the branches
  // below use to tell a wrap from a late block.
  if (Far(idx, oldMax, RestartDistance)) {
    // A block far from the window starts a new packet.
    item->MinIndex = item->MaxIndex = idx;
    buf->Clear();
    buf->SetSize(bs);
    std::memset(buf->Memory(), 0, static_cast<size_t>(bs));
    readBlockTo(0, bs);
    return item;
  }

  auto extendMin = [&](Int64 i) {
    // A gap this wide means the two indices lie on opposite sides of the wrap. With oldMin 2 and a
    // late block 65530, the block is the older one and becomes the minimum; with oldMin 65530 and
    // block 2, the minimum stays.
    if (Abs64(oldMin - i) >= SpanLimit) {
      if (oldMin < i) item->MinIndex = i;
    } else {
      item->MinIndex = std::min(oldMin, i);
    }
  };
  if (idx != oldMax) {
    if (oldMax > 32767) {
      if (idx > oldMax)
        item->MaxIndex = idx;
      else if (oldMax - idx <= RestartDistance)
        extendMin(idx);
      else
        item->MaxIndex = idx;  // wrapped to 0 and beyond
    } else {
      if (idx < oldMax)
        extendMin(idx);
      else if (idx - oldMax <= RestartDistance)
        item->MaxIndex = idx;
      else
        extendMin(idx);  // a late block from before the wrap
    }
  }

  // mn is a reference, so trimming it below updates the item's MinIndex directly.
  Int64& mn = item->MinIndex;
  const Int64 mx = item->MaxIndex;
  const Int64 d = Abs64(mx - mn);
  if (d <= SpanLimit) {
    if (mx < mn) mn = mx;
  } else if (mx > mn) {
    // The limit is on the difference, so up to 1001 slots are held: 100 to 1101 is trimmed to 101
    // to 1101.
    mn = mx - SpanLimit;
  } else {
    // The window runs across the wrap, so its span is measured with one period added. For mn 64600
    // and mx 70 it is 1006, and mn moves to 64606.
    Int64 e = mx + IndexPeriod - mn;
    if (e > SpanLimit) {
      mn = mx + IndexPeriod - SpanLimit;
      if (mn >= IndexPeriod) mn -= IndexPeriod;
    }
  }

  // The number of slots by which the buffer's start moves: positive drops old slots at the front,
  // negative makes room there. Going from minimum 2 back to 65530 gives 65528, corrected to -8.
  Int64 shift = mn - oldMin;
  if (oldMin - mn > SpanLimit)
    shift = mn + IndexPeriod - oldMin;  // the minimum advanced across the wrap
  else if (mn - oldMin > SpanLimit)
    shift = mn - oldMin - IndexPeriod;  // it moved back across the wrap

  // Slots count from the minimum, across the wrap if needed: with mn 65534, index 1 is slot 3.
  const Int64 offset = (idx - mn + (idx < mn ? IndexPeriod : 0)) * bs;
  const Int64 size = (mx - mn + 1 + (mx < mn ? IndexPeriod : 0)) * bs;

  const Int64 oldSize = buf->Size();
  if (shift > 0) {
    Int64 from = shift * bs;
    auto* mem = static_cast<uint8_t*>(buf->Memory());
    // The kept bytes move down before the resize, which could otherwise cut them off. Afterwards
    // the memory pointer is fetched anew and the added tail zeroed, so slots still missing do not
    // show old bytes.
    if (oldSize > from) std::memmove(mem, mem + from, static_cast<size_t>(oldSize - from));
    Int64 kept = std::max<Int64>(0, oldSize - from);
    buf->SetSize(size);
    mem = static_cast<uint8_t*>(buf->Memory());
    if (size > kept) std::memset(mem + kept, 0, static_cast<size_t>(size - kept));
  } else if (shift < 0) {
    Int64 up = -shift * bs;
    // Grown to the larger of both sizes first, so that source and target of the upward move fit;
    // the final size is set only after the move and the zeroing of the front.
    buf->SetSize(std::max(size, oldSize));
    auto* mem = static_cast<uint8_t*>(buf->Memory());
    Int64 moved = std::max<Int64>(0, std::min(oldSize, size - up));
    if (moved > 0) std::memmove(mem + up, mem, static_cast<size_t>(moved));
    std::memset(mem, 0, static_cast<size_t>(std::min(up, size)));
    buf->SetSize(size);
  } else {
    buf->SetSize(size);
    if (size > oldSize)
      std::memset(static_cast<uint8_t*>(buf->Memory()) + oldSize, 0, static_cast<size_t>(size - oldSize));
  }
  // A repeated index overwrites its slot, and a short block leaves the rest of its slot as it was.
  // The room passed on keeps the write inside the buffer.
  if (offset < size) readBlockTo(offset, size - offset);
  return item;
}

}  // namespace kelvora
