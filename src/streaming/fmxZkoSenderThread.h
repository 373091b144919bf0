// The sender's transport: the packetizer KoSendStream that cuts a block into
// packets, the push-mode send thread (one per data type and media index) that
// connects to a receiver over TCP, UDP or HTTP and serves its queue, and the
// pull-mode server (a listener plus one thread per connected receiver) that
// answers polling receivers with the newest block of the requested kind.
//
// Threads: the sender's encoding threads and the main thread queue blocks
// (CopyStream, SendStream of the listener); each send thread, the listener and
// each server thread is a stage (TKoStageThread) of its own. The threads reach
// the sender only through ISendParent, whose members are callable from any
// thread.
//
// Nagle: pull replies and push packets are written as several sends (session
// pack, header pack, packets); both kinds of socket get TCP_NODELAY so these
// small writes go out at once.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Packets.h"
#include "foundation/fmxZkoType_Threads.h"
#include "net/fmxZkoConnectionProp.h"
#include "net/fmxZkoNetEdge.h"
#include "net/fmxZkoSocket.h"
#include "net/fmxZkoSocketList.h"
#include "net/fmxZkoSocketUtils.h"
#include "rtl/Persistent.h"
#include "rtl/Streams.h"

namespace kelvora {

// ---- notices the transport posts to its sender ----

// KO_MSG_CONNECTED (1025), KO_MSG_DISCONNECTED (1026), KO_MSG_CONNECT_ERROR
// (1027), KO_MSG_CONNECTING (1028) and KO_MSG_DEBUG (1034) come from fmxZkoType.
constexpr int KO_MSG_SENT_FILE = 1037;

// Idle time on a stream connection before a "CON_NULL" keep-alive.
constexpr Int64 KO_KEEP_ALIVE_MS = 1000;

// ---- send modes and packet parameters ----

enum TKoxSendType : uint8_t {
  komvstOnlyCurrentData,  // send what is queued once, then end
  komvstStream            // stay connected and keep sending
};

class TKoSendOptions : public TPersistent {
public:
  explicit TKoSendOptions(TPersistent* AOwner) : FOwner(AOwner) {}
  TPersistent* GetOwner() override { return FOwner; }
  void Assign(TPersistent* Source) override;

