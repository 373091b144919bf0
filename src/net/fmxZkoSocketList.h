// Per-connection receive state of the streaming threads: one item per socket
// for stream connections, or per socket and sender GUID where many senders
// share one socket (datagrams, relayed streams). Items gather received bytes,
// unpack the compression blocks of a packet and place numbered datagram
// blocks into one contiguous buffer.
//
// Not thread-safe: every owning thread (receiver session and listener
// threads, media-server threads, the sender's pull-mode server) wraps each
// call in its own socket-list lock. LockCount marks an item another thread
// still works on; deletions leave such an item alone.
#pragma once

#include <vector>

#include "foundation/fmxZkoType.h"
#include "net/fmxZkoSocket.h"
#include "rtl/Classes.h"
#include "rtl/Guid.h"
#include "rtl/Streams.h"

namespace kelvora {

// Implemented by a thread that owns an item's connection and must hear when
// the item goes (the pull-mode sender server). Called from the item's
// destructor on the thread that deletes the item, under that thread's
// socket-list lock: the owner takes its own parent lock, raises its
// disconnect notice, asks itself to terminate and forgets its parent.
class ISocketItemOwner {
public:
  virtual void SocketItemDestroyed() = 0;

protected:
  ~ISocketItemOwner() = default;
};

class TKoSocketItem : public TObject {
public:
  explicit TKoSocketItem(TKoSocket ASocket);
  TKoSocketItem(TKoSocket ASocket, const TGUID& AGUIDFrom);
  ~TKoSocketItem() override;

  TKoSocketItem(const TKoSocketItem&) = delete;
  TKoSocketItem& operator=(const TKoSocketItem&) = delete;

  // Resets the packet state between packets. With IsClearBuffer the receive
  // buffer is emptied; without it only the keep-alive markers standing at
  // its very start are removed. vGUIDFrom, vGUIDGroup and tmp stay.
  void Clear(bool IsClearBuffer);
  // Empties the buffer (IsClearAll) or drops the bytes before its position,
  // lowering DataPos by as much.
  void ClearRecv(bool IsClearAll);
  // Inflates, in place, the Len bytes at Position of the receive buffer;
  // LoadData grows by the inflated length. The result never exceeds the
  // largest packet the protocol carries.
  [[nodiscard]] bool UnPack(Int64 Position, Int64 Len);
  // Moves the complete compression blocks from the buffer's position into
  // tmp; an incomplete block waits at the buffer's start for its rest.
  // False when a block did not inflate (that block is dropped, the rest are
  // still read). The argument is not used.
  [[nodiscard]] bool UnPackPackage(Int64 sizeHeader = 0);

  Int64 MinIndex = -1;  // lowest datagram block index held (-1: none yet)
  Int64 MaxIndex = -1;  // highest datagram block index held (-1: none yet)
  Int64 OldIndex = 0;   // last packet index the reading thread saw
  TGUID OldFileGUID;
  // The thread owning this item's connection, or nil; when it implements
  // ISocketItemOwner it hears of the item's destruction.
  TObject* Owner = nullptr;
  TKoSocket vSocket = KO_INVALID_SOCKET;
  bool UseGUID = false;
  TGUID vGUIDFrom;
  TGUID vGUIDTo;
  TGUID vGUIDGroup;
  Integer HeaderSize = 0;
  Cardinal DataSize = 0;
  Integer tData = 0;
  Integer IndxPart = 0;
  Int64 DataLen = 0;
  Int64 LoadData = 0;
  Int64 DataPos = 0;
  TKoInfo Info;
  TKoCompressionType TypeCompression = kotcNone;
  // The packet buffers map their large memory from the system: what a
  // connection held of a packet goes back to it with the item.
  TMemoryStream* RecvStream;  // owned
  TMemoryStream* tmp;         // owned
  // The whole packet last handed on. Kept between packets so a stream of
  // frames reuses its memory instead of faulting fresh pages in each time.
  TMappedMemoryStream Piece;
  Integer LockCount = 0;
  // Packets (or pieces of one) handed on from this item so far: the
  // connection's reader sees by it that a packet under way still moves.
  Int64 Handed = 0;
  // The bytes at RecvStream's front already handed on while its reader is
  // still cutting them (they go once the cut is done): not held any more.
  Int64 Consumed = 0;
  bool FDestroying = false;

private:
  void ClearFileInfo();
};

class TKoSocketList : public TObject {
public:
  // At most this many items; more cut the oldest unlocked ones, so senders
  // that vanish without a goodbye cannot grow the list without end.
  static constexpr Integer MaxItems = 9999;
  // Datagram block window: a block farther than RestartDistance from the
  // newest restarts the packet; the window spans at most SpanLimit blocks;
  // block indices are 16-bit and wrap.
  static constexpr Integer RestartDistance = 10;
  static constexpr Integer SpanLimit = 1000;
  static constexpr Integer IndexPeriod = 65536;

  TKoSocketList() = default;
  ~TKoSocketList() override;

  TKoSocketList(const TKoSocketList&) = delete;
  TKoSocketList& operator=(const TKoSocketList&) = delete;

  Integer Count() const { return static_cast<Integer>(FList.size()); }
  TKoSocketItem* Items(Integer Index) const { return FList[static_cast<size_t>(Index)]; }

  // Clear(true) on every item; the items stay.
  void Clear();
  // Shuts down and closes the sockets of the items from the second on; the
  // first item's socket belongs to the calling session thread, which keeps
  // using it.
  void CloseSockets();
  // Count - MaxItems times: deletes the first item unless it is locked.
  void CutSocket();
  // Frees and removes an unlocked item; a locked one stays.
  void DeleteIndex(Integer Index);
  void DeleteSocket(TKoSocket ASocket);
  void DeleteSocketGUID(TKoSocket ASocket, const TGUID& AGUIDFrom);
  TKoSocketItem* GetSocket(TKoSocket ASocket) const;
  TKoSocketItem* GetSocketGUID(TKoSocket ASocket, const TGUID& AGUIDFrom) const;
  void ClearData(TKoSocket Socket);
  void ClearDataGUID(TKoSocket Socket, const TGUID& AGUIDFrom);
  // A new item seeded with the unread bytes of AData (nil: none).
  TKoSocketItem* AddSocket(TKoSocket ASocket, TStream* AData);
  TKoSocketItem* AddSocketGUID(TKoSocket ASocket, const TGUID& AGUIDFrom, TStream* AData);
  // Appends AData's unread bytes to the item of that key (made when
  // missing); AData's position does not move. Nil when there are none.
  TKoSocketItem* AddData(TKoSocket ASocket, TStream* AData);
  TKoSocketItem* AddDataGUID(TKoSocket ASocket, const TGUID& AGUIDFrom, TStream* AData);
  // The item of that key, or a new empty one.
  TKoSocketItem* CreateGUID(TKoSocket ASocket, const TGUID& AGUIDFrom);
  // Places one datagram block (at most BlockSize bytes of AData's unread
  // bytes) at its slot IndexPart x BlockSize of the item's buffer, moving
  // the window of indices held; the reader knows the packet's real length
  // from its header. Nil when there is nothing to place.
  TKoSocketItem* AddBlock(TKoSocket ASocket, const TGUID& AGUIDFrom, TStream* AData, Word IndexPart,
                          Integer BlockSize);

private:
  TKoSocketItem* Append(TKoSocketItem* Item);
  std::vector<TKoSocketItem*> FList;  // owned, in insertion order
};

}  // namespace kelvora
