// The receiving machinery shared by the receiver and the media server: a
// session thread base that owns the per-socket receive buffers and decides
// what received bytes mean (DoRead), a listener on the bound socket that
// accepts TCP clients or reads datagrams, and one reader per TCP client that
// hands its bytes to the session thread and slows the sender down while the
// session thread's buffer for it is full.
//
// Threads: the listener, one reader per TCP client, the session thread and
// the main thread (count reports, DoPacketProcessing, the readers' ends).
// Where the owner holds polls (the media server), a reader whose peer only
// polls parks its connection with the listener's poll reader, one thread that
// reads all such connections of the port, and sleeps until it gets the
// connection back (a stop, an end, anything but a poll). The listener admits
// each connection by the pool's verdict (KoxPoolVerdict): a reader records
// when its peer last delivered what the owner took, and the longest read
// time-out of those kinds, by which the pool judges whether it serves.
// Sockets: only their owner closes them; other threads only shut them down.
// The bytes of packets still arriving on a listener's TCP connections share
// one budget (TKoUnfinishedLedger), which every reader reports to after its
// reads: past it, connections go in KoxUnfinishedToGo's order (those
// receiving nothing, those that would not complete in time, those of an
// address over its share, the slowest first). A datagram's parts
// outlive it nowhere here, so datagrams draw nothing from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Packets.h"
#include "foundation/fmxZkoType_Threads.h"
#include "net/fmxZkoConnectionProp.h"
#include "net/fmxZkoNetEdge.h"
#include "net/fmxZkoReadySet.h"
#include "net/fmxZkoSocket.h"
#include "net/fmxZkoSocketList.h"
#include "net/fmxZkoSocketUtils.h"
#include "rtl/Guid.h"
#include "rtl/Mutex.h"
#include "rtl/Streams.h"

namespace kelvora {

class TKoCmd;

// Messages the streaming threads post to their component (1025 connected,
// 1026 disconnected, 1027 connection error, 1028 connecting and 1034 debug
// come from the types module, shared with the sender).
inline constexpr uint32_t KO_MSG_OPEN_CHANNEL = 1029;
inline constexpr uint32_t KO_MSG_CLOSE_CHANNEL = 1030;

// The largest read of a TCP reader, its first read (a reader's buffer grows
// from it as reads fill it), and its read while the owner's buffer for that
// client is over its limit.
inline constexpr Integer KO_RECV_BUFFER_SIZE = 665600;
inline constexpr Integer KO_RECV_INITIAL_SIZE = 16384;
inline constexpr Integer KO_RECV_LIMITED_SIZE = 8192;
// Time a new TCP client has for its first valid pack when the connection
// properties give no connect time-out.
inline constexpr Integer KO_FIRST_PACK_TIMEOUT_MS = 3000;
// Datagrams in processing at once beyond which new ones are dropped.
inline constexpr Integer KO_MAX_DATAGRAMS_IN_PROCESS = 100;
// Bit 15 of a reader's data type: the media server marks so the connections
// of receivers that pull from it.
inline constexpr Word KO_DATATYPE_PULLING_PEER = 0x8000;
// The most a reader waits for bytes whose connection properties give no
// time-out of their own: a connection that sends nothing goes in every state.
inline constexpr Integer KO_READ_DEFAULT_TIMEOUT_MS = 15000;
// The bytes of unfinished packets all connections of one listener may hold
// together by default: a few packets of the largest size (compressed parts
// may take twice their size), far below what every connection's largest
// packet would take at once.
inline constexpr Int64 KO_DEFAULT_MAX_UNFINISHED_BYTES = Int64(64) << 20;
// The bit of a reader's client error that DoRead sets when the bytes it was
// handed held a packet or request it took (keep-alives, dropped headers and
// bytes that are no packet do not count): its listener's pool keeps such a
// connection before one that has delivered nothing. Clear before each read,
// and apart from the bits the owners use for themselves.
inline constexpr Integer KO_CLIENT_VALID_PACKET = 1 << 16;

// What the receiving threads need of the component that owns them (the
// receiver; the media server passes none). Any thread.
class IKoReceiverParent {
public:
  // Posts a message to the component; Deleter frees the payload when the
  // message is dropped undelivered.
  virtual void DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) = 0;
  // Clears the last frame of the views bound to that sender (all views for
  // an empty text).
  virtual void StopVideo(const std::string& AGUIDFrom) = 0;

protected:
  ~IKoReceiverParent() = default;
};

