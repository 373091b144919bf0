// The receiver's sender filter: the published Senders collection, whose
// items name the senders or media servers to poll and, per kind of data, the
// sender GUIDs whose packets pass; and the filter decision and edits the
// receiver makes on it. Main thread; the receiver guards the collection
// against its readers with its own lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display/fmxZkoMultiThreads.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Settings.h"
#include "imaging/fmxZkoFuncImg.h"
#include "rtl/Classes.h"
#include "rtl/Guid.h"
#include "rtl/Mutex.h"
#include "streaming/fmxZkoCmd.h"
#include "streaming/fmxZkoCustomReceiver.h"

namespace kelvora {

// A receiver serves a handful of senders, each with up to five connections
// per media index: beyond this, a connection takes a place of the address
// holding the most, or is refused.
inline constexpr Integer KO_RECEIVER_MAX_CONNECTIONS = 64;
// Of them from one peer address by default: a quarter.
inline constexpr Integer KO_RECEIVER_MAX_CONNECTIONS_PER_ADDRESS = 16;

using TKoSenderHook = std::function<void(TCollectionItem* Item)>;

// One accepted sender GUID.
class TKoSenderItem : public TCollectionItem {
public:
  explicit TKoSenderItem(TCollection* Collection);
  ~TKoSenderItem() override;

  const std::string& GUIDFrom() const { return FGUIDFrom; }
  // Stores the text; empty gives the null GUID; a text that is not a GUID
  // raises EKoMediaError "Invalid GUID value" and the GUID keeps its value.
  void SetGUIDFrom(const std::string& Value);
  const TGUID& nGUIDFrom() const { return FnGUIDFrom; }
  void Assign(TPersistent* Source) override;
  std::string DisplayName() const override { return GUIDToStringA(FnGUIDFrom); }

private:
  std::string FGUIDFrom;
  TGUID FnGUIDFrom;
};

// A list of accepted sender GUIDs with add, modify and remove hooks.
class TKoSenderCollection : public TCollection {
public:
  explicit TKoSenderCollection(TPersistent* AOwner);
  TPersistent* GetOwner() override { return FOwner; }
  TKoSenderItem* Items(int Index) const { return static_cast<TKoSenderItem*>(TCollection::Items(Index)); }

  // The first entry without a GUID or with this GUID; -1 when none. A
  // malformed text raises EConvertError.
  int FindGUID(const std::string& AGUID) const;
  bool AddGUID(const std::string& AGUID);
  bool DeleteGUID(const std::string& AGUID);
  // The GUID texts in order.
  std::vector<std::string> GUIDTexts() const;

  TKoSenderHook OnAdd, OnModify, OnRemove;

protected:
  // Into a string list: the GUID texts in order (the list is cleared first).
  void AssignTo(TPersistent* Dest) override;

private:
  TPersistent* FOwner;
};

class TKoSenderCollectionEx;

// One sender or media server: where to poll it and whom to accept.
class TKoSenderItemEx : public TCollectionItem {
public:
  explicit TKoSenderItemEx(TCollection* Collection);
  ~TKoSenderItemEx() override;

  const std::string& GUIDFrom() const { return FGUIDFrom; }
  void SetGUIDFrom(const std::string& Value);
  const TGUID& nGUIDFrom() const { return FnGUIDFrom; }
  void Assign(TPersistent* Source) override;

  std::string SenderHost;
  Word SenderPort = 0;
  bool VideoDefaultAcceptAll = true;
  bool AudioDefaultAcceptAll = true;
  bool UserDefaultAcceptAll = true;
  bool FileDefaultAcceptAll = true;
  bool CmdDefaultAcceptAll = true;

