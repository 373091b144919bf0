// The sender component: takes frames and audio from its sources, encodes
// them (fmxZkoSender_Encode) and routes every block, with the user data,
// files and commands the application hands it, to one send thread per data
// kind and media index (push) or to the pull-mode listener (pull).
//
// Threads: properties, methods, message handlers and the send threads' final
// termination handlers run on the main thread; SenderGetImage and
// SenderGetAudio run on the sources' worker threads; the ISendParent members
// run on send and server threads.
// Locks, in the order they are taken: a frame state's lock, then the
// encoder's send-image lock (frame hook); the command lock FCriticalSectionCMD,
// then the table lock FTablesLock, then a send thread's copy lock. FPullLock
// (the listener and its hand-off) and FSettingsLock, FDumpLock, FEventLock are
// leaves: nothing else is taken while one is held, except that a pull hand-off
// takes the listener's list lock inside FPullLock. FDefaultLock (the default
// receivers kept to list them again) is a leaf too.
//
// A media server forgets a sender's receiver list when the sender is idle for
// its ClientIdleTime, when it restarts, or to make room: a pushing sender
// lists its default receivers again (KoS_ADD_SENDER_USER, one command each,
// on its command connection) with the first block after a pause of
// KO_SENDER_RESUME_GAP_MS or more, on its push connections' (re)connection,
// and every KO_SENDER_LIST_KEEP_MS while it streams. The application does
// nothing for it; a server that still knows the list is not changed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Packets.h"
#include "foundation/fmxZkoType_Settings.h"
#include "net/fmxZkoConnectionProp.h"
#include "rtl/Mutex.h"
#include "streaming/fmxZkoCmd.h"
#include "streaming/fmxZkoSenderThread.h"
#include "streaming/fmxZkoSender_Encode.h"