using TKoConnectionCountEvent = std::function<void(Integer Count)>;

// The session thread base, a stage whose passes are the derived class's; the
// first runs as soon as the thread starts.
class TKoReceiverCustomThread : public TKoStageThread {
public:
  TKoReceiverCustomThread();
  ~TKoReceiverCustomThread() override;

  // Also when the application is terminating; its readers and pull
  // connections stop with it.
  bool Stopping() const override;

  // Called on the main thread after PacketCount changed (TCP readers).
  virtual void DoPacketProcessing() {}
  // Parses AData from its position; called concurrently by every reader.
  // May set bit 0 of AClientError when the buffer for this client is over
  // its limit, and sets KO_CLIENT_VALID_PACKET when it took a packet or
  // request; fills the header pack and the data type of the last packet.
  // False: call again with the same buffer.
  virtual bool DoRead(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack,
                      TKoProtocol AProtocol, Word& ADataType, Integer& AClientError);
  // A datagram with the address it came from (null when unknown); the base
  // reads it as DoRead does.
  virtual bool DoReadDatagram(TMemoryStream* AData, TKoSocket ASocket, const sockaddr_storage* From,
                              TKoHeaderPack& AHeaderPack, Word& ADataType, Integer& AClientError) {
    (void)From;
    return DoRead(AData, ASocket, AHeaderPack, kopUDP, ADataType, AClientError);
  }
  // Removes the socket's receive state unless the application or this
  // thread is terminating.
  virtual void DeleteSocket(TKoSocket ASocket);
  virtual void DeleteSocketGUID(TKoSocket ASocket, const TGUID& AGUIDFrom);
  virtual TGUID GetGUIDMy() { return GUID_NULL; }
  // A notice of the listener or a reader (a refused or silent connection)
  // for whoever debugs the owner; the base drops it.
  virtual void DebugNotice(const std::string& Text) { (void)Text; }
  // Takes the command; the base sends nothing.
  virtual bool SendCommandToGUID(std::unique_ptr<TKoCmd> ACmd, const TGUID& AGUIDFrom,
                                 const TGUID& AGUIDGroup, const TGUID& AGUIDTo);
  // How long a poll a reader handed over (DoRead marked its connection a
  // pulling peer) waits for its answer, in ms; 0: the reader keeps no such
  // time. When it passes with no new bytes, the reader calls PollHoldEnded.
  virtual Integer PollHoldMs() const { return 0; }
  virtual void PollHoldEnded(TKoSocket ASocket) { (void)ASocket; }
  // True when bytes read from a pulling peer are polls only (with
  // keep-alives between them), which the port's poll reader answers without
  // waiting on anyone; anything else (a pushed packet, a poll cut short) goes
  // back to the connection's own reader.
  virtual bool AreOnlyPolls(const uint8_t* Data, Int64 Size) const {
    (void)Data;
    (void)Size;
    return false;
  }
  // What the receive state of a stream connection holds of packets not yet
  // complete. Memory the state keeps beyond that is let go. Called by the
  // connection's reader after each read.
  struct TKoUnfinished {
    Int64 Bytes = 0;   // held of packets not yet complete
    Int64 Handed = 0;  // packets handed on so far: moves while packets complete
    Word Kind = 0;     // the kind of the packet under way (0: none known)
    // Of the packet under way: the bytes its header announced (0: no header
    // yet) and how many of them have arrived.
    Int64 Whole = 0;
    Int64 Done = 0;
    // Of a packet in compression blocks: the wire bytes of its blocks
    // complete (0: none yet, or not in blocks), and the bytes the block under
    // way still needs by its wire length (its length unknown: those of its
    // head).
    Int64 Wire = 0;
    Int64 BlockRest = 0;
  };
  virtual void UnfinishedOf(TKoSocket ASocket, TKoUnfinished& Out);