  TKoSenderCollection* VideoSenders() const { return FLists[0].get(); }
  TKoSenderCollection* AudioSenders() const { return FLists[1].get(); }
  TKoSenderCollection* UserDataSenders() const { return FLists[2].get(); }
  TKoSenderCollection* FileSenders() const { return FLists[3].get(); }
  TKoSenderCollection* CmdSenders() const { return FLists[4].get(); }
  // The list of a wire data type (1, 2, 4, 16; 8 and any other value the
  // command list), and its accept-all switch.
  TKoSenderCollection* ListOf(Word ADataType) const;
  bool AcceptAllOf(Word ADataType) const;
  // nil does nothing; otherwise the list's items are copied in and the
  // parent collection's hooks set on the list again.
  void SetSenders(Word ADataType, TKoSenderCollection* Value);

private:
  void CopyHooks(TKoSenderCollection* List) const;
  std::string FGUIDFrom;
  TGUID FnGUIDFrom;
  std::unique_ptr<TKoSenderCollection> FLists[5];
};

class TKoSenderCollectionEx : public TCollection {
public:
  explicit TKoSenderCollectionEx(TPersistent* AOwner);
  TPersistent* GetOwner() override { return FOwner; }
  TKoSenderItemEx* Items(int Index) const { return static_cast<TKoSenderItemEx*>(TCollection::Items(Index)); }
  TKoSenderItemEx* Add() { return static_cast<TKoSenderItemEx*>(TCollection::Add()); }

  TKoSenderHook OnAdd, OnModify, OnRemove;

protected:
  // Into a string list: each item's GUID text in order (the list is cleared first).
  void AssignTo(TPersistent* Dest) override;

private:
  TPersistent* FOwner;
};

// Whether a packet of that kind from that sender passes the filter: true
// when the collection is empty, else when some item accepts it (an item
// with a GUID accepts exactly that sender for every kind; one without uses
// its per-kind list).
bool KoIsSenderAccepted(const TKoSenderCollectionEx& Senders, Word ADataType, const TGUID& AGUIDFrom);
// The receiver's AddSender and RemoveSender: edit the per-kind lists of the
// items without a GUID or with exactly this one. A malformed text raises
// EConvertError.
bool KoAddSender(TKoSenderCollectionEx& Senders, TKoMediaType AMediaType, const std::string& AGUIDFrom);
bool KoRemoveSender(TKoSenderCollectionEx& Senders, TKoMediaType AMediaType, const std::string& AGUIDFrom);

// ---- the receiver component ----

// Receiver-private messages.
inline constexpr uint32_t KO_MSG_RECEIVER_OPEN_FAILED = 1038;
inline constexpr uint32_t KO_MSG_RECEIVER_STOP_VIDEO = 1039;

using TKoSocketEvent = std::function<void(TObject* Sender, TKoSessionKey SessionKey, TKoMediaTypes MediaTypes,
                                          TKoSessionKey Remote)>;
using TKoSessionEvent = std::function<void(TObject* Sender, TKoSessionKey SessionKey)>;
using TKoCmdReadEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, TKoCmd* Cmd, TKoSocket ASocket,
                       const TGUID& From, const TGUID& To, const TGUID& Group, Word AMediaIndex)>;
using TKoFileEvent = std::function<void(TObject* Sender, TKoSessionKey SessionKey,
                                        const std::string& FileName, Int64 TotalFileSize, TKoSocket ASocket,
                                        const TGUID& From, const TGUID& To, const TGUID& Group)>;
using TKoReceiveFileDataEvent = std::function<void(
    TObject* Sender, TKoSessionKey SessionKey, const std::string& FileName, Int64 FileOffs,
    Int64 TotalFileSize, TStream* Chunk, TKoSocket ASocket, const TGUID& From, Word AMediaIndex)>;
using TKoGroupEvent = std::function<void(TObject* Sender, TKoSessionKey SessionKey,
                                         const std::string& GUIDGroup, const std::string& GUIDUser)>;
using TKoJoinGroupEvent = std::function<void(TObject* Sender, TKoSessionKey SessionKey,
                                             const std::string& GUIDGroup, bool AAccess, Integer AError)>;
using TKoGroupInfoEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, const std::string& GUIDGroup,
                       const std::string& AGUIDOwner, const std::string& AGroupName, TKoCmd* ACmd)>;
using TKoCmdEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, const std::string& GUIDGroup,
                       const std::string& GUIDUser, TKoCmd* ACmd)>;
using TKoServerBufferEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, const std::string& GUIDTo, Word ADataType)>;
using TKoGettingFileEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, const std::string& AGUIDFrom,
                       const std::string& AFileName, Int64 AFileSize, Int64 AFileOffs)>;
using TKoFileReceivedEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, const std::string& AGUIDFrom,
                       const std::string& AFileName, Int64 AFileSize)>;
using TKoMediaAccessRequestEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, const std::string& GUIDGroup,
                       const std::string& GUIDUser, bool& Request, Word ADataType)>;
using TKoMediaAccessCancelRequestEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, const std::string& GUIDGroup,
                       const std::string& GUIDUser, Word ADataType)>;
using TKoUserEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, const std::string& GUIDUser)>;
// Pipeline events, raised on the pipeline's threads.
// Motion regions of a received frame (the detector holds them).
using TKoGetRegionsEventEx = std::function<void(TObject* Sender, TKoxBitmap* AImg, Word AVideoIndex,
                                                const TGUID& AGUIDFrom, TKoMotionDetector* ARegionObject)>;
// A received audio chunk before it is played: the handler may change its
// size, times and format, and clear DoDefault to keep it from playback.
using TKoDecodeAudioEvent =
    std::function<void(TObject* Sender, TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex,
                       Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                       TKoBitsPerSample& ABitsPerSample, Integer& AChannels, bool& DoDefault)>;
// A received picture before it is decoded: the handler may rewrite its bytes
// and format code (1 JPEG, 2 HWL, 3 BMP, 4 PNG).
using TKoDecodeVideoEvent = std::function<void(TObject* Sender, TMemoryStream* AStream, Byte& AFormat)>;

using TKoGetGroupUsersEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, const std::string& GUIDGroup,
                       const std::vector<std::string>& GUIDUsers)>;

