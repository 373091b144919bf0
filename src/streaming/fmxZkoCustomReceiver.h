// The receiver's own threads: the session thread, which cuts the bytes its
// readers hand it into packets, checks size, target and sender and passes
// each packet to the receive pipeline, and the pull connections, which poll
// senders and media servers for one kind of data each. Both see the receiver
// component only through IReceiverSessionHost.
//
// Everything parsed here comes from a peer: packets are framed by their
// length fields, every length is bounded before bytes are buffered for it,
// and a malformed packet costs the bytes it claims, never those behind it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Packets.h"
#include "net/fmxZkoConnectionProp.h"
#include "net/fmxZkoNetEdge.h"
#include "rtl/Mutex.h"
#include "streaming/fmxZkoReceiverThread.h"

namespace kelvora {

class TRecvConnect;

// OnDataRead: every buffer a reader hands over, on the reader's thread.
using TKoDataReadEvent = std::function<void(TObject* Sender, TKoSessionKey SessionKey, TStream* AData,
                                            TKoSocket ASocket, const TGUID& AGUIDFrom, const TGUID& AGUIDTo,
                                            const TGUID& AGUIDGroup, Word AMediaIndex)>;

// The receive pipeline's intake, valid while the host's pipeline lock is held.
class IKoReceiverIntake {
public:
  virtual void CopyFrom(Integer AKey, const TKoHeaderPack& AHeaderPack, TMemoryStream* SourceData,
                        Integer SourceSize, const TKoInfo& AInfo) = 0;
  virtual bool IsFileBufferTooLarge(Integer AKey, const TKoHeaderPack& AHeaderPack, const TKoInfo& AInfo) = 0;
  // Drops what waits in the pipeline under that key.
  virtual void DeleteKey(Integer AKey) = 0;

protected:
  ~IKoReceiverIntake() = default;
};

// One sender or media server to poll.
struct TKoPullTarget {
  std::string Host;
  Word Port = 0;
};

// What the session thread and the pull connections need of the receiver.
// Any thread unless noted.
class IReceiverSessionHost : public IKoReceiverParent {
public:
  // Takes the pipeline lock (always) and returns the intake, nil when the
  // receiver has no pipeline. Lock order: socket list, then pipeline.
  virtual IKoReceiverIntake* LockPipeline() = 0;
  virtual void UnlockPipeline() = 0;
  // Sets the receiver's state when it is active and the state differs.
  virtual void SetSessionState(TKoxState AState) = 0;
  // The raw session counter.
  virtual TKoSessionKey SessionKey2() = 0;
  // The session cannot run (its listen socket could not be opened, or a pull
  // channel could make no attempt): the receiver becomes inactive, unless it
  // has started another session meanwhile.
  virtual void SessionOpenFailed() = 0;
  // The proxy for pull connections; false when none is set.
  virtual bool GetProxy(std::string& AHost, Word& APort) = 0;
  virtual const TKoConnectionProperties* ConnectionProperties() = 0;
  // Read on every round: the receiver may change it while connections run.
  virtual Integer RetryCount() = 0;
  // Whether the pull connections keep a copy of what they read; appends it.
  virtual bool UseDump() = 0;
  virtual void AppendDump(TMemoryStream* AData) = 0;
  // The sender filter: true when packets of that kind from that sender pass
  // (every sender passes while the filter is empty).
  virtual bool IsSenderAccepted(Word ADataType, const TGUID& AGUIDFrom) = 0;
  // Pull mode: the senders to poll, in order.
  virtual std::vector<TKoPullTarget> PullTargets() = 0;
  // Whether the receiver still holds its session thread.
  virtual bool HasReceiverThread() = 0;

protected:
  ~IReceiverSessionHost() = default;
};

// The largest payload accepted per data type (files are delivered in pieces
// and have no such limit).
Integer GetBufferSize(Word ADataType);
// Sources one datagram may carry parts of (a sender's carry one), and the
// empty per-source states kept between datagrams.
inline constexpr size_t KO_MAX_DATAGRAM_SOURCES = 16;
inline constexpr size_t KO_KEPT_DATAGRAM_ITEMS = 2;

// Drops the first N bytes of S; the rest moves to its start.
void KoxDropFront(TMemoryStream* S, Int64 N);
// Where Marker first occurs in S at or after From; -1 when nowhere.
Int64 KoxFindMarker(const TMemoryStream* S, Int64 From, std::string_view Marker);

// ---- one media packet header, read from peer bytes ----

enum class TKoHeaderParse : uint8_t { kohpOk, kohpNeedMore, kohpBad };

struct TKoParsedHeader {
  Word Flags = 0;
  Word DataType = 0;  // the kind: 1, 2, 4, 8 or 16
  TGUID GUIDFrom, GUIDTo, GUIDGroup;
  Word IndexPart = 0;
  Int64 DataLen = 0;
  TKoCompressionType Compression = kotcNone;
  TKoInfo Info;
  Integer Size = 0;  // header bytes including the media info
};

// Reads the header that starts with "mdBD" at Data. NeedMore when Avail
// does not hold all of it yet; Bad when it is not a header of one of the five
// kinds. A wire file name is reduced to a safe base name.
TKoHeaderParse KoParseMediaHeader(const uint8_t* Data, Int64 Avail, TKoParsedHeader& Header);
// The base name of a wire file name: no folders, "..", NUL or control
// characters.
std::string KoSafeFileName(const std::string& Name);

// The receiver's session thread. Its first pass starts the pull connections
// or opens the listen socket and starts the listener; then it waits for the
// stop, which wakes it at once.
class TKoReceiverThread : public TKoReceiverCustomThread {
public:
  explicit TKoReceiverThread(IReceiverSessionHost* AHost);
  ~TKoReceiverThread() override;