  TKoSocketList* LockSocketList() KOX_ACQUIRE(FSocketListCS);
  void UnlockSocketList() KOX_RELEASE(FSocketListCS);

  // Changes PacketCount under CriticalSectionPacket; true when it did (a
  // datagram is refused while more than KO_MAX_DATAGRAMS_IN_PROCESS wait).
  bool PacketEnter(bool IsDatagram);
  void PacketLeave();
  Integer PacketCount();

  std::atomic<TKoProtocol> FProtocol{kopTCP};
  std::atomic<Word> wPort{0};
  // Set before the thread starts; the owner alone closes it.
  TKoSocket hReceiver = KO_INVALID_SOCKET;
  IKoReceiverParent* Parent = nullptr;  // set before start
  std::atomic<bool> IsPacketProcessing{false};
  TKoxGuardedEvent<TKoConnectionCountEvent> ConnectionCountChange;
  Int64 OldIndex = 0;

protected:
  // The base has no work of its own: its body ends at once.
  bool Pass() override { return false; }

  std::unique_ptr<TKoSocketList> FSocketList;  // guarded by FSocketListCS
  TKoCriticalSection FSocketListCS;
  // True where a connection's packet under way keeps its header at the start
  // of its receive buffer, before its blocks.
  virtual bool KeepsHeaders() const { return false; }

private:
  TCriticalSection CriticalSectionPacket;
  Integer FPacketCount = 0;  // guarded by CriticalSectionPacket
};

class TKoListenerThread;
class TKoReadBuffer;
class TKoPollReader;
class TCPClientThread;

// How fast a connection's packet under way has been arriving: the bytes read
// of it (as they came over the wire) counted in buckets of KO_PACE_BUCKET_MS
// on the steady clock, the bucket of the latest arrival and the one before.
// The window at Now is the bucket Now falls in and the one before it: the
// last one to two seconds.
inline constexpr Int64 KO_PACE_BUCKET_MS = 1000;
// How long a connection none of whose packet arrived while its reader waited
// receives nothing, when its address holds more than its share of the budget
// (KoxUnfinishedShares): longer than a sender's gaps within a frame (pieces
// tens of ms apart), short enough that bytes poured in at once and then held
// soon are no pace, even poured anew on connection after connection. An
// address within its share is given KO_PACE_QUIET_SHARED_MS: a sender stalled
// by a retransmission (200 ms) is not taken for one receiving nothing.
inline constexpr Int64 KO_PACE_QUIET_MS = 100;
inline constexpr Int64 KO_PACE_QUIET_SHARED_MS = 1000;
struct TKoPace {
  Int64 Slot = 0;    // the bucket of the latest arrival (its start / KO_PACE_BUCKET_MS)
  Int64 Bytes = 0;   // arrived in that bucket
  Int64 Before = 0;  // arrived in the bucket before it
  Int64 Last = 0;    // the latest arrival (steady ms; 0: none yet)
  // Count bytes arrived at At (steady ms).
  void Add(Int64 Count, Int64 At);
  // What arrived within the window at Now.
  Int64 Within(Int64 Now) const;
};

// What one connection holds of unfinished packets, as the budget weighs it.
// Every count is of bytes as the peer sent them (compression blocks are held
// as they came until their packet completes); only Whole and Done count the
// packet's content.
struct TKoUnfinishedHold {
  uint32_t Addr = 0;  // the peer's address
  Int64 Bytes = 0;    // held of unfinished packets
  // The packet under way: the content announced (0: no header yet) and
  // completed, when it began (steady ms; 0: not known), and how fast its
  // bytes have been arriving.
  Int64 Whole = 0;
  Int64 Done = 0;
  Int64 Since = 0;
  TKoPace Pace;
  // Of a packet in compression blocks: the wire bytes that made Done (0:
  // none, or not in blocks: one wire byte per content byte), and what the
  // block under way still needs by its wire length.
  Int64 Wire = 0;
  Int64 BlockRest = 0;
  // The read time-out of the packet's kind (ms; 0 or less: none known): a
  // packet not complete within it is closed with its connection.
  Int64 TimeOut = 0;
  // Since when its reader has waited for the peer's next bytes (steady ms;
  // 0: it is busy with what came, or held back, so bytes may be waiting).
  Int64 Waiting = 0;
};