// Receives streams from senders and media servers, pushed to it or polled
// by it, and hands them to its pipeline; commands, user data and files come
// back as events on the main thread. Properties and events: main thread.
class TKoCamReceiver : public TCustomKoReceiver,
                       public IReceiverSessionHost,
                       public IKoReceiverIntake,
                       public IKoReceiverPipelineHost {
public:
  explicit TKoCamReceiver(TComponent* AOwner);
  ~TKoCamReceiver() override;

  bool Active() const { return FActive.load(); }
  // In push mode a port that cannot be listened on raises OnConnectError,
  // says the port and the socket's reason in the debug notice and leaves
  // Active False.
  void SetActive(bool Value);
  // Starts a session that was activated while loading.
  void Loaded() override;
  // Stops and starts again when active (a new session key).
  void Restart();

  Word Port() const { return FPort; }
  void SetPort(Word Value);
  TKoProtocol Protocol() const { return FProtocol; }
  void SetProtocol(TKoProtocol Value);
  TKoTCPConnectionType TCPConnectionType() const { return FTCPConnectionType; }
  void SetTCPConnectionType(TKoTCPConnectionType Value);
  Cardinal BufferSize() const { return FBufferSize; }
  void SetBufferSize(Cardinal Value);
  // TCP senders served at once in push mode. A connection beyond it takes a
  // place of the address holding the most, when that address would still
  // hold as many as the newcomer's, else it is refused; either with a debug
  // notice. Of the address that gives way, a connection that has delivered
  // no packet goes first, then the one whose last packet came longest ago.
  // 0: no bound. Read at activation.
  Integer MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(Integer Value) { FMaxConnections = Value; }
  // Of them from one peer address (KO_RECEIVER_MAX_CONNECTIONS_PER_ADDRESS):
  // one more from an address that holds as many takes the place of one of
  // that address's own, chosen as above. 0: no share. Read at activation.
  Integer MaxConnectionsPerAddress() const { return FMaxConnectionsPerAddress; }
  void SetMaxConnectionsPerAddress(Integer Value) { FMaxConnectionsPerAddress = Value < 0 ? 0 : Value; }
  // The bytes of packets not yet complete that all pushing connections may
  // hold together, beside the pending limits (KO_DEFAULT_MAX_UNFINISHED_BYTES).
  // Past it, the peer address holding the most in packets that fall behind
  // the time-out of their kind loses its connection holding the most (when
  // every packet keeps up, the address holding the most), with a debug
  // notice; a packet that does not complete within its kind's time-out is closed
  // with its connection. 0: no budget. Read at activation.
  Int64 MaxUnfinishedBytes() const { return FMaxUnfinishedBytes; }
  void SetMaxUnfinishedBytes(Int64 Value) { FMaxUnfinishedBytes = Value < 0 ? 0 : Value; }
  Integer RetryCountValue() const { return FTryConnect.load(); }
  void SetTryConnect(Integer Value);
  // The text is parsed here, once: a text that is not a GUID raises
  // EConvertError and changes nothing.
  const std::string& GUIDMy() const { return FGUIDMyText; }
  void SetGUIDMy(const std::string& Value);
  TKoMediaTypes ReceiveMediaTypes() const { return FReceiveMediaTypes; }
  void SetReceiveMediaTypes(TKoMediaTypes Value);
  bool FilterSystemCmd = true;
  // Pipeline settings: stored, given to a pipeline at its creation and to
  // the running one.
  void SetGetImage(TKoGetImageEvent Value);
  Word VideoLatency() const { return FVideoLatency; }
  void SetVideoLatency(Word Value);
  void SetSmoothImage(bool Value);
  void SetIgnoreCorruptedFrames(bool Value);
  void SetColor(TAlphaColor Value);
  // What the pipeline holds for its senders at most: sources (a sender GUID,
  // a kind and a media index each, all as peers assert them), the bytes of
  // frames and blocks still arriving, how long such bytes wait for their
  // rest, and how long an empty source is remembered. Defaults:
  // KoDefaultPendingLimits (1024 sources, 128 MiB, 5 s, 10 s). The sound
  // playback keeps as many sources at most and forgets those that played
  // nothing for the idle time.
  TKoPendingLimits PendingLimits() const { return FPendingLimits; }
  void SetPendingLimits(const TKoPendingLimits& Value);
  // The pipeline's own counters, 0 while inactive: the sources it holds,
  // those with a frame or block still arriving, and their bytes.
  Integer HeldSources();
  Integer PendingSources();
  int64_t PendingBytes();
  // Frames decoded and passed over for a newer one of their source, by
  // rule (0 while inactive).
  TKoSkippedFrames SkippedFrames();
  // The sources the receiver's own sound playback keeps (a play item and its
  // device each).
  Integer PlaybackSources();
  // Frames per second of received video.
  Double GetFPS();
  void SetSynchonizedReceiveUserData(bool Value) { FSyncUserData.store(Value); }
  void SetUseDumpMemory(bool Value);
  void SaveDump(const std::string& FileName);
  void ClearDump();
  TKoReceiverConnectionProperties* GetConnectionProperties() { return &FConnectionProperties; }
  TKoProxyProperty* ProxyProperty() { return &FProxyProperty; }
  void UpdateProxy() override { Restart(); }
  // The filter: edit under LockSenders / UnlockSenders while active.
  TKoSenderCollectionEx* Senders() { return &FSenders; }
  void LockSenders() KOX_ACQUIRE(FSendersLock) { FSendersLock.lock(); }
  void UnlockSenders() KOX_RELEASE(FSendersLock) { FSendersLock.unlock(); }
  // Copies the items in (under the lock) and installs the hooks again.
  void SetSenders(TKoSenderCollectionEx* Value);
  bool AddSender(TKoMediaType AMediaType, const std::string& AGUIDFrom);
  bool RemoveSender(TKoMediaType AMediaType, const std::string& AGUIDFrom);

  // Audio: the receiver's own playback and a linked audio output.
  bool Mute() const { return FMute; }
  void SetMute(bool Value);
  // The playback device's output volume, 0..65535 (0 when unreadable).
  Word Volume();
  void SetVolume(Word Value);
  Word AudioLatency() const { return FAudioLatency; }
  void SetAudioLatency(Word Value);
  Word BufferDuration() const { return FBufferDuration; }
  void SetBufferDuration(Word Value);
  void SetAudioOutput(IKoAudioOutput* Value) override;
  // Detection settings for received video. A source is tested while
  // OnGetRegions is assigned and its SearchRegion (the properties', or its
  // own item's unless UseGlobalParams) is on; OnGetRegions reports the
  // regions.
  void SetMotionDetectorProperties(TKoMultiMotionDetectorProperties* Value);

  TKoSessionKey SessionKey2Value() const { return FSessionKey.load(); }
  TKoxState State() const { return FState.load(); }
  TKoReceiverThread* ReceiverThread() const { return FReceiverThread.load(); }
  Integer GetMaxChannelCount() const;
  Integer GetOpenChannelCount() const;

  void SetDataRead(TKoDataReadEvent Value) override;
  void SetDebugDataRead(TKoDataReadDebugEventFn Value) override;

  // Events (main thread unless noted). In pull mode a channel is connected
  // once its sender or server answered with a session pack, and each attempt
  // that got none says why in the debug notice. An attempt that gets no
  // reply within the time-out (a time-out of 0 or less waits
  // KO_PULL_MIN_REPLY_TIMEOUT_MS) raises OnConnectError, and the channel
  // stays connecting and tries again. An attempt that is refused, or that
  // the peer closes or resets before any reply, is a failed connection:
  // after RetryCount of them in a row the channel ends with one
  // OnConnectError. However an attempt ended, the next one comes no sooner
  // than KO_PULL_RECONNECT_PAUSE_MS later. A first reply that is not a
  // session pack (other bytes, an HTTP answer) ends the channel at once with
  // OnConnectError. A channel that can make no attempt at all (RetryCount 0
  // or less, no socket to be had) ends with OnConnectError and the reason in
  // the debug notice, and the receiver then becomes inactive. A channel that
  // ends ends its session: the other channels close too. A channel that
  // never connected raises no OnDisconnect, and one stopped (SetActive(false),
  // a restart, its session ending) raises no OnConnectError.
  TKoSocketEvent OnConnected, OnConnecting, OnDisconnect, OnConnectError, OnOpenChannel, OnCloseChannel;
  TKoSessionEvent OnSessionConnected, OnSessionDisconnected;
  TKoCmdReadEvent OnReceiveCmdData;
  // Raised on the pipeline's thread when not synchronised.
  TKoxGuardedEvent<TKoDataReadEvent> OnReceiveUserData;
  TKoxGuardedEvent<TKoReceiveFileDataEvent> OnReceiveFileData;  // pipeline thread
  TKoxGuardedEvent<TKoFileEvent> OnReceivingFile, OnReceivedFile;
  TKoGroupEvent OnUserJoinsGroup, OnUserLeavesGroup, OnGroupUserOffline, OnRestartServer;
  TKoJoinGroupEvent OnRequestJoinGroup;
  TKoGroupInfoEvent OnGetGroupInfo;
  TKoCmdEvent OnGetAllGroups, OnGetAllUsers, OnGetAllOnlineUsers;
  TKoServerBufferEvent OnServerLimitBuffer, OnServerNotLimitBuffer, OnServerClearBuffer;
  TKoGettingFileEvent OnGettingFile;
  TKoFileReceivedEvent OnFileReceived;
  TKoMediaAccessRequestEvent OnMediaAccessRequest;
  TKoMediaAccessCancelRequestEvent OnMediaAccessCancelRequest;
  TKoUserEvent OnUserEnter, OnUserExit;
  TKoGetGroupUsersEvent OnGetGroupUsers;
  // Pipeline threads.
  TKoxGuardedEvent<TKoGetRegionsEventEx> OnGetRegions;
  TKoxGuardedEvent<TKoDecodeAudioEvent> OnDecodeAudio;
  TKoxGuardedEvent<TKoDecodeVideoEvent> OnDecodeVideo;

  // IKoReceiverParent / IReceiverSessionHost (any thread)
  void DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) override;
  // Clears the last frame of the views bound to that sender and of those
  // bound to none (all views for an empty text); off the main thread it is
  // done there.
  void StopVideo(const std::string& AGUIDFrom) override;
  IKoReceiverIntake* LockPipeline() override;
  void UnlockPipeline() override;
  void SetSessionState(TKoxState AState) override;
  TKoSessionKey SessionKey2() override { return FSessionKey.load(); }
  void SessionOpenFailed() override;
  bool GetProxy(std::string& AHost, Word& APort) override;
  // The session's copy, taken at activation: the threads never read what
  // the main thread may be changing.
  const TKoConnectionProperties* ConnectionProperties() override { return &FSessionConnectionProperties; }
  Integer RetryCount() override { return FTryConnect.load(); }
  bool UseDump() override { return FUseDump.load(); }
  void AppendDump(TMemoryStream* AData) override;
  bool IsSenderAccepted(Word ADataType, const TGUID& AGUIDFrom) override;
  std::vector<TKoPullTarget> PullTargets() override;
  bool HasReceiverThread() override { return FReceiverThread.load() != nullptr; }

  // IKoReceiverIntake (under the pipeline lock)
  void CopyFrom(Integer AKey, const TKoHeaderPack& AHeaderPack, TMemoryStream* SourceData, Integer SourceSize,
                const TKoInfo& AInfo) override;
  bool IsFileBufferTooLarge(Integer AKey, const TKoHeaderPack& AHeaderPack, const TKoInfo& AInfo) override;
  void DeleteKey(Integer AKey) override;

  // IKoReceiverPipelineHost (pipeline threads)
  TObject* PipelineOwner() override { return this; }
  Cardinal SessionKey() override { return FSessionKey.load(); }
  Cardinal GetSessionKey() override;
  TKoCriticalSection& RegistrationLock() override { return FRegistrationLock; }
  const TList<IKoCamViewer*>& CamViews() override { return FCamViews; }
  const TList<IKoCamSender*>& CamSenders() override { return FCamSenders; }
  const TList<IKoCamRecorder*>& CamRecorders() override { return FCamRecorders; }
  const TList<IKoAudioViewer*>& AudioViewers() override { return FAudioViewers; }
  IKoPlaySound* PlaySound() override { return FPlaySound.get(); }
  IKoAudioOutput* AudioOutput() override { return FAudioOutput.load(); }
  bool DoDecodeAudio(TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex, Int64& AStartTime,
                     Cardinal& ADuration, Integer& ASamplesPerSec, TKoBitsPerSample& ABitsPerSample,
                     Integer& AChannels, bool& DoDefault) override;
  bool HasDecodeVideo() override { return static_cast<bool>(OnDecodeVideo); }
  void DoDecodeVideo(TMemoryStream* AStream, Byte& AFormat) override;
  bool HasReceiveUserData() override { return static_cast<bool>(OnReceiveUserData); }
  bool SynchronizedReceiveUserData() override { return FSyncUserData.load(); }
  void DoReceiveUserData(Cardinal ASessionKey, TMemoryStream* AData, Integer ASocket,
                         const TKoHeaderPack& AHeaderPack, Word AMediaIndex) override;
  bool HasReceiveFileData() override { return static_cast<bool>(OnReceiveFileData); }
  void DoReceiveFileData(Cardinal ASessionKey, const std::string& AFileName, Int64 AFileOffs,
                         Int64 ATotalFileSize, TMemoryStream* AChunk, Integer ASocket,
                         const TKoHeaderPack& AHeaderPack, Word AMediaIndex) override;
  bool HasReceivingFile() override { return static_cast<bool>(OnReceivingFile); }
  bool HasReceivedFile() override { return static_cast<bool>(OnReceivedFile); }
  bool HasGetRegions() override { return static_cast<bool>(OnGetRegions); }
  void DoGetRegions(TKoxBitmap* AImg, Word AVideoIndex, const TGUID& AGUIDFrom,
                    TKoMotionDetector* ADetector) override;
  // Created with the receiver and never replaced (pipeline threads read it).
  TKoMultiMotionDetectorProperties* MotionDetectorProperties() override { return &FMotionDetectorProperties; }
  void DoReceiveCmdBlock(Integer ASocket, TMemoryStream* AStream, const TKoHeaderPack& AHeaderPack,
                         Word AMediaIndex) override {
    KoxPostCmdBlock(*this, ASocket, AStream, AHeaderPack, AMediaIndex);
  }

  // Handles one system command (main thread); public for tests.
  void HandleServerCommand(TKoCmd* ACmd, const TKoHeaderPack& AHeaderPack);