  bool DoRead(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack, TKoProtocol AProtocol,
              Word& ADataType, Integer& AClientError) override;
  TGUID GetGUIDMy() override { return GUIDMy; }
  // Posted as debug text (1034) to the receiver.
  void DebugNotice(const std::string& Text) override;

  void SetReceiveMediaTypes(TKoMediaTypes ATypes);
  TKoMediaTypes ReceiveMediaTypes() const { return TKoMediaTypes::FromBits(FReceiveMediaTypes.load()); }
  void InitRecvConnect(Word ADataType, const char* ARequest);
  void DestroyRecvConnect(Word ADataType, const char* ARequest);
  // After the thread has finished: ends the pull connections or the listener.
  void DestroyThread();
  void ConnectingEvent();
  void ConnectedEvent();

  // The connections of one kind (for tests and the receiver's channel count).
  std::vector<TRecvConnect*> Connections(Word ADataType);
  // Calls F for every running pull connection, under the connection lock.
  void ForEachConnection(const std::function<void(TRecvConnect*)>& F);
  TKoListenerThread* Listener() const { return ListenServer.load(); }
  // Datagram parts dropped for a length no sender writes (negative, or above
  // the largest packet of their kind).
  uint64_t ImpossibleParts() const { return FImpossibleParts.load(std::memory_order_relaxed); }

  // Set before the thread starts (the receiver restarts to change them).
  TGUID GUIDMy;
  TKoTCPConnectionType TCPConnectionType = kotcpSenderToReceiver;
  std::atomic<Cardinal> BufferSize{8192};
  // TCP senders served at once in push mode (0: no bound), of them from one
  // address (0: no share), and the bytes of unfinished packets they may hold
  // together (0: no budget).
  Integer MaxConnections = 0;
  Integer MaxConnectionsPerAddress = 0;
  Int64 MaxUnfinishedBytes = KO_DEFAULT_MAX_UNFINISHED_BYTES;
  TKoxGuardedEvent<TKoDataReadEvent> ReadEvent;
  std::atomic<bool> DebugReadEvent{false};

protected:
  bool Pass() override;

private:
  // Push mode; on failure Error holds the socket's errno.
  bool OpenListenSocket(int& Error);
  // Taken: a packet (or a file's piece) went to the pipeline.
  void ReadStreamData(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack, Word& ADataType,
                      Word& AMediaIndex, bool& ATaken);
  void ReadDatagramData(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack, Word& ADataType,
                        Word& AMediaIndex);
  // Hands Data to the pipeline under its lock; false when there is none.
  // Taken is set when the pipeline took it (its sender passed the filter).
  bool Deliver(TKoSocketItem* AItem, TMemoryStream* AData, Integer AKey, TKoHeaderPack& AHeaderPack,
               bool& ATaken);
  // After a file or (stream) video piece: while the pipeline holds more than
  // its bound of that key's data, the reader pauses, so TCP slows the sender
  // down (whose video queue then keeps only the newest frame) instead of the
  // pipeline's backlog growing without end.
  void ThrottleData(Integer AKey, const TKoHeaderPack& AHeaderPack, const TKoInfo& AInfo);
  bool IsReceived(Word ADataType) const;
  bool IsPull() const { return TCPConnectionType == kotcpReceiverToSender; }