  TKoxSendType Video = komvstStream;
  TKoxSendType Audio = komvstStream;
  TKoxSendType UserData = komvstStream;
  TKoxSendType Cmd = komvstStream;
  TKoxSendType FileData = komvstStream;

private:
  TPersistent* FOwner;
};

// The field for 1, 2, 4, 8, 16; komvstStream for any other value.
TKoxSendType SendTypeOfDataType(const TKoSendOptions* Options, Word DataType);

// Packet size and pause per data kind. The sender changes them on the main
// thread (speed up/down) while a send reads them part by part: atomic.
struct TKoSendParam {
  std::atomic<Cardinal> BufferSize{8192};
  std::atomic<Cardinal> Interval{0};  // ms to pause after each send call
};

// ---- the sender as the threads see it ----

class TKoSendStreamThread;

// Everything a send thread, the listener and a server thread need of their
// sender. Every member may be called from any thread; the sender guards its
// own state. The sender outlives its send threads (it waits for them) and
// detaches from server threads before it goes (socket item destruction).
class ISendParent {
public:
  virtual TKoSessionKey GetSessionKey() = 0;
  // The kind's packet parameters, owned by the sender and valid for its life;
  // nil for an unknown kind.
  virtual TKoSendParam* UpdateSendParam(Word DataType, Word MediaIndex) = 0;
  // The dump of sent bytes: whether one is kept, and appending under the
  // sender's own lock.
  virtual bool UseDump() = 0;
  virtual void AppendDump(const void* Data, size_t Count) = 0;
  // UsePostDebug or an assigned debug event.
  virtual bool UseDebug() = 0;
  // File events of push mode, raised on the send thread.
  virtual void DoSendingFile(TKoSessionKey Key, const std::string& FileName, Int64 FileSize, TKoSocket Socket,
                             const TGUID& From, const TGUID& To, const TGUID& Group) = 0;
  virtual void DoSentFile(TKoSessionKey Key, const std::string& FileName, Int64 FileSize, TKoSocket Socket,
                          const TGUID& From, const TGUID& To, const TGUID& Group) = 0;
  // Whether OnSendFileData is assigned, and raising it after each file part.
  virtual bool HasSendFileData() = 0;
  virtual void DoSendFileData(TKoSessionKey Key, Word DataType, const TKoInfo& Info, TKoSocket Socket,
                              const TGUID& From, const TGUID& To, const TGUID& Group) = 0;
  // Proxy for stream connections: true with its host and port when one is set.
  virtual bool GetProxy(std::string& Host, Word& Port) = 0;
  // GetConnectTimeOut of the sender's connection properties.
  virtual Integer GetConnectTimeOut() = 0;
  virtual bool IsActive() = 0;
  // Adds frames to the sender's frame-rate counter.
  virtual void RecalcFPS(Integer Frames) = 0;
  // Posts a message to the sender (handled on the main thread); the handler
  // or, when undelivered, Deleter frees the payload.
  virtual void DoPostMessage(int Msg, intptr_t WParam, intptr_t LParam,
                             TKoPayloadDeleter Deleter = nullptr) = 0;
  // A difference frame never reached (or will not reach) a receiver: the next
  // frame must be a full picture.
  virtual void DiffFrameLost(Word MediaIndex) = 0;
  // A batch failed and was dropped; Commands counts the command entries lost.
  virtual void BatchLost(Word DataType, Word MediaIndex, Integer Entries, Integer Commands) = 0;
  // The first Entries blocks of a batch taken from the queue went out whole
  // (for commands: one command each, in queue order). Called on the send
  // thread after the bytes were written, before any BatchLost of the rest.
  virtual void BatchSent(Word DataType, Word MediaIndex, Integer Entries) {
    (void)DataType;
    (void)MediaIndex;
    (void)Entries;
  }
  // A video thread's queue kept only the newest frame: Entries blocks still
  // waiting to be written gave way to the one just queued. Called on the
  // queuing thread, outside the thread's locks.
  virtual void BlocksReplaced(Word DataType, Word MediaIndex, Integer Entries) {
    (void)DataType;
    (void)MediaIndex;
    (void)Entries;
  }
  // A push thread could not connect (after posting 1028 and 1027), or its
  // link broke: the sender holds further attempts of that kind and index
  // back for a while.
  virtual void ConnectFailed(Word DataType, Word MediaIndex) {
    (void)DataType;
    (void)MediaIndex;
  }

protected:
  ~ISendParent() = default;
};

// After each part of a file block.
using TKoSendDataEvent =
    std::function<void(TKoSessionKey Key, Word DataType, const TKoInfo& Info, TKoSocket Socket,
                       const TGUID& From, const TGUID& To, const TGUID& Group)>;

// Posts 1034 with Text and the low 32 bits of Count to the parent.
void KoPostParentDebug(ISendParent* Parent, Int64 Count, const std::string& Text);

// The packetizer. Sends the bytes of Data from its position to its end as one
// packet stream: for TCP and HTTP one media header, then the data in parts
// (raw, in compression blocks, or as one zlib stream); for UDP one datagram
// per part, each with its header. Runs on the calling thread and stops early
// when that thread (Thread, may be nil) is terminated. Result: the bytes
// sent, headers and block markers included, or -1 (a failed send also posts
// 1027 with the data type). Never throws.
//
// Param's BufferSize is reread for every part; 0 means the socket's send
// buffer size. Part lengths are at least 1 byte and, in compression blocks, at most 32767;
// datagrams are at most 65507 bytes. Whole-stream compression is used only
// up to KO_MAX_PACKET_SIZE bytes, larger blocks go in compression blocks.
[[nodiscard]] Int64 KoSendStream(ISendParent* Parent, TThread* Thread, TKoSessionKey SessionKey,
                                 TStream* Data, Word DataType, TKoCompressionType Compression,
                                 TKoProtocol Protocol, TKoSendParam* Param, bool UseGUID,
                                 const TGUID& GUIDFrom, const TGUID& GUIDTo, const TGUID& GUIDGroup,
                                 TKoSocket Socket, const sockaddr_in& SockAddr, Cardinal DatagramPauseMs,
                                 bool Debug, bool Dump, TKoInfo& Info, Word& IndexPart,
                                 const TKoSendDataEvent& PartEvent);

// Sets TCP_NODELAY (see Nagle above).
void KoxSetNoDelay(TKoSocket Socket);
// Up to 6 send calls for one buffer, IntervalMs apart (cut short by a stop
// of Thread); a 7th needed, a failed call or an exception is a failure.
bool KoxSendBuffer(TKoSocket Socket, const uint8_t* Data, Integer Len, bool Udp, const sockaddr_in& Addr,
                   Cardinal IntervalMs, TThread* Thread);

// ---- push mode ----

// One data type and media index of a push-mode sender: connects, keeps the
// connection alive and sends its queue. Frees itself on termination.
// A stage: its first pass connects, every later one sends the file part, the
// queued blocks or the keep-alive that is due, then waits for the next block
// (CopyStream wakes it) or the keep-alive's time. A stop wakes the wait and
// shuts the socket down, which cuts a send or connect in progress.
// Locks: CSCopyStream and CSSend are never held together (the frame-rate
// update takes CSCopyStream outside any send); FSocket's lock is innermost.
class TKoSendStreamThread : public TKoStageThread {
public:
  TKoSendStreamThread(bool CreateSuspended);
  ~TKoSendStreamThread() override;