// How long the peer has sent nothing of its packet while its reader waited
// for it (ms; 0 while the reader is busy or held back).
Int64 KoxQuietMs(const TKoUnfinishedHold& Hold, Int64 Now);

// The wire bytes a connection's packet still needs: the rest of the block
// under way plus the content still to come at the packet's own ratio so far
// (wire bytes of its complete blocks over the content they made; 1 before a
// block completes). In doubles: an announced length is the peer's word and
// may be anything.
double KoxBytesToFinish(const TKoUnfinishedHold& Hold);

// The time (ms) a connection's packet would take to complete at its recent
// pace: KoxBytesToFinish over the bytes that arrived within the window, over
// the part of the window the packet has been under way; never sooner than
// the peer has been quiet (bytes poured in at once and then held are no
// pace). Nothing arrived within the window: it never completes (infinity). A
// reader that is busy, or slowed by its owner, counts its peer as sending. A
// packet whose bytes all arrived in the clock's current millisecond has no
// pace yet and is weighed as arriving now (0): a new sender's frame arriving
// at full speed is not the one closed as its first read passes the budget,
// and from the next millisecond on it is weighed by the pace it shows. A
// packet whose header is still incomplete is weighed by how long it has been
// quiet. 0 for a connection that holds nothing.
double KoxTimeToFinish(const TKoUnfinishedHold& Hold, Int64 Now);

// Each address's share of Budget among the addresses holding unfinished
// bytes in Held, divided max-min (KoxMaxMinShares): an address holding less
// than an equal part keeps all it holds, the rest is divided among the
// others. Keyed by address, with what each holds.
struct TKoAddrShare {
  Int64 Holds = 0;
  Int64 Share = 0;
};
std::unordered_map<uint32_t, TKoAddrShare> KoxUnfinishedShares(const std::vector<TKoUnfinishedHold>& Held,
                                                               Int64 Budget);

// Which of Held gives way when their bytes pass Budget (-1: none holds any).
// The first group that has one, in this order:
// 1. one receiving nothing: its peer quiet (KoxQuietMs) longer than
//    KO_PACE_QUIET_MS if its address holds more than its share, longer than
//    KO_PACE_QUIET_SHARED_MS if not, or nothing of it within the window; the
//    one quiet longest first;
// 2. one that would not complete before its kind's time-out runs out at its
//    recent pace (KoxTimeToFinish), the slowest first;
// 3. one of an address holding more than its share, the slowest first;
// 4. any other, the slowest first.
// So an address holds the whole budget only while nobody else needs it, and
// its share shields only bytes that arrive at a frame's pace. At an equal
// time the one quiet longer goes, then the one of the address holding the
// most, its connection holding the most, then the first listed.
// Group, when given, gets the group of the one picked (1 to 4).
Integer KoxUnfinishedToGo(const std::vector<TKoUnfinishedHold>& Held, Int64 Budget, Int64 Now,
                          Integer* Group = nullptr);

// The bytes of unfinished packets the connections of one listener hold,
// against its budget: past it, connections are asked to go as
// KoxUnfinishedToGo picks them, until the rest fit. Any reader thread.
class TKoUnfinishedLedger {
public:
  // The budget (0 or less: none). Set before the readers start.
  Int64 Max = KO_DEFAULT_MAX_UNFINISHED_BYTES;
  // Client now holds Hold; Notice hears of every connection asked to go.
  void Report(TCPClientThread* Client, const TKoUnfinishedHold& Hold,
              const std::function<void(const std::string&)>& Notice);
  // Client has ended: its bytes no longer count.
  void Remove(TCPClientThread* Client);
  // The bytes counted, less those of connections asked to go.
  Int64 Total();

private:
  struct TEntry {
    TKoUnfinishedHold Hold;
    bool Going = false;
  };
  TKoxMutex FLock;
  std::unordered_map<TCPClientThread*, TEntry> FHeld KOX_GUARDED_BY(FLock);
  Int64 FTotal KOX_GUARDED_BY(FLock) = 0;
};