namespace kelvora {

// Private notices of the sender (1025 to 1028, 1034 and 1037 are shared).
constexpr int KO_MSG_SENDER_ACCESS_REQUEST = 1032;
constexpr int KO_MSG_SENDER_ACCESS_CANCEL = 1033;
// Commands a send thread reports written: OnSentCmd on the main thread.
constexpr int KO_MSG_SENDER_CMD_SENT = 1038;
// Commands a send thread failed to write: OnLostCommand on the main thread.
constexpr int KO_MSG_SENDER_CMD_LOST = 1039;

// Refusal codes of IsAllowedSendCmd; other non-zero codes of OnLostCommand
// come from the send thread (1: the thread ended before the command went).
constexpr Integer KO_CMD_NO_CMD_TYPE = 3;
constexpr Integer KO_CMD_INACTIVE = 4;
constexpr Integer KO_CMD_LOCKED = 5;
constexpr Integer KO_CMD_THREAD_ENDED = 1;
// After a push connection failed or broke (a peer that accepts and closes
// at once, say), frames, sound and user data of that kind and media index
// wait this long before the next connection is tried.
constexpr Int64 KO_SEND_RETRY_MS = 1000;
// A sender in pull mode serves receivers that each hold up to five
// connections (one per kind). Shared out by address, a pool as large as the
// media server's still leaves such a receiver its five beside some hundred
// other addresses; beyond it, a connection takes a place of the address
// holding the most, or is refused.
constexpr Integer KO_SENDER_MAX_CONNECTIONS = 512;
// Of them from one peer address by default: a quarter.
constexpr Integer KO_SENDER_MAX_CONNECTIONS_PER_ADDRESS = 16;
// A block pushed after a pause this long (ms) first lists the default
// receivers with the media server again.
constexpr Int64 KO_SENDER_RESUME_GAP_MS = 2000;
// While a sender streams, its default receivers are listed again this often
// (ms): a server that restarted or made room meanwhile knows them again.
constexpr Int64 KO_SENDER_LIST_KEEP_MS = 20000;
// Default receivers kept to list again (a server's receiver list holds no more).
constexpr size_t KO_SENDER_MAX_DEFAULT_RECEIVERS = 65535;

enum TKoModeSend : uint8_t { komsSpeedUp, komsSpeedDown };

using TKoCmdStack = std::vector<std::unique_ptr<TKoCmdInfo>>;

using TKoSocketEvent = std::function<void(TObject* Sender, TKoSessionKey SessionKey, TKoMediaTypes MediaTypes,
                                          TKoSessionKey RemoteSessionKey)>;
using TKoClientEvent = std::function<void(TObject* Sender, TKoSessionKey SessionKey, TKoMediaType MediaType,
                                          const TGUID& AGUIDTo)>;
using TKoFileEvent = std::function<void(
    TObject* Sender, TKoSessionKey SessionKey, const std::string& FileName, Int64 TotalFileSize,
    TKoSocket ASocket, const TGUID& AGUIDFrom, const TGUID& AGUIDTo, const TGUID& AGUIDGroup)>;
using TKoSenderDataEvent = std::function<void(TObject* Sender, TKoSessionKey SessionKey, Word ADataType,
                                              const TKoInfo& AInfo, TKoSocket ASocket, const TGUID& AGUIDFrom,
                                              const TGUID& AGUIDTo, const TGUID& AGUIDGroup)>;
using TKoCmdWriteEvent =
    std::function<void(TObject* Sender, TKoSessionKey SessionKey, TKoCmd* Cmd, const TGUID& nGUIDFrom,
                       const TGUID& nGUIDTo, const TGUID& nGUIDGroup, Word AMediaIndex)>;
using TKoLostCommandEvent =
    std::function<void(TObject* Sender, const TKoCmdStack& ACmdStack, Integer ACodeError)>;

class TKoCamSender : public TCustomKoSender,
                     public IProxyProperty,
                     public IKoCamSender,
                     public ISendParent,
                     public IKoSendRouting {
public:
  explicit TKoCamSender(TComponent* AOwner);
  ~TKoCamSender() override;

  void Loaded() override;
  void SetDebugDataSend(TKoDataReadDebugEvent Value) override;
  void UpdateProxy() override;

  // ---- published properties (main thread) ----
  TKoConnectionProperties* ConnectionProperties() { return &FConnectionProperties; }
  void SetConnectionProperties(TKoConnectionProperties* Value);
  TKoCompressionOptions* CompressionOptions() { return &FCompressionOptions; }
  void SetCompressionOptions(TKoCompressionOptions* Value);
  TKoSendOptions* SendOptions() { return &FSendOptions; }
  void SetSendOptions(TKoSendOptions* Value);
  Cardinal BufferSize() const { return FBufferSize.load(); }
  void SetBufferSize(Cardinal Value);
  TKoProtocol Protocol() const { return FProtocol.load(); }
  void SetProtocol(TKoProtocol Value);
  TKoTCPConnectionType TCPConnectionType() const { return FTCPConnectionType.load(); }
  void SetTCPConnectionType(TKoTCPConnectionType Value);
  std::string ReceiverHost();
  void SetReceiverHost(const std::string& Value);
  Word ReceiverPort() const { return FReceiverPort.load(); }
  void SetReceiverPort(Word Value) { FReceiverPort = Value; }
  Word SenderPort() const { return FSenderPort; }
  void SetSenderPort(Word Value);
  // Pull connections served at once. A connection beyond it takes a place of
  // the address holding the most, when that address would still hold as
  // many as the newcomer's, else it is refused; either with a debug notice.
  // Of the address that gives way, a connection that has sent no request a
  // receiver sends goes first, then the one whose last did longest ago. 0: no
  // bound. Read at activation.
  Integer MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(Integer Value) { FMaxConnections = Value; }
  // Of them from one peer address (KO_SENDER_MAX_CONNECTIONS_PER_ADDRESS):
  // one more from an address that holds as many takes the place of one of
  // that address's own, chosen as above. 0: no share. Read at activation.
  Integer MaxConnectionsPerAddress() const { return FMaxConnectionsPerAddress; }
  void SetMaxConnectionsPerAddress(Integer Value) { FMaxConnectionsPerAddress = Value < 0 ? 0 : Value; }
  TKoProxyProperty* ProxyProperty() { return &FProxyProperty; }
  void SetProxyProperty(TKoProxyProperty* Value);
  Integer MinChangeAreaSize();
  void SetMinChangeAreaSize(Integer Value);
  Integer MaxChangeAreaCount();
  void SetMaxChangeAreaCount(Integer Value);
  TKoChangedAreaProcessingMode ChangedAreaProcessingMode();
  void SetChangedAreaProcessingMode(TKoChangedAreaProcessingMode Value);
  Integer PixelColorThreshold();
  void SetPixelColorThreshold(Integer Value);
  void SetPixelColorThresholdR(Integer Value);
  void SetPixelColorThresholdG(Integer Value);
  void SetPixelColorThresholdB(Integer Value);
  TKoEncodingType Encoding() const { return FEncoder.Encoding.load(); }
  void SetEncoding(TKoEncodingType Value);
  bool FilterBlur() const { return FEncoder.FilterBlur.load(); }
  void SetFilterBlur(bool Value) { FEncoder.FilterBlur = Value; }
  bool Active() const { return FActive.load(); }
  // A start asked for while the sender is being freed or stopped (from a
  // handler the stop's waits run, such as OnDisconnect) is ignored: the
  // sender ends inactive and SetActive(false) returns; start it again after
  // the stop. A stop asked for while a start waits for the send threads of
  // the session before it ends that start: nothing stays open, in pull mode
  // no listener. In pull mode a port that cannot be listened on raises
  // OnConnectError, says why in the debug notice and leaves Active False.
  void SetActive(bool Value);
  TKoVideoSource* VideoSource() const { return FVideoSource.load(); }
  void SetVideoSource(TKoVideoSource* Value);
  TKoAudioSource* AudioSource() const { return FAudioSource.load(); }
  void SetAudioSource(TKoAudioSource* Value);
  TKoMediaSourceCollection* ExtraMediaSources() { return FExtraMediaSources.get(); }
  void SetExtraMediaSources(TKoMediaSourceCollection* Value);
  bool UseGUID() const { return FUseGUID.load(); }
  void SetUseGUID(bool Value);
  std::string GUIDFrom();
  // A text that is not a GUID raises EConvertError and changes nothing.
  void SetGUIDFrom(const std::string& Value);
  std::string GUIDTo();
  void SetGUIDTo(const std::string& Value);
  std::string GUIDGroup();
  void SetGUIDGroup(const std::string& Value);
  std::string SourceGUID();
  void SetSourceGUID(const std::string& Value);
  Word SourceVideoIndex() const { return FSourceVideoIndex.load(); }
  void SetSourceVideoIndex(Word Value) { FSourceVideoIndex = Value; }
  Word SourceAudioIndex() const { return FSourceAudioIndex.load(); }
  void SetSourceAudioIndex(Word Value) { FSourceAudioIndex = Value; }
  TKoVideoResolution VideoResolution() const { return FEncoder.VideoResolution.load(); }
  void SetVideoResolution(TKoVideoResolution Value) { FEncoder.VideoResolution = Value; }
  Integer CompressionQuality() const { return FEncoder.CompressionQuality.load(); }
  void SetCompressionQuality(Integer Value) { FEncoder.CompressionQuality = Value; }
  TKoBoundsTestMode TestMode();
  void SetTestMode(TKoBoundsTestMode Value);
  TKoMediaTypes SendMediaTypes() const { return TKoMediaTypes::FromBits(FSendMediaTypes.load()); }
  void SetSendMediaTypes(TKoMediaTypes Value) { FSendMediaTypes = Value.Bits(); }
  Cardinal FullFrameInterval() const { return Cardinal(FEncoder.FullFrameInterval.load()); }
  void SetFullFrameInterval(Cardinal Value) { FEncoder.FullFrameInterval = Integer(Value); }
  Word FrameDifferenceInterval() const { return Word(FEncoder.FrameDifferenceInterval.load()); }
  void SetFrameDifferenceInterval(Word Value) { FEncoder.FrameDifferenceInterval = Value; }
  bool ShowCmd() const { return FShowCmd.load(); }
  void SetShowCmd(bool Value) { FShowCmd = Value; }
  bool UseDumpMemory() const { return FUseDumpMemory.load(); }
  void SetUseDumpMemory(bool Value);
  bool UsePostDebug() const { return FUsePostDebug.load(); }
  void SetUsePostDebug(bool Value) { FUsePostDebug = Value; }

  // ---- events (assigned on the main thread) ----
  // None of these, nor the file events below, is raised while the sender
  // is being freed.
  TKoCmdWriteEvent OnSendCmd, OnSentCmd;
  TKoLostCommandEvent OnLostCommand;
  TKoSocketEvent OnConnected, OnConnecting, OnDisconnect, OnConnectError;
  TKoClientEvent OnSendClearBuffer;
  // Raised on the send thread in push mode: assign while inactive.
  void SetOnSendingFile(TKoFileEvent Value);
  void SetOnSentFile(TKoFileEvent Value);
  void SetOnSendFileData(TKoSenderDataEvent Value);
  void SetOnEncodeVideo(TKoEncodeVideoEvent Value) { FEncoder.SetOnEncodeVideo(std::move(Value)); }
  void SetOnEncodeAudio(TKoAudioEvent Value) { FEncoder.SetOnEncodeAudio(std::move(Value)); }

  // ---- public state ----
  // The activation counter while Active, else 0.
  TKoSessionKey SessionKey() const { return FCurrentKey.load(); }
  Double FPS();
  // The bytes the threads sent since the dump was made or cleared.
  std::string DumpBytes();
  void SaveDump(const std::string& FileName);
  void ClearDump();
  // The pull-mode listener's port while one listens, else 0.
  Word ListenPort();
  TKoSenderEncoder& Encoder() { return FEncoder; }

  // ---- operations ----
  void Reconnect();
  void NeedSendFullFrame() { FEncoder.ImageInfoList().SetNeedSendFullFrame(); }
  void NeedSendFullFrameByGUID(const std::string& AGUID) {
    FEncoder.ImageInfoList().SetNeedSendFullFrameByGUID(AGUID);
  }
  Word FindVideoIndex(TKoVideoSource* ASource);
  Word FindAudioIndex(TKoAudioSource* ASource);
  bool SpeedDown(Word ATypeData, Word AMediaIndex);
  bool SpeedUp(Word ATypeData, Word AMediaIndex);
  void RestoreSpeed();
  Int64 GetStartTickCount() { return FEncoder.GetStartTickCount(); }

  // ---- data routing (any thread unless said) ----
  // False in pull mode even when the listener took the block.
  bool SendVideoStream(Word AVideoIndex, const TKoVideoInfo& AVideoInfo, TMemoryStream* AStream, Int64 ATime);
  bool SendAudioStream(Word AAudioIndex, const TKoAudioInfo& AAudioInfo, TMemoryStream* AStream,
                       Int64 ATime) override;
  // The whole stream from its start; the caller keeps it.
  bool SendUserData(TMemoryStream* AStream, const std::string& vGUIDTo, const std::string& vGUIDGroup,
                    Word AMediaIndex);
  // From byte FileSeek of the file. A file that exists but cannot be opened
  // raises the platform's file error.
  bool SendFile(const std::string& FileName, Int64 FileSeek, const std::string& vGUIDTo,
                const std::string& vGUIDGroup, Word AMediaIndex);
  bool IsSendingFile(Word AMediaIndex);
  // Main thread.
  void WaitSendUserData(Word AMediaIndex);
  void WaitSendFileData(Word AMediaIndex);
  bool IsWaitUser(Word AMediaIndex);
  bool IsWaitFile(Word AMediaIndex);
  void StopVideoStream() { StopKind(KO_DATA_VIDEO); }
  void StopAudioStream() { StopKind(KO_DATA_AUDIO); }
  void StopCmdStream() { StopKind(KO_DATA_CMD); }
  void StopUserStream() { StopKind(KO_DATA_USER); }
  void StopFileStream() { StopKind(KO_DATA_FILE); }
  bool IsSendThreadVideo() { return HasThreadOf(KO_DATA_VIDEO); }
  bool IsSendThreadAudio() { return HasThreadOf(KO_DATA_AUDIO); }
  bool IsSendThreadCmdData() { return HasThreadOf(KO_DATA_CMD); }
  bool IsSendThreadUserData() { return HasThreadOf(KO_DATA_USER); }
  bool IsSendThreadFileData() { return HasThreadOf(KO_DATA_FILE); }
  void WaitForSenderStream();
  // Slot count of a kind's thread table, and the next part index of a kind
  // and media index (tests and diagnostics).
  Integer ThreadSlotCount(Word ATypeData);
  Word GetIndexPart(Word AMediaIndex, Word ATypeData);
  Byte GetTypeEncoding(Word ATypeData);
  TKoCompressionType GetTypeCompression(Word ATypeData);
  // The From, To and Group GUIDs of a call: an explicit target, an explicit
  // group, the sender's GUIDTo, the sender's GUIDGroup, the first that is set.
  void GetGuids(const std::string& vGUIDTo, const std::string& vGUIDGroup, TGUID& AGUIDFrom, TGUID& AGUIDTo,
                TGUID& AGUIDGroup);

  // ---- commands (main thread unless said) ----
  // True when accepted: the command belongs to the sender from then on.
  // False: the caller keeps it.
  bool SendCmd(TKoCmd* Cmd, const std::string& vGUIDTo, const std::string& vGUIDGroup, Word AMediaIndex);
  // Until every command of that media index was written or lost; OnSentCmd
  // and OnLostCommand follow as messages.
  void WaitForSendCmd(bool IsProcessMessages, Word AMediaIndex, bool IgnoreDestroying);
  void BeginCmd() { ++FCmdLock; }
  void EndCmd() { --FCmdLock; }
  Integer IsAllowedSendCmd();
  bool IsWaitCmd(Word AMediaIndex, bool IgnoreDestroying);
  TKoCompressionType GetCmdTypeCompression(const TKoCmd* Cmd);
  // Commands on the stack of a media index (accepted, not yet resolved).
  Integer CmdStackCount(Word AMediaIndex);
  Integer IndexCMD();

  void ClearAudioBuffer(const TGUID& AGUID, Word AMediaIndex);
  void GetGroupInfo(const TGUID& AGUIDGroup);
  void GetAllGroups();
  void GetAllUsers();
  void GetAllOnlineUsers();
  void RestartServer();
  void GetUsersFromGroup(const TGUID& AGUIDGroup, bool Online);
  void AddAllowedSender(const TGUID& AGUID);
  // Count is clamped to the array; more than 254 GUIDs go in several commands.
  void AddAllowedSenders(const TGUID* AGUID, size_t ALength, Integer Count);
  void ClearAllowedSenders(bool AllowAll);
  void RemoveAllowedSender(const TGUID& AGUID);
  // The receivers a media server routes this sender's blocks to (those that
  // name no receiver nor group); kept, to list them again (see the head).
  void AddDefaultReceiver(const TGUID& AGUID);
  void RemoveDefaultReceiver(const TGUID& AGUID);
  // The default receivers listed again since the sender was made (for tests).
  Integer DefaultReceiverRelists();
  void HelloToAllowedSenders();
  void GoodbyeToAllowedSenders();
  void HelloToDefaultReceivers();
  void GoodbyeToDefaultReceivers();
  void JoinGroup(const TGUID& AGUIDGroup, bool Permanent, const std::string& AGroupName,
                 const std::string& AGroupPassword, bool OnlyExistingGroup);
  void LeaveGroup(const TGUID& AGUIDGroup);
  void GettingFile(const std::string& AFileName, Int64 AFileOffs, Int64 ATotalFileSize,
                   const std::string& AGUIDTo, Word AMediaIndex);
  void FileReceived(const std::string& AFileName, const std::string& AGUIDTo, Word AMediaIndex);
  // Any thread: sent on the main thread.
  void SendMediaAccessRequest(const std::string& AGUID, Word ADataType);
  void SendMediaAccessCancelRequest(const std::string& AGUID, Word ADataType);
  void AllowMediaAccess(const std::string& AGUID);
  void CancelMediaAccess(const std::string& AGUID);

  // ---- IKoCamSender ----
  void SenderGetImage(TObject* Sender, TKoImageWrapper* img, const TGUID& AGUID, Word AVideoIndex) override;
  void SenderGetAudio(TObject* Sender, TMemoryStream* AStream, Integer ADataSize, const TGUID& AGUID,
                      Word AAudioIndex, Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                      TKoBitsPerSample ABitsPerSample, Integer AChannels) override;
  Int64 GetTickCountSinceStart() override { return FEncoder.GetTickCountSinceStart(); }
  void SenderBeginVideoStream(TObject*) override {}
  void SenderDoneVideoStream(TObject*, Integer) override {}
  void SenderDoneControl(TObject*, Integer) override {}
  void SenderSearchCamera(TObject*) override {}
  void SenderDoneSearchCamera(TObject*, Integer) override {}

  // ---- ISendParent ----
  TKoSessionKey GetSessionKey() override { return SessionKey(); }
  TKoSendParam* UpdateSendParam(Word ATypeData, Word AMediaIndex) override;
  bool UseDump() override { return FUseDumpMemory.load(); }
  void AppendDump(const void* Data, size_t Count) override;
  bool UseDebug() override;
  void DoSendingFile(TKoSessionKey Key, const std::string& FileName, Int64 FileSize, TKoSocket Socket,
                     const TGUID& From, const TGUID& To, const TGUID& Group) override;
  void DoSentFile(TKoSessionKey Key, const std::string& FileName, Int64 FileSize, TKoSocket Socket,
                  const TGUID& From, const TGUID& To, const TGUID& Group) override;
  bool HasSendFileData() override;
  void DoSendFileData(TKoSessionKey Key, Word DataType, const TKoInfo& Info, TKoSocket Socket,
                      const TGUID& From, const TGUID& To, const TGUID& Group) override;
  bool GetProxy(std::string& Host, Word& Port) override;
  Integer GetConnectTimeOut() override { return FConnectTimeOut.load(); }
  bool IsActive() override { return FActive.load(); }
  void RecalcFPS(Integer Frames) override;
  void DoPostMessage(int Msg, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter = nullptr) override;
  void DiffFrameLost(Word MediaIndex) override { FEncoder.RequestFullFrame(MediaIndex); }
  void BatchLost(Word DataType, Word MediaIndex, Integer Entries, Integer Commands) override;
  void ConnectFailed(Word DataType, Word MediaIndex) override;
  void BatchSent(Word DataType, Word MediaIndex, Integer Entries) override;

  // ---- IKoSendRouting ----
  // True when taken (queued or handed to the listener).
  bool SendVideoStream(Word AVideoIndex, Byte AInfo, TMemoryStream* AStream, Int64 AStartTime) override;
  TKoMediaTypes GetSendMediaTypes() override { return SendMediaTypes(); }
  bool HasVideoSource() override { return FVideoSource.load() != nullptr; }

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void BeforeDestruction() override;

private:
  struct TCmdEntry {
    std::unique_ptr<TKoCmdInfo> Info;
    bool Handed = false;  // given to a send thread or the listener
  };
  struct TKind {
    std::vector<TKoSendStreamThread*> Threads;  // guarded by FTablesLock (as FKinds)
    std::vector<Word> Parts;                    // guarded by FTablesLock (as FKinds)
    // Tick before which no new connection of that media index is tried.
    std::vector<Int64> RetryAt;  // guarded by FTablesLock (as FKinds)
  };

  bool Designing() const { return ComponentState().Contains(csDesigning); }
  bool Destroying() const { return FDestroying.load(); }
  bool PullMode() const { return FTCPConnectionType.load() == kotcpReceiverToSender; }
  void DoSetActive();
  void Shutdown();
  void StopListener();
  void RefreshSnapshots();
  static Integer KindSlot(Word ATypeData);
  TKind* KindOf(Word ATypeData) KOX_REQUIRES(FTablesLock);
  TKoxSendType SendTypeOf(Word ATypeData);
  bool InTypes(Word ATypeData) const { return (FSendMediaTypes.load() & ATypeData) != 0; }
  TKoSendStreamThread* ThreadAt(Word ATypeData, Integer AMediaIndex, bool Create) KOX_REQUIRES(FTablesLock);
  TKoSendStreamThread* CreateThreadSendData(Word ATypeData, Word AMediaIndex) KOX_REQUIRES(FTablesLock);
  // Whether a failed connection of that kind and index holds new ones back.
  bool RetryPending(Word ATypeData, Word AMediaIndex) KOX_REQUIRES(FTablesLock);
  Word IndexPartLocked(Word AMediaIndex, Word ATypeData) KOX_REQUIRES(FTablesLock);
  Integer SetPropertyThreadData(TKoSendStreamThread* AThread, Word ATypeData, const TKoInfo& AInfo,
                                TMemoryStream* AStream, const TGUID& AGUIDFrom, const TGUID& AGUIDTo,
                                const TGUID& AGUIDGroup, Int64 ADebugStartTime);
  void SendThreadTerminate(TKoSendStreamThread* AThread, Word ATypeData);
  // Stores the thread's part index and, when it has ended, empties its slot;
  // its media index, or -1 when it holds none.
  Integer ReleaseThreadSlot(TKoSendStreamThread* AThread, Word ATypeData);
  // Push or pull hand-off of one block. Answer: the routing's public answer;
  // Taken: whether it was queued or handed to the listener.
  bool Route(Word ATypeData, const TKoInfo& AInfo, TMemoryStream* AStream, Int64 ATime, const TGUID& From,
             const TGUID& To, const TGUID& Group, bool& Taken);
  bool SendData_ReceiverToSender(Word ADataType, TStream* AStream, const TGUID& From, const TGUID& To,
                                 const TGUID& Group, const TKoInfo& AInfo, const TKoCmd* Cmd);
  void StopKind(Word ATypeData);
  bool HasThreadOf(Word ATypeData);
  bool IsWaitKind(Word ATypeData, Word AMediaIndex);
  void WaitKind(Word ATypeData, Word AMediaIndex);
  bool PullClientHolds(Word ATypeData);

  // Commands.
  Integer AddCmdToStack(TKoCmd* Cmd, Word AMediaIndex, const TGUID& From, const TGUID& To,
                        const TGUID& Group);
  bool CheckSendCmd(Integer N, Word AMediaIndex);
  std::vector<TCmdEntry>& StackOf(Word AMediaIndex);
  void PostCmdResult(int Msg, Word AMediaIndex, TKoCmdStack&& Entries, Integer Code);
  void ClearCmdStacks();
  void SendBuilt(TKoCmd* Cmd, const std::string& vGUIDTo, Word AMediaIndex);
  void HandleMessage(TMessage& M);
  // Frees the payload of a message that raises nothing.
  static void DropMessage(TMessage& M);
  void RaiseSocketEvent(const TKoSocketEvent& Event, const TMessage& M);

  TKoConnectionProperties FConnectionProperties{this};
  TKoCompressionOptions FCompressionOptions{this};
  TKoSendOptions FSendOptions{this};
  TKoProxyProperty FProxyProperty{this};
  TKoSenderEncoder FEncoder;
  std::unique_ptr<TKoMediaSourceCollection> FExtraMediaSources;

  std::atomic<bool> FActive{false};
  std::atomic<bool> FDestroying{false};
  Integer FStopping = 0;  // main thread: SetActive(false) calls under way
  std::atomic<bool> FConstructed{false};
  std::atomic<TKoSessionKey> FSessionKey{0};
  // FSessionKey while streaming, 0 otherwise (also while a loading component
  // waits for Loaded).
  std::atomic<TKoSessionKey> FCurrentKey{0};
  std::atomic<Cardinal> FBufferSize{8192};
  std::atomic<TKoProtocol> FProtocol{kopUDP};
  std::atomic<TKoTCPConnectionType> FTCPConnectionType{kotcpSenderToReceiver};
  std::atomic<Word> FReceiverPort{7777};
  Word FSenderPort = 0;                                                       // main thread
  Integer FMaxConnections = KO_SENDER_MAX_CONNECTIONS;                        // main thread
  Integer FMaxConnectionsPerAddress = KO_SENDER_MAX_CONNECTIONS_PER_ADDRESS;  // main thread
  std::atomic<bool> FUseGUID{true};
  std::atomic<Word> FSourceVideoIndex{0};
  std::atomic<Word> FSourceAudioIndex{0};
  std::atomic<Word> FSendMediaTypes{31};
  std::atomic<bool> FShowCmd{false};
  std::atomic<bool> FUseDumpMemory{false};
  std::atomic<bool> FUsePostDebug{false};
  std::atomic<bool> FHasDebugEvent{false};
  std::atomic<bool> FIsSender{false};
  std::atomic<Integer> FConnectTimeOut{3000};
  std::atomic<TKoVideoSource*> FVideoSource{nullptr};
  std::atomic<TKoAudioSource*> FAudioSource{nullptr};
  // Snapshots of the send options (which the application edits on the main
  // thread) for the threads that route blocks.
  std::atomic<TKoxSendType> FSendType[5];

  TKoxMutex FSettingsLock;
  std::string FReceiverHost KOX_GUARDED_BY(FSettingsLock);
  std::string FGUIDTo KOX_GUARDED_BY(FSettingsLock), FGUIDGroup KOX_GUARDED_BY(FSettingsLock);
  TGUID FnGUIDTo KOX_GUARDED_BY(FSettingsLock), FnGUIDGroup KOX_GUARDED_BY(FSettingsLock);
  std::string FSourceGUID KOX_GUARDED_BY(FSettingsLock);
  std::string FProxyHost KOX_GUARDED_BY(FSettingsLock);
  Word FProxyPort KOX_GUARDED_BY(FSettingsLock) = 0;
  bool FProxyOn KOX_GUARDED_BY(FSettingsLock) = false;

  // Speed control: one parameter record per kind, read by the send threads.
  TKoSendParam FSendParam[5];
  std::atomic<TKoModeSend> FModeSend[5];

  TKoxMutex FTablesLock;
  TKind FKinds[5] KOX_GUARDED_BY(FTablesLock);

  TKoxMutex FPullLock;
  TKoSenderListenerThread* SenderListen KOX_GUARDED_BY(FPullLock) = nullptr;  // written on the main thread

  TKoCriticalSection FCriticalSectionCMD;
  std::vector<std::vector<TCmdEntry>> FCmdStacks;  // guarded by FCriticalSectionCMD
  Integer FIndexCMD = 0;                           // guarded by FCriticalSectionCMD
  std::atomic<Integer> FCmdLock{0};

  TKoxMutex FDumpLock;
  std::unique_ptr<TMemoryStream> FDumpMemory KOX_GUARDED_BY(FDumpLock);

  // Lists the default receivers again when a pushed block of the list
  // (To and Group empty) comes after a pause, a (re)connection or the keep
  // interval. Takes FDefaultLock alone, then sends the commands.
  void KeepDefaultReceivers();
  TKoxMutex FDefaultLock;
  std::vector<TGUID> FDefaultReceivers KOX_GUARDED_BY(FDefaultLock);
  Int64 FDefaultListedAt KOX_GUARDED_BY(FDefaultLock) = 0;  // 0: due
  Int64 FLastPushAt KOX_GUARDED_BY(FDefaultLock) = 0;       // 0: none yet
  Integer FDefaultRelists KOX_GUARDED_BY(FDefaultLock) = 0;

  TKoxMutex FFPSLock;
  TKoFPS F_FPS KOX_GUARDED_BY(FFPSLock);

  TKoxMutex FEventLock;
  TKoFileEvent FOnSendingFile KOX_GUARDED_BY(FEventLock), FOnSentFile KOX_GUARDED_BY(FEventLock);
  TKoSenderDataEvent FOnSendFileData KOX_GUARDED_BY(FEventLock);
};

}  // namespace kelvora