  // ---- set by the sender before Start ----
  ISendParent* Parent = nullptr;
  Word DataType = KO_DATA_VIDEO;
  std::string ReceiverHost;
  Word ReceiverPort = 0;
  TKoProtocol Protocol = kopTCP;
  TKoxSendType SendType = komvstStream;
  Cardinal FBufferSize = 0;  // 0: the socket's send buffer size; see SetBufferSize
  // Idle time before a keep-alive, read against KoxGetTickCount.
  Int64 KeepAliveMs = KO_KEEP_ALIVE_MS;

  // ---- set by the sender before each block (any thread) ----
  std::atomic<Word> IndexPart{0xFFFF};  // running part index; the thread advances it
  std::atomic<Cardinal> TimeMSecBetweenSend{0};
  void SetUseGUID(bool Value);
  void SetTypeCompression(TKoCompressionType Value);
  void SetInfo(const TKoInfo& Value);
  TKoInfo GetInfo();
  // File transfer: the sender gives the opened file (the thread owns it from
  // then on) with its addresses, then signals the event.
  void SetFile(TStream* AFile, const TGUID& From, const TGUID& To, const TGUID& Group);
  bool HasFile();
  std::atomic<Integer> SendCmdIndex{0};
  std::atomic<Integer> SentCmdIndex{0};

  // Queues the stream's bytes from its position to its end as one block.
  // The caller keeps the thread alive during the call (the sender holds its
  // thread-table lock, which the termination handler takes too).
  // 0: queued; 1: the thread has ended or is stopping (nothing queued). A
  // thread that is still connecting queues the block for its connection.
  Integer CopyStream(TStream* AStream, const TGUID& GUIDFrom, const TGUID& GUIDTo, const TGUID& GUIDGroup,
                     const TKoInfo& AInfo, Int64 DebugStartTime);
  // Whether blocks wait in the queue (read under CSCopyStream).
  bool IsQueueEmpty();
  void SetBufferSize(Cardinal Value);
  Cardinal RealBufferSize() const { return FRealBufferSize.load(); }
  TKoSessionKey GetSessionKey();

  std::atomic<bool> IsReadyForNext{false};
  std::atomic<Int64> FDebugStartTime{0};

  void Abort() override;
  // Also when the application is terminating.
  bool Stopping() const override;

  // Zero the 8-byte time-since-previous-frame field of a full-frame block
  // (offset 15) or a difference frame (offset 24) and rewind the stream.
  static void ResetDiffTimeToImage(TMemoryStream* AStream);
  static void ResetDiffTimeToImageChange(TMemoryStream* AStream);

protected:
  bool Pass() override;
  bool PassFailed(const std::string& What) override;
  void PassesEnded() override;
  void TerminatedSet() override;

private:
  struct TEntry {
    TKoHeaderPack Head{};  // "hmSD", LenPack, the entry's GUIDs
    TKoInfo Info;
    TKoCompressionType Compression = kotcNone;
    bool UseGUID = false;
    TMemoryStream Data;
  };