// Reads one accepted TCP client and hands its bytes to the session thread.
// Frees itself; its end is reported to the listener on the main thread.
class TCPClientThread : public TKoStageThread {
public:
  TCPClientThread();
  ~TCPClientThread() override;

  // Wakes a blocked read from another thread (the socket stays open).
  void ShutdownSocket();
  void ConnectError();
  void DisconnectEvent();
  void PacketInc();
  void PacketDec();

  bool IsSynchronize = true;
  TKoSocket ServerSocket = KO_INVALID_SOCKET;
  TKoReceiverCustomThread* Receiver = nullptr;
  IKoReceiverParent* Parent = nullptr;
  const TKoConnectionProperties* SenderConnectionProperties = nullptr;
  const TKoConnectionProperties* ReceiverConnectionProperties = nullptr;
  // The listener's count of running readers, lowered as the body ends (its
  // termination notice waits for the main thread; the bound must not).
  std::atomic<Integer>* Live = nullptr;
  // Set before start; the thread closes it at its end.
  void SetClientSocket(TKoSocket Socket);
  TKoSocket ClientSocketForTest();

  // The time-out and blocking mode of the next read for a data type.
  void ChooseReadMode(Word ADataType, Integer& TimeOut, bool& Blocking) const;
  // What the client has to send its first valid pack in: the connect time-out
  // of the sender-side properties.
  Integer FirstPackTimeOut() const;
  void NoticeNoFirstPack() const;

  // Its own stop, its session's or the application's.
  bool Stopping() const override;

  // The port's reader of polling connections (none: this thread reads
  // always). Set before start; outlives the thread.
  TKoPollReader* Poller = nullptr;
  // The listener's count of unfinished packet bytes (none: not counted).
  // Set before start; outlives the thread.
  TKoUnfinishedLedger* Ledger = nullptr;
  // The listener whose pool remembers the connection's turn as it ends
  // (none: not remembered). Set before start; outlives the thread.
  TKoListenerThread* Pool = nullptr;
  // The peer's IPv4 address (network order), when it was accepted and when
  // its place counts from at a tie (steady ms; TKoPoolTurns). Set before
  // start; Turn then only under its listener's lock (a reconnect accepted
  // before an end was seen takes the turn that ended).
  uint32_t PeerAddr = 0;
  Int64 Since = 0;
  Int64 Turn = 0;
  // When the peer last delivered a packet or request its owner took (steady
  // ms; 0: never).
  Int64 LastValid() const { return FLastValid.load(std::memory_order_relaxed); }
  // The connection as its listener's pool weighs it: its silence is
  // measured against the longest read time-out of the kinds it delivered.
  TKoPoolMember PoolMember() const {
    return {PeerAddr, Since, LastValid(), FValidTimeOut.load(std::memory_order_relaxed), Turn};
  }
  // Asked to go, or its body has ended: no longer one of the pool.
  bool Going() const { return FGoing.load(); }
  // Since when the reader has waited for its peer's bytes (steady ms; 0:
  // not waiting). Any thread.
  Int64 WaitingSince() const { return FWaiting.load(std::memory_order_relaxed); }
  // Any thread: asks the connection to go (its reader ends, its receive
  // state goes with it).
  void Evict();
  // Its own thread, inside a read's handling, before it waits for its owner
  // (a join's check slot, a refused join's delay): the ledger hears what the
  // connection holds, the rest of the read included, and the connection's
  // time runs on as if its reader waited for the peer, so it is weighed by
  // what it really receives. WaitEnds: it reads on.
  void WaitBegins();
  void WaitEnds();
  // Its own thread: the peer closed its side or reset (never waits).
  bool PeerHungUp();

protected:
  // One read and what it brings; False ends the connection. While its
  // connection is parked, a pass only looks whether it came back.
  bool Pass() override;
  // A fault in one client ends that client only.
  bool PassFailed(const std::string& What) override;
  // Closes the connection and lowers Live.
  void PassesEnded() override;

private:
  friend class TKoPollReader;
  // How the next read waits.
  struct TKoReadPlan {
    Integer TimeOut = 0;
    bool Blocking = true;
    bool Held = false;  // the wait ends with a poll's hold
    Integer Size = 0;
  };
  enum class TKoServed { Idle, Stay, Resume, End };