  IReceiverSessionHost* const FHost;
  // The sources of the datagram being read; a few stay made between
  // datagrams, empty.
  std::vector<std::unique_ptr<TKoSocketItem>> FDatagramItems;  // guarded by FSocketListCS
  std::atomic<uint64_t> FImpossibleParts{0};
  std::atomic<Word> FReceiveMediaTypes{31};
  std::atomic<TKoListenerThread*> ListenServer{nullptr};
  TKoxMutex FRecvListLock;
  std::map<Word, std::vector<TRecvConnect*>> RecvList KOX_GUARDED_BY(FRecvListLock);
  bool FSetUp = false;  // session thread only: the first pass has run
};

}  // namespace kelvora

namespace kelvora {

// The shortest wait for a pull reply: a time-out of 0 or less set for a
// kind of data means this.
inline constexpr Integer KO_PULL_MIN_REPLY_TIMEOUT_MS = 100;
// The least time between two connection attempts of a pull channel, however
// the first one ended.
inline constexpr Integer KO_PULL_RECONNECT_PAUSE_MS = 100;

// One pull connection: polls one sender or media server for one kind of
// data over TCP and hands the packets of each reply to the session thread.
// Its owner stops it (ShutdownSocket, then the stop-and-wait protocol) and
// frees it. A stage with one pass, which connects, polls and reconnects
// until the retries run out or it stops; its waits wake at once on a stop of
// its own or of its session.
class TRecvConnect : public TKoStageThread {
public:
  TRecvConnect();
  ~TRecvConnect() override;

  // Also when its session stops.
  bool Stopping() const override;

  // Wakes a blocked connect or read from another thread.
  void ShutdownSocket();
  // The pause before the next request after an empty reply.
  Integer GetWaitInterval() const;
  // Reads one reply from an already connected socket (which it then owns)
  // and hands its packets over; the step's result code. For tests and
  // fuzzers; Owner and Parent must be set.
  Integer ReadOneReply(TKoSocket ASocket);

  // Set before start.
  std::string Cmd;  // the data request, five letters
  TKoSessionKey SessionKey = 0;
  Word DataType = 0;
  TGUID nGUIDMy;
  std::string Host;
  Word Port = 0;
  TKoReceiverCustomThread* Owner = nullptr;
  IReceiverSessionHost* Parent = nullptr;
  // Changed by the receiver while the connection runs.
  std::atomic<Integer> RetryCount{5};
  // 0 created, 1 running, 2 connected, 3 finished.
  std::atomic<Integer> Status{0};
  // Empty replies in a row, and the sender's key learned from its first
  // reply (read by tests).
  std::atomic<Integer> IdleModeCounter{0};
  std::atomic<TKoSessionKey> ServerSessionKey{0};

protected:
  bool Pass() override;
  bool PassFailed(const std::string& What) override;
  void PassesEnded() override;

private:
  // Marks the channel open (once): the pass and a stop before it both begin
  // with it, so every channel opened is closed.
  void Begin();
  Integer ReadDataFromChannel();
  // The channel can make no attempt (no attempts allowed, no socket): the
  // reason in a notice, and the receiver ends inactive when it ends.
  void CannotTry(const std::string& Reason);
  // A refused or failed connect says why in a notice.
  bool SetConnect();
  // The data type's reply time-out, at least KO_PULL_MIN_REPLY_TIMEOUT_MS.
  Integer ReplyTimeOut() const;
  bool SetProxy();
  Integer CreateConnect(bool Blocking);
  Integer SendSysCmd();
  Integer ReadSysData(bool Blocking, Integer TimeOut);
  Integer ReadSession(bool Blocking, Integer TimeOut);
  // Makes SessionData hold at least Count bytes; false when the peer
  // closed, failed or stayed silent past the time-out.
  bool Need(Int64 Count, bool Blocking, Integer TimeOut);
  void WaitInterval();
  void Post(uint32_t AMsg);
  TKoSocket Socket();
  // A connection whose first reply was not a session pack: the reason in a
  // notice, and the error event when the peer stayed silent past the
  // time-out (other failures count as attempts or end the channel).
  void AttemptFailed(Integer AResult, Integer TimeOut);