  bool ConnectTo();
  void DisconnectFrom();
  bool SendNull();
  bool SendEntry(TEntry& Entry);
  bool SendFilePass();
  bool SendQueuePass();
  // The wait before the next pass: none while work waits, else until the
  // keep-alive is due (in slices, so that a moved test clock is seen).
  void PlanWait();
  void SignalReadyForNext();
  void FreeFile();
  void AddData(TStream* AStream, Int64 Count, const TGUID& From, const TGUID& To, const TGUID& Group,
               const TKoInfo& AInfo);
  void CalculateRealBufferSize(Cardinal Value);
  void Post(int Msg);
  void Debug(Int64 Count);

  TCriticalSection CSCopyStream;
  TCriticalSection CSSend;
  std::deque<std::unique_ptr<TEntry>> FQueue;      // guarded by CSCopyStream
  Integer nImageCount = 0;                         // guarded by CSCopyStream
  bool FUseGUID = false;                           // guarded by CSCopyStream
  TKoCompressionType FTypeCompression = kotcNone;  // guarded by CSCopyStream
  TKoInfo FInfo;                                   // guarded by CSCopyStream
  std::unique_ptr<TStream> FileStream;             // guarded by CSCopyStream
  TGUID FileGUIDFrom, FileGUIDTo, FileGUIDGroup;   // guarded by CSCopyStream
  bool FileStart = true;                           // send thread only
  bool FClosed = false;                            // guarded by CSCopyStream: the body has ended
  std::atomic<Cardinal> FRealBufferSize{0};
  Word RDataType = 0;  // send thread only

  TKoOwnedSocket FSocket;   // replaced and closed by the owner thread
  sockaddr_in FSockAddr{};  // send thread only
  bool FConnected = false;  // send thread only: connected and not failed
  Int64 FLastSend = 0;      // send thread only: tick of the last send
};

// ---- pull mode ----

// Payload of the file-sent notice 1037 (WParam); 56 bytes.
#pragma pack(push, 1)
struct TKoHeaderInfo {
  TKoSessionKey SessionKey;
  TKoSocket ClientSocket;
  TGUID GUIDTo;
  TGUID GUIDFrom;
  TGUID GUIDGroup;
};
#pragma pack(pop)
static_assert(sizeof(TKoHeaderInfo) == 56, "TKoHeaderInfo is 56 bytes");

// A pull request: 5-letter name, the client's GUID and session key (25 bytes).
constexpr Integer KO_PULL_REQUEST_SIZE = 25;
struct TKoPullRequest {
  std::string Name;  // the letters before the first zero byte
  TGUID GUID;
  TKoSessionKey Key = 0;
};
// Parses the 25 bytes of a request; false when fewer or the name is empty.
[[nodiscard]] bool KoParsePullRequest(const uint8_t* Buffer, size_t Size, TKoPullRequest& Request);
// The data-type bit of a request name and whether it asks for data (GET) or
// only clears (CLR); 0 for an unknown name.
Word KoPullRequestDataType(const std::string& Name, bool& IsGet);

class TKoCamSenderServer;

// Accepts pull connections and offers each block to them. A stage: each pass
// waits for connections (the stop wakes the wait) and starts a server for
// each one waiting.
// Locks: FSocketListCS, then a server's CriticalSection (SendStream); the
// listener's own fields (GUIDs, compression, encodings) are guarded by
// FSocketListCS too.
class TKoSenderListenerThread : public TKoStageThread {
public:
  explicit TKoSenderListenerThread(bool CreateSuspended);
  ~TKoSenderListenerThread() override;

  // Set before Start.
  ISendParent* Parent = nullptr;
  TKoConnectionProperties ConnectionProperties{nullptr};
  // Read at each accept; may change while the listener runs.
  std::atomic<bool> UseGUID{false};
  std::atomic<Cardinal> BufferSize{8192};
  // Connections served at once (0: no bound), and of them from one address
  // (0: no share). A new connection past its address's share takes the place
  // of one of that address; one past a full pool, of the address holding the
  // most, or is refused (KoxPoolVerdict). Set before Start.
  Integer MaxConnections = 0;
  Integer MaxConnectionsPerAddress = 0;