  // False when the connection's time is up (FEndWhy says why).
  bool PlanRead(TKoReadPlan& Plan) const;
  // Notes what the connection holds of unfinished packets after a read.
  void CheckUnfinished();
  // The time an unfinished packet of the connection has to complete in.
  Integer PacketTimeOut() const;
  // What the read of FLast bytes brings (FTimedOut: its wait ran out); False
  // ends the connection. On the poll reader a full buffer's pause is left to
  // this thread (FPauseFirst).
  bool AfterRead(const TKoReadPlan& Plan, bool OnPoller);
  // Whether the connection may be parked now.
  bool CanPark() const;
  // Parks the connection when it may be.
  void ParkIfIdle();
  // On the poll reader: one read of what arrived (Ready) or the end of the
  // wait (not Ready). Idle: nothing happened; Stay: parked on.
  TKoServed ServeParked(bool Ready);
  // On the poll reader: when the wait of the parked connection ends (steady
  // ms), 0 never.
  Int64 ParkedDue() const;
  // One read of up to ASize bytes: the count, 0 when the peer closed, the
  // time-out passed or a stop was asked, -1 on a socket error.
  Integer ReadSome(TKoSocket ASocket, Integer ASize, Integer ATimeOut, bool ABlocking);
  bool FTimedOut = false;  // the last ReadSome ended by its time-out
  void TCPRead();
  void DeleteClient();
  void SendLimitCommand(const char* Name);
  void Begin();

  Word ADataType = 0;
  // Aligned so that its GUIDs are, whoever binds them to references.
  alignas(8) TKoHeaderPack HeaderPack{};
  Integer ClientError = 0;
  std::unique_ptr<TKoReadBuffer> FBuffer;
  TKoOwnedSocket ClientSocket;  // closed by this thread only
  // The body's state between passes (the thread's own).
  bool FBegun = false;
  Integer FLast = 0;  // the last read's result
  TKoSocket FSocket = KO_INVALID_SOCKET;
  // A client that has not sent a valid first pack (ADataType still 0) by
  // then is closed: an idle or garbage connection must not hold a reader.
  Int64 FFirstPackDue = 0;
  // Grown as reads fill it, so that an idle client costs little memory.
  Integer FReadSize = 0;
  // A poll handed over waits for its answer until then (0: none), on the
  // steady clock its owner reads too (the tick count may be moved by tests).
  Int64 FHoldDue = 0;
  // The connection is with the poll reader, which then alone touches the
  // state above (its lock hands it over both ways). This thread's own.
  bool FParked = false;
  // Set by the poll reader under its lock as it gives the connection back.
  bool FGivenBack = false;
  bool FBackEnded = false;
  // The poll reader left a full buffer's pause to this thread.
  bool FPauseFirst = false;
  // The poll reader read bytes that are not a poll and left them (FLast of
  // them in FBuffer, read by FPendingPlan) to this thread.
  bool FReadPending = false;
  TKoReadPlan FPendingPlan;
  std::atomic<Int64> FLastValid{0};
  std::atomic<Int64> FValidTimeOut{0};  // written by this thread only
  std::atomic<bool> FGoing{false};
  std::atomic<Int64> FWaiting{0};
  // An unfinished packet is held since then (steady ms; 0: none); the count
  // of packets handed on when it was last seen; the kind of the packet.
  Int64 FPacketSince = 0;
  Int64 FHandedSeen = -1;
  Word FPacketKind = 0;
  TKoPace FPace;                // how fast the packet under way arrives
  TKoUnfinishedHold FReported;  // what was last reported to the ledger
  // The last read's bytes counted in the pace already (a wait reported them).
  bool FReadCounted = false;
  int FWaits = 0;  // WaitBegins not yet ended
  // Why PlanRead ended the connection.
  mutable std::string FEndWhy;
};