  Int64 TimeOld = 0;
  TKoSessionPack HData{};
  bool IsStartRecv = false;
  bool IsClearData = false;
  std::string CmdClear;
  alignas(8) TKoHeaderPack HeaderPack{};
  std::unique_ptr<TMemoryStream> FBuffer, SessionData, PacketData, FDump;
  TKoOwnedSocket FSocket;  // closed by this thread only
  bool FReadFailed = false;
  bool FReadClosed = false;     // the peer closed the connection (Need)
  bool FKeyChanged = false;     // a reply carried another session key
  Integer FReadErrno = 0;       // of a failed read (Need)
  bool FAnswered = false;       // this connection's first reply was a session pack
  bool FNoReplyInTime = false;  // its first reply did not come within the time-out
  bool FBegun = false;          // connection thread only
  bool FCannotTry = false;      // connection thread only: see CannotTry
  Integer FResult = -3;         // connection thread only: the pass's result code
};

}  // namespace kelvora

namespace kelvora {

using TKoDataReadDebugEventFn =
    std::function<void(TObject* Sender, Int64 TotalSize, const std::string& Text)>;

// The receiver's base: the audio-output link, the audio level viewers and
// the read events. Main thread, except that the events are read by readers.
class TCustomKoReceiver : public TKoVideoSource, public ITrafficSource {
public:
  explicit TCustomKoReceiver(TComponent* AOwner);
  ~TCustomKoReceiver() override;

  // The traffic notice is the debug read event (guarded: readers raise it).
  void SetTrafficNotice(TKoTrafficNotice Notice) override { SetDebugDataRead(std::move(Notice)); }
  TComponent* TrafficComponent() override { return this; }

  // Raised on the reader's thread for every buffer handed over.
  virtual void SetDataRead(TKoDataReadEvent Value);
  virtual void SetDebugDataRead(TKoDataReadDebugEventFn Value);
  // Unregisters from the old output and registers with the new one as its
  // video source, with a free notification when the output is a component;
  // waits for a chunk being played into the old output. Main thread.
  virtual void SetAudioOutput(IKoAudioOutput* Value);
  IKoAudioOutput* GetAudioOutput() const { return FAudioOutput.load(); }

  void RegisterAudioViewer(IKoAudioViewer* Viewer);
  // Raises EAssertionFailed for a viewer that is not registered.
  void UnRegisterAudioViewer(IKoAudioViewer* Viewer);
  // Read under RegistrationLock.
  const TList<IKoAudioViewer*>& AudioViewersList() const { return FAudioViewers; }

protected:
  // The output goes: forgotten without a call into it.
  void Notification(TComponent* AComponent, TOperation Operation) override;
  // Lets the output go while the receiver is whole.
  void BeforeDestruction() override;

  TList<IKoAudioViewer*> FAudioViewers;  // guarded by FRegistrationLock
  // Written under FRegistrationLock on the main thread; the pipeline reads it
  // under the same lock while it plays a chunk into it.
  std::atomic<IKoAudioOutput*> FAudioOutput{nullptr};
  TComponent* FAudioOutputComponent = nullptr;  // main thread: the output as a component, if it is one
  TKoxGuardedEvent<TKoDataReadEvent> FDataRead;
  TKoxGuardedEvent<TKoDataReadDebugEventFn> F_DebugDataRead;
};

}  // namespace kelvora