  // Listening socket on Port of every local address, with the system's
  // backlog (KoxOpenListenSocket). Port 0
  // takes a free one (ListenPort tells which). On failure InitError holds
  // the socket's errno.
  [[nodiscard]] bool Init(Word Port);
  Word ListenPort() const { return FListenPort; }
  int InitError() const { return FInitError; }

  // The GUIDs and compression the next blocks of a kind carry.
  void SetGUIDs(Word ADataType, const TGUID& From, const TGUID& To, const TGUID& Group);
  void SetCompression(Word ADataType, TKoCompressionType Value);
  void SetTypeEncoding(Word ADataType, Byte Value);

  // Offers a block to every connection whose last request was for that data
  // type. Result: the block's size (for files the file's size, -1 when
  // missing) when at least one connection took it, else 0.
  Int64 SendStream(TStream* AStream, Word ADataType, const TKoInfo& AInfo);

  TKoSocketList* LockSocketList() KOX_ACQUIRE(FSocketListCS);
  bool TryLockSocketList(TKoSocketList*& List) KOX_TRY_ACQUIRE(true, FSocketListCS);
  void UnlockSocketList() KOX_RELEASE(FSocketListCS);
  Integer ConnectionCount();

  TKoCriticalSection FSocketListCS;
  // Server threads working with the list lock right now (see ~ and the
  // server's removal).
  std::atomic<Integer> FServerUsers{0};
  // A server thread, as it removes its item from List (the list lock held):
  // its turn is kept for a reconnect of its address (TKoPoolTurns).
  void PoolLeft(TKoSocketList& List, TKoCamSenderServer* Leaving) KOX_REQUIRES(FSocketListCS);

  // Also when the application is terminating.
  bool Stopping() const override;

protected:
  bool Pass() override;
  void PassesEnded() override;

private:
  // Waits for the listening socket, then takes every connection waiting.
  void ListenServer();
  // One accepted connection: the pool's verdict, then its server.
  void ServeAccepted(TKoSocket Client, const sockaddr_in& Addr);
  void ConnectingEvent();
  // Whether a new connection from Addr is served: past the bounds it takes
  // the place of another (KoxPoolVerdict), or is refused (and closed) when
  // none may give way. Says so at most once a second. Turn: when the
  // connection's place counts from at a tie (TKoPoolTurns).
  bool Admit(TKoSocket Client, uint32_t Addr, Int64 Now, Int64& Turn);

  std::unique_ptr<TKoSocketList> FSocketList;  // guarded by FSocketListCS
  TKoPoolTurns FTurns;                         // guarded by FSocketListCS
  TKoConnectionLimit FLimit;                   // listener thread only
  TKoSocket hReceiver = KO_INVALID_SOCKET;     // listener thread only (after Init)
  Word FListenPort = 0;
  int FInitError = 0;
  TGUID FGUIDFrom, FGUIDTo, FGUIDGroup;                                     // guarded by FSocketListCS
  TGUID UserDataGUIDTo, UserDataGUIDGroup, CmdGUIDTo, CmdGUIDGroup;         // guarded by FSocketListCS
  TGUID FileGUIDTo, FileGUIDGroup;                                          // guarded by FSocketListCS
  Byte TypeEncodingVideo = 0, TypeEncodingAudio = 0, TypeEncodingUser = 0;  // guarded by FSocketListCS
  Byte TypeEncodingFile = 0, TypeEncodingCmd = 0;                           // guarded by FSocketListCS
  TKoCompressionOptions CompressionOptions{nullptr};                        // guarded by FSocketListCS
};

// One pull connection: answers its receiver's requests with the pending block
// of the requested kind. Frees itself on termination. A stage: each pass reads
// one request and answers it; it stops with its listener.
// Locks: CriticalSectionSenderParent, then CriticalSection.
class TKoCamSenderServer : public TKoStageThread, public ISocketItemOwner {
public:
  TKoCamSenderServer(bool CreateSuspended);
  ~TKoCamSenderServer() override;