// While it lives, the calling reader (none: nothing) waits for its owner:
// see TCPClientThread::WaitBegins.
class TKoReaderWait {
public:
  explicit TKoReaderWait(TCPClientThread* Reader) : FReader(Reader) {
    if (FReader) FReader->WaitBegins();
  }
  ~TKoReaderWait() {
    if (FReader) FReader->WaitEnds();
  }
  TKoReaderWait(const TKoReaderWait&) = delete;
  TKoReaderWait& operator=(const TKoReaderWait&) = delete;

private:
  TCPClientThread* const FReader;
};

// Reads the connections of pulling peers for their readers. A port's polls
// come in bursts (every receiver answers its reply with the next poll), so
// one thread woken once per burst costs far less than a reader woken per
// poll. A reader parks its connection here while its peer only polls; the
// poll reader reads each request as it comes, keeps the time of its hold and
// of the read time-out, and gives the connection back for anything else (its
// end, a full buffer's pause, a pass that is not a poll). Owned by the
// listener, which stops it after its readers.
class TKoPollReader : public TKoStageThread {
public:
  TKoPollReader();
  ~TKoPollReader() override;

  // False when the connection cannot be parked (the reader reads on).
  bool Park(TCPClientThread* Client);
  // The reader takes its connection back (it stops); waits while the
  // connection is being served.
  void Unpark(TCPClientThread* Client);
  // True when the connection came back; Ended: it is over.
  bool TakeBack(TCPClientThread* Client, bool& Ended);

  // Also with its session or the application.
  bool Stopping() const override;
  TKoReceiverCustomThread* Receiver = nullptr;  // set before start

protected:
  // One wait for requests or the next due time, and what came.
  bool Pass() override;
  // Gives every parked connection back.
  void PassesEnded() override;
  void TerminatedSet() override;

private:
  // Serves one parked connection (Ready: bytes arrived; else its wait ran
  // out) with the lock let go meanwhile.
  void Serve(TCPClientThread* Client, bool Ready);
  void GiveBackLocked(TCPClientThread* Client, bool Ended) KOX_REQUIRES(FLock);

  // How long a pass that served requests waits before the next: the most
  // a poll is kept unread (its hold is 100 ms), and enough for a port's
  // burst to gather.
  static constexpr uint32_t kGatherMs = 2;

  TKoReadySet FReady;
  TKoxMutex FLock;
  TKoxCondition FServedCond;  // a serve ended (Unpark waits on it)
  // Parked connections and when their wait ends (steady ms, 0 never).
  std::unordered_map<TCPClientThread*, Int64> FParked KOX_GUARDED_BY(FLock);
  TCPClientThread* FServing KOX_GUARDED_BY(FLock) = nullptr;
  // When the current wait ends (steady ms; 0 while not waiting): a park due
  // earlier nudges it.
  Int64 FWaitEnd KOX_GUARDED_BY(FLock) = 0;
  // No parked connection's wait ends before this (0: none has an end), so
  // they are looked through only once it has passed.
  Int64 FEarliest KOX_GUARDED_BY(FLock) = 0;
  void NoteDueLocked(Int64 Due) KOX_REQUIRES(FLock) {
    if (Due != 0 && (FEarliest == 0 || Due < FEarliest)) FEarliest = Due;
  }
  bool FEnded KOX_GUARDED_BY(FLock) = false;
  std::vector<void*> FReadyKeys;       // the poll reader's thread
  std::vector<TCPClientThread*> FDue;  // the poll reader's thread
};

// Accepts TCP clients or reads datagrams on the bound socket. A stage: each
// pass waits for clients or datagrams (the stop wakes the wait) and takes
// all that wait.
class TKoListenerThread : public TKoStageThread {
public:
  TKoListenerThread();
  // Shuts the clients' sockets down, waits until every client has ended and
  // this body has finished (serving the main thread's queue meanwhile).
  ~TKoListenerThread() override;

  void ConnectingEvent();
  void DoConnectedCountChange();
  // The termination handler of every client (main thread).
  void DoneTerminate(TObject* Sender);
  Integer ConnectedCount() const { return FConnectedCount.load(); }
  Integer CountConnect() const { return FCountConnect.load(); }
  Integer ClientCount();