private:
  // Without an audio subsystem in the package audio is dropped; it has no
  // device, so its volume reads 0.
  class TKoSilentPlaySound final : public IKoPlaySound {
  public:
    void PlayAudio(const TGUID&, Word, TMemoryStream*, Integer, Int64, Cardinal, Integer, TKoBitsPerSample,
                   Integer, bool, bool) override {}
    void DeleteGUID(const TGUID&, Word) override {}
    void SetMute(bool) override {}
    void ClearBuffer(const TGUID&) override {}
    void SetAudioLatency(Word) override {}
    void SetBufferDuration(Word) override {}
    Word GetOutputVolume() override { return 0; }
    void SetOutputVolume(Word) override {}
  };
  // The Senders notifications; they do nothing (a place to hook into).
  void HookAppendItem(TCollectionItem*) {}
  void HookModifyItem(TCollectionItem*) {}
  void HookRemoveItem(TCollectionItem*) {}
  void InstallSenderHooks() KOX_REQUIRES(FSendersLock);

  void DoSetActive(bool Value);
  void CreateReceiverThread();
  void SocketMessage(TMessage& M, const TKoSocketEvent& Event);
  void KoConnected(TMessage& M);
  void KoCloseChannelConnection(TMessage& M);
  void KoMessageCommand(TMessage& M);
  void KoMessageUserData(TMessage& M);
  void KoMessageFileData(TMessage& M);
  void KoDebug(TMessage& M);
  bool Destroying() const { return FDestroying.load(); }

  std::atomic<bool> FActive{false};
  std::atomic<bool> FDestroying{false};
  // Pull mode, main thread: connected and closed reports of the current
  // session's connections, by data type, so the session state follows the
  // messages in their order rather than the threads' progress.
  std::map<Word, Integer> FConnectedReports;
  Integer FClosedReports = 0;
  // Closing reports of an ended session still on their way: they do not
  // count for the session that follows.
  Integer FStaleCloses = 0;
  Word FPort = 7777;
  TKoProtocol FProtocol = kopUDP;
  TKoTCPConnectionType FTCPConnectionType = kotcpSenderToReceiver;
  Cardinal FBufferSize = 8192;
  Integer FMaxConnections = KO_RECEIVER_MAX_CONNECTIONS;
  Integer FMaxConnectionsPerAddress = KO_RECEIVER_MAX_CONNECTIONS_PER_ADDRESS;
  Int64 FMaxUnfinishedBytes = KO_DEFAULT_MAX_UNFINISHED_BYTES;
  TKoPendingLimits FPendingLimits = KoDefaultPendingLimits();
  std::atomic<Integer> FTryConnect{5};
  std::string FGUIDMyText;
  TGUID FGUIDMy;
  TKoMediaTypes FReceiveMediaTypes{komtVideo, komtAudio, komtUserData, komtFileData, komtCmdData};
  std::atomic<bool> FSyncUserData{true};
  std::atomic<bool> FUseDump{false};
  TKoxMutex FDumpLock;
  std::unique_ptr<TMemoryStream> DumpMemory KOX_GUARDED_BY(FDumpLock);
  std::atomic<TKoSessionKey> FSessionKey{0};
  std::atomic<TKoxState> FState{komsDisconnect};
  TKoCriticalSection FCriticalSection;       // the state lock
  TKoCriticalSection GDCriticalSection;      // the pipeline lock
  TKoMultiGetData* GetDataThread = nullptr;  // guarded by GDCriticalSection
  std::atomic<TKoReceiverThread*> FReceiverThread{nullptr};
  TKoReceiverConnectionProperties FConnectionProperties{this};
  TKoProxyProperty FProxyProperty{this};
  // Copies for the session's threads, written only while no session runs.
  TKoReceiverConnectionProperties FSessionConnectionProperties{nullptr};
  bool FSessionProxyOn = false;
  std::string FSessionProxyHost;
  Word FSessionProxyPort = 0;
  TKoxMutex FSendersLock;
  TKoSenderCollectionEx FSenders KOX_GUARDED_BY(FSendersLock){this};  // while active
  // Set at creation, never replaced: pipeline threads play through it.
  std::shared_ptr<IKoPlaySound> FPlaySound;
  bool FMute = false;
  Word FAudioLatency = 1000;
  Word FBufferDuration = 1000;
  TKoMultiMotionDetectorProperties FMotionDetectorProperties{this};
  TKoGetImageEvent FOnGetImage;
  Word FVideoLatency = 1000;
  bool FSmoothImage = false;
  bool FIgnoreCorruptedFrames = false;
  TAlphaColor FColor = 0;
  TKoxMutex FFPSLock;
  TKoFPS _FPS KOX_GUARDED_BY(FFPSLock);
  // Gives the pipeline the settings above (under the pipeline lock).
  void ApplyPipelineSettings();
};

}  // namespace kelvora