  // A kind's pending block with what it is to be sent with.
  struct TPending {
    bool Has = false;
    TMemoryStream Data;
    TKoInfo Info;  // for files: the file to send
    TKoCompressionType Compression = kotcNone;
    TGUID From, To, Group;
  };

  // The socket item is gone: disconnect notice, stop, forget the parent and
  // the listener, and wake the blocked read.
  void SocketItemDestroyed() override;

  // Offered by the listener under its list lock. Result: size taken, 0 when
  // the kind's block is still pending (the new one is dropped) or the last
  // request was for another kind.
  // Dropped: a block of that kind was still pending, so this one was not taken.
  Int64 Offer(TStream* AStream, Word ADataType, const TKoInfo& AInfo, TKoCompressionType Compression,
              const TGUID& From, const TGUID& To, const TGUID& Group, bool& Dropped);
  bool IsPending(Word ADataType);
  Word LastDataType();

  // Taken by Stopping (const) too.
  mutable TKoCriticalSection CriticalSectionSenderParent;
  TKoCriticalSection CriticalSection;

  // Server objects alive in the process (tests check that none is left).
  static Integer LiveCount();

  // Any thread: asks the connection to go.
  void Evict();
  // Asked to go, or ending: no longer one of the pool.
  bool Going() const { return FGoing.load(); }
  // When its receiver last sent a request of a known name (steady ms; 0:
  // never), and when it was accepted.
  Int64 LastValid() const { return FLastValid.load(std::memory_order_relaxed); }
  Int64 Since = 0;  // set before Start
  // When its place counts from at a tie (TKoPoolTurns); set before Start,
  // then only under its listener's list lock.
  Int64 Turn = 0;
  // The connection as its listener's pool weighs it: its silence is
  // measured against the longest time-out of the kinds it asked for.
  TKoPoolMember PoolMember() const {
    return {ClientSockAddr.sin_addr.s_addr, Since, LastValid(), FValidTimeOut.load(std::memory_order_relaxed),
            Turn};
  }

  // Also when the application is terminating, the connection has been
  // detached from its listener or the listener is stopping.
  bool Stopping() const override;

protected:
  bool Pass() override;
  bool PassFailed(const std::string& What) override;
  void PassesEnded() override;

private:
  friend class TKoSenderListenerThread;

  void DetachFromItem();
  // Reads until Size bytes are in Buffer (From already are), the peer closes,
  // the time-out passes or the thread stops. The byte count, or -1.
  Integer ReadExact(TMemoryStream* Buffer, Integer From, Integer Size, Integer TimeOutMs);
  Integer ReadSysData(TMemoryStream* Buffer, TKoPullRequest& Request);
  bool ParserCmd(const TKoPullRequest& Request);
  Integer SendData(Word ADataType, bool HasData);
  Int64 SendStream(TStream* AStream, Word ADataType, const TPending& Block);
  void DisconnectEvent();
  void ConnectEvent(Word ADataType, TKoSessionKey Key);
  void SentFileEvent(const TKoHeaderInfo& Header, const TKoFileInfo& File);
  TPending* PendingOf(Word ADataType);

  ISendParent* FParent = nullptr;                      // guarded by CriticalSectionSenderParent
  TKoSenderListenerThread* FSender = nullptr;          // guarded by CriticalSectionSenderParent
  TPending Video, Audio, UserData, CmdData, FileData;  // guarded by CriticalSection
  Word DataType = 0;                                   // guarded by CriticalSection
  std::atomic<TKoSessionKey> SessionKey{0};            // the client's key from its last request
  bool IsStartServer = true;                           // server thread only
  TMemoryStream FRequestBuffer;                        // server thread only
  Cardinal BufferSize = 8192;
  bool UseGUID = false;
  TKoConnectionProperties ConnectionProperties{nullptr};  // copied before Start
  TKoOwnedSocket ClientSocket;                            // closed by this thread
  sockaddr_in ClientSockAddr{};
  std::atomic<Integer> FDetachers{0};  // threads inside SocketItemDestroyed
  std::atomic<Int64> FLastValid{0};
  std::atomic<Int64> FValidTimeOut{0};  // written by the server thread only
  std::atomic<bool> FGoing{false};
};

}  // namespace kelvora