  bool IsSynchronize = true;
  TKoReceiverCustomThread* FReceiver = nullptr;
  TKoSocket hReceiver = KO_INVALID_SOCKET;  // owned by the session thread
  TKoProtocol Protocol = kopTCP;
  IKoReceiverParent* Parent = nullptr;
  const TKoConnectionProperties* SenderConnectionProperties = nullptr;
  const TKoConnectionProperties* ReceiverConnectionProperties = nullptr;
  // TCP clients served at once (0: no bound), and of them from one address
  // (0: no share). A new client past its address's share takes the place of
  // one of that address; one past a full pool, of the address holding the
  // most, or is refused (KoxPoolVerdict). Set before start.
  Integer MaxConnections = 0;
  Integer MaxConnectionsPerAddress = 0;
  // The budget of unfinished packet bytes of all clients (0: none). Set
  // before start.
  Int64 MaxUnfinishedBytes = KO_DEFAULT_MAX_UNFINISHED_BYTES;
  // The bytes of unfinished packets the clients hold now. Any thread.
  Int64 UnfinishedBytes() { return FLedger.Total(); }
  // Readers whose body still runs, those asked to go included: never more
  // than KoxPoolHardCap(MaxConnections). Any thread.
  Integer LiveReaders() const { return FLive.load(); }
  // The clients from Addr (IPv4, network order) in its pool now, those
  // asked to go left out. Any thread.
  Integer ConnectionsFrom(uint32_t Addr);
  // Reader threads: Leaving's connection ends now (its turn is kept for a
  // reconnect of its address, TKoPoolTurns).
  void PoolLeft(TCPClientThread* Leaving);

  // Hands one datagram (AData from its start) to the session thread.
  void UDPRead(TMemoryStream* AData, TKoSocket ASocket, const sockaddr_storage* From = nullptr);
  // Datagrams dropped before the session saw them: too short for a packet
  // header, or not beginning with its marker. Any thread.
  uint64_t ForeignDatagrams() const { return FForeignDatagrams.load(std::memory_order_relaxed); }

  // Also when its session stops (or there is none).
  bool Stopping() const override;

protected:
  bool Pass() override;
  void PassesEnded() override;

private:
  // Waits for the bound socket, then takes every connection waiting (or
  // reads the datagrams).
  void ListenServer();
  // One accepted connection: the pool's verdict, then its reader.
  void ServeAccepted(TKoSocket Client, uint32_t Addr);
  // Reports the connected count to the session thread on the main thread.
  void ReportCount(Integer Count);
  // Reads what waits on the datagram socket, in batches, until it is empty
  // (or a pass's share is read: a stop is seen between passes).
  void ReadDatagrams();

  // Whether a new client from Addr is served: past the pool's bounds it
  // takes the place of another (KoxPoolVerdict), or is refused (and closed)
  // when none may give way. Says so at most once a second. Turn: when the
  // client's place counts from at a tie (TKoPoolTurns).
  bool Admit(TKoSocket Client, uint32_t Addr, Int64 Now, Int64& Turn);

  std::atomic<Integer> FConnectedCount{0};
  std::atomic<Integer> FCountConnect{0};
  std::atomic<Integer> FLive{0};  // readers whose body still runs
  TKoConnectionLimit FLimit;      // listener thread only
  TKoUnfinishedLedger FLedger;
  TCriticalSection FCriticalSection;
  std::vector<TCPClientThread*> Clients;  // guarded by FCriticalSection
  TKoPoolTurns FTurns;                    // guarded by FCriticalSection
  std::unique_ptr<TMemoryStream> FBuffer;
  // The batch of datagrams read at once (listener thread only).
  struct TKoDatagramBatch;
  std::unique_ptr<TKoDatagramBatch> FBatch;
  std::atomic<uint64_t> FForeignDatagrams{0};
  // Reads the polling connections when the session holds polls; made by
  // the first pass, stopped by the destructor after the readers.
  std::unique_ptr<TKoPollReader> FPollReader;
  bool FDatagramsEnded = false;  // listener thread only
  bool FAnnounced = false;       // listener thread only: the first count reported
};

}  // namespace kelvora
