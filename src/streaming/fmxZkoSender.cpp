// The sender component. See the header for threads and lock order.
#include "streaming/fmxZkoSender.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType_Packets.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Guid.h"

namespace kelvora {

namespace {

// Speed-down settings per kind slot (video, audio, user data, commands, files).
constexpr Cardinal kDownPause[5] = {100, 200, 1000, 500, 1000};
// Bytes per packet in speed-down mode, matched by slot with the pauses above: slowed video (slot
// 0) uses 16384 bytes and an interval of 100, slowed user data (slot 2) uses 8192 bytes and 1000.
constexpr Cardinal kDownPacket[5] = {16384, 8192, 8192, 8192, 8192};
// Position k holds the data type for which KindSlot returns k. The speed tables, FKinds, FSendType
// and FModeSend share this numbering, so a change of order must be made in KindSlot,
// RefreshSnapshots and these arrays together.
constexpr Word kKindTypes[5] = {KO_DATA_VIDEO, KO_DATA_AUDIO, KO_DATA_USER, KO_DATA_CMD, KO_DATA_FILE};
// The pause between datagrams of one block, against receive-buffer overrun.
constexpr Cardinal kDatagramPauseMs = 40;
// A command list holds at most 255 parameters: the count and 254 GUIDs.
constexpr Integer kGUIDsPerCommand = 254;

// An empty string gives the null GUID without a parse attempt. The outcome of TryStringToGUID is
// not passed on, so callers cannot tell unreadable text from a valid GUID by an error.
TGUID ParseGUIDOrNull(const std::string& S) {
  TGUID g{};
  if (!S.empty()) TryStringToGUID(S, g);
  return g;
}

void AddStr(TKoCmd* C, const std::string& Name, const std::string& Value) {
  TKoCmdParamItem* p = C->Params()->Add();
  p->SetName(Name);
  p->SetParamType(koptString);
  p->SetString(Value);
}
void AddInt(TKoCmd* C, const std::string& Name, Int64 Value) {
  TKoCmdParamItem* p = C->Params()->Add();
  p->SetName(Name);
  p->SetParamType(koptInteger);
  p->SetInteger(Value);
}
void AddBool(TKoCmd* C, const std::string& Name, bool Value) {
  TKoCmdParamItem* p = C->Params()->Add();
  p->SetName(Name);
  p->SetParamType(koptBoolean);
  p->SetBoolean(Value);
}
// The caller owns the new command until SendCmd accepts it; SendBuilt covers both outcomes.
TKoCmd* NewCmd(const std::string& Name) {
  auto* c = new TKoCmd();
  c->SetCmd(Name);
  return c;
}

// Travels as the WParam of the sent and lost messages. Entries owns the commands, so they stay
// alive until the main thread has shown them to the events.
struct TCmdNotice {
  Word MediaIndex = 0;
  Integer Code = 0;
  TKoCmdStack Entries;
};
// Frees a notice that could not be delivered. A delivered one is freed by HandleMessage, or by
// DropMessage while the sender is being destroyed.
void DeleteCmdNotice(intptr_t WParam, intptr_t) { delete reinterpret_cast<TCmdNotice*>(WParam); }
// WParam is the command and LParam the target GUID, both allocated by the two media access request
// methods.
void DeleteAccessRequest(intptr_t WParam, intptr_t LParam) {
  delete reinterpret_cast<TKoCmd*>(WParam);
  delete reinterpret_cast<TGUID*>(LParam);
}

}  // namespace

// ---- construction ----

TKoCamSender::TKoCamSender(TComponent* AOwner) : TCustomKoSender(AOwner), FEncoder(this, this) {
  for (auto& t : FSendType) t = komvstStream;
  for (auto& m : FModeSend) m = komsSpeedUp;
  FExtraMediaSources = std::make_unique<TKoMediaSourceCollection>(this, static_cast<IKoCamSender*>(this));
  FEncoder.SetGUIDFrom(CreateGUID());
  FEncoder.CompressionQuality = 90;
  // RestoreSpeed fills FSendParam from the buffer size, and RefreshSnapshots replaces the stream
  // defaults set above with the send options. Both tables are ready before a message handler can
  // run.
  RestoreSpeed();
  RefreshSnapshots();
  if (!Designing() && KoMessages) {
    for (int id : {KO_MSG_CONNECTED, KO_MSG_DISCONNECTED, KO_MSG_CONNECT_ERROR, KO_MSG_CONNECTING,
                   KO_MSG_SENDER_ACCESS_REQUEST, KO_MSG_SENDER_ACCESS_CANCEL, KO_MSG_DEBUG, KO_MSG_SENT_FILE,
                   KO_MSG_SENDER_CMD_SENT, KO_MSG_SENDER_CMD_LOST})
      KoMessages->RegisterMessageHandler2(this, id, [this](TMessage& M) { HandleMessage(M); });
  }
  // Set last: until then UpdateProxy stores the proxy values but does not reconnect a partly built
  // sender.
  FConstructed = true;
}

// Both BeforeDestruction and the destructor come here, and the exchange lets only the first call
// do the work. SetActive(false) returns at once when the sender is already inactive, so the waits
// for threads and listener are repeated explicitly. The message handler is removed last, so
// notices posted while things stop can still reach HandleMessage, which then frees their payloads
// without raising events.
void TKoCamSender::Shutdown() {
  if (FDestroying.exchange(true)) return;
  SetActive(false);
  WaitForSenderStream();
  StopListener();
  ClearCmdStacks();
  SetVideoSource(nullptr);
  SetAudioSource(nullptr);
  // The items unregister the sender from their sources.
  FExtraMediaSources->Clear();
  if (KoMessages) KoMessages->UnRegister2(this);
}

void TKoCamSender::BeforeDestruction() {
  Shutdown();
  TCustomKoSender::BeforeDestruction();
}

// A plain delete skips BeforeDestruction's override: its work is done here.
TKoCamSender::~TKoCamSender() { Shutdown(); }

// While the component is loading, SetActive only records the wish in FActive; the actual start
// happens here, once all the properties have been read.
void TKoCamSender::Loaded() {
  TCustomKoSender::Loaded();
  if (FActive.load()) DoSetActive();
}

// A source that is being freed may serve as the main source and in several extra items at once, so
// each place that refers to it is cleared. Without this the sender would keep a dangling pointer
// and unregister from a dead object later.
void TKoCamSender::Notification(TComponent* AComponent, TOperation Operation) {
  TCustomKoSender::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  if (auto* v = dynamic_cast<TKoVideoSource*>(AComponent)) {
    if (FVideoSource.load() == v) SetVideoSource(nullptr);
    for (int i = 0; i < FExtraMediaSources->Count(); ++i)
      if (FExtraMediaSources->Items(i)->VideoSource() == v)
        FExtraMediaSources->Items(i)->SetVideoSource(nullptr);
  }
  if (auto* a = dynamic_cast<TKoAudioSource*>(AComponent)) {
    if (FAudioSource.load() == a) SetAudioSource(nullptr);
    for (int i = 0; i < FExtraMediaSources->Count(); ++i)
      if (FExtraMediaSources->Items(i)->AudioSource() == a)
        FExtraMediaSources->Items(i)->SetAudioSource(nullptr);
  }
}

void TKoCamSender::SetDebugDataSend(TKoDataReadDebugEvent Value) {
  // The threads ask only whether one is assigned; the event itself runs on
  // the main thread (message 1034), where the listener's notices go too.
  FHasDebugEvent = static_cast<bool>(Value);
  TCustomKoSender::SetDebugDataSend(std::move(Value));
}

// Threads read the proxy through GetProxy from this copy and not from the property object. The
// proxy counts as on only with manual settings and a host that is not empty. Reconnect is called
// after the lock is released, because it waits for the send threads and a restart in pull mode
// takes FSettingsLock again in GetGuids.
void TKoCamSender::UpdateProxy() {
  {
    TKoxMutexLock g(FSettingsLock);
    FProxyOn = FProxyProperty.ProxyMode() == koxManualSettings && !FProxyProperty.Host().empty();
    FProxyHost = FProxyProperty.Host();
    FProxyPort = static_cast<Word>(FProxyProperty.Port());
  }
  if (FConstructed.load()) Reconnect();
}

// Copies the options into fields that other threads can read without touching the property
// objects. An edit made inside FSendOptions or FConnectionProperties reaches these fields only
// when this runs, which the property setters and DoSetActive see to.
void TKoCamSender::RefreshSnapshots() {
  FSendType[0] = FSendOptions.Video;
  FSendType[1] = FSendOptions.Audio;
  FSendType[2] = FSendOptions.UserData;
  FSendType[3] = FSendOptions.Cmd;
  FSendType[4] = FSendOptions.FileData;
  FConnectTimeOut = kelvora::GetConnectTimeOut(&FConnectionProperties);
}

// ---- properties ----

void TKoCamSender::SetConnectionProperties(TKoConnectionProperties* Value) {
  if (Value && Value != &FConnectionProperties) FConnectionProperties.Assign(Value);
  RefreshSnapshots();
  NeedSendFullFrame();
}

// Passing the sender's own object, or null, copies nothing but still refreshes the snapshots and
// asks for a full frame. The same holds for the connection properties and the send options.
void TKoCamSender::SetCompressionOptions(TKoCompressionOptions* Value) {
  if (Value && Value != &FCompressionOptions) {
    FCompressionOptions.SetVideo(Value->Video());
    FCompressionOptions.SetAudio(Value->Audio());
    FCompressionOptions.SetUserData(Value->UserData());
    FCompressionOptions.SetCmd(Value->Cmd());
    FCompressionOptions.SetFileData(Value->FileData());
  }
  RefreshSnapshots();
  NeedSendFullFrame();
}

void TKoCamSender::SetSendOptions(TKoSendOptions* Value) {
  if (Value && Value != &FSendOptions) FSendOptions.Assign(Value);
  RefreshSnapshots();
  NeedSendFullFrame();
}

// With UDP a block must fit one datagram, so a larger value is cut to KO_MAX_DATAGRAM. Running
// video and audio threads take the new size at once; for the other kinds it applies to threads
// created later. FTablesLock keeps the threads in their slots during the loop. The closing
// RestoreSpeed copies the size into FSendParam and also ends a speed-down of any kind.
void TKoCamSender::SetBufferSize(Cardinal Value) {
  if (FProtocol.load() == kopUDP && Value > KO_MAX_DATAGRAM - 1) Value = KO_MAX_DATAGRAM;
  FBufferSize = Value;
  {
    TKoxMutexLock g(FTablesLock);
    for (Word t : {KO_DATA_VIDEO, KO_DATA_AUDIO})
      for (TKoSendStreamThread* th : KindOf(t)->Threads)
        if (th) th->SetBufferSize(Value);
  }
  RestoreSpeed();
}

void TKoCamSender::SetProtocol(TKoProtocol Value) {
  // A running thread keeps the transport it connected with; new threads
  // take the new one.
  FProtocol = Value;
  // Going back to TCP later does not bring the larger size back; the caller has to set it again.
  if (Value == kopUDP && FBufferSize.load() > KO_MAX_DATAGRAM - 1) SetBufferSize(KO_MAX_DATAGRAM);
}

// An unchanged value must not get as far as Reconnect, which would end the running session for
// nothing.
void TKoCamSender::SetTCPConnectionType(TKoTCPConnectionType Value) {
  if (Value == FTCPConnectionType.load()) return;
  FTCPConnectionType = Value;
  NeedSendFullFrame();
  Reconnect();
}

std::string TKoCamSender::ReceiverHost() {
  TKoxMutexLock g(FSettingsLock);
  return FReceiverHost;
}

// Does not reconnect: CreateThreadSendData copies the host into each new thread, so running
// threads keep the host they were created with.
void TKoCamSender::SetReceiverHost(const std::string& Value) {
  TKoxMutexLock g(FSettingsLock);
  FReceiverHost = Value;
}

// The port is the one the listener is opened on in pull mode, so an active sender has to restart
// to move to it.
void TKoCamSender::SetSenderPort(Word Value) {
  if (Value == FSenderPort) return;
  FSenderPort = Value;
  Reconnect();
}

void TKoCamSender::SetProxyProperty(TKoProxyProperty* Value) {
  if (Value && Value != &FProxyProperty) {
    FProxyProperty.Assign(Value);
    UpdateProxy();
  }
}

Integer TKoCamSender::MinChangeAreaSize() { return FEncoder.ImageInfoList().MinChangeAreaSize(); }
void TKoCamSender::SetMinChangeAreaSize(Integer Value) {
  FEncoder.ImageInfoList().SetMinChangeAreaSize(Value);
  NeedSendFullFrame();
}
Integer TKoCamSender::MaxChangeAreaCount() { return FEncoder.ImageInfoList().MaxChangeAreaCount(); }
void TKoCamSender::SetMaxChangeAreaCount(Integer Value) {
  FEncoder.ImageInfoList().SetMaxChangeAreaCount(Value);
  NeedSendFullFrame();
}
TKoChangedAreaProcessingMode TKoCamSender::ChangedAreaProcessingMode() {
  return FEncoder.ImageInfoList().ChangedAreaProcessingMode();
}
void TKoCamSender::SetChangedAreaProcessingMode(TKoChangedAreaProcessingMode Value) {
  if (Value == ChangedAreaProcessingMode()) return;
  FEncoder.ImageInfoList().SetChangedAreaProcessingMode(Value);
  NeedSendFullFrame();
}
Integer TKoCamSender::PixelColorThreshold() { return FEncoder.ImageInfoList().PixelColorThreshold(); }
void TKoCamSender::SetPixelColorThreshold(Integer Value) {
  FEncoder.ImageInfoList().SetPixelColorThreshold(Value);
  NeedSendFullFrame();
}
void TKoCamSender::SetPixelColorThresholdR(Integer Value) {
  FEncoder.ImageInfoList().SetPixelColorThresholdR(Value);
  NeedSendFullFrame();
}
void TKoCamSender::SetPixelColorThresholdG(Integer Value) {
  FEncoder.ImageInfoList().SetPixelColorThresholdG(Value);
  NeedSendFullFrame();
}
void TKoCamSender::SetPixelColorThresholdB(Integer Value) {
  FEncoder.ImageInfoList().SetPixelColorThresholdB(Value);
  NeedSendFullFrame();
}
TKoBoundsTestMode TKoCamSender::TestMode() { return FEncoder.ImageInfoList().TestMode(); }
void TKoCamSender::SetTestMode(TKoBoundsTestMode Value) {
  FEncoder.ImageInfoList().SetTestMode(Value);
  NeedSendFullFrame();
}

void TKoCamSender::SetEncoding(TKoEncodingType Value) {
  if (Value == FEncoder.Encoding.load()) return;
  {
    // Under the encoder's send-image lock the new encoding and the request for a full frame take
    // effect together.
    TKoxLockGuard g(FEncoder.FSendImageLock);
    FEncoder.Encoding = Value;
    NeedSendFullFrame();
  }
  // Outside the send-image lock: the frame hook takes a state's lock first.
  if (Value != koetJPEGChange && Value != koetHWLChange && !Designing() && FIsSender.load())
    FEncoder.ImageInfoList().FinalizeRegion();
}

// The old source is unregistered before the new one is stored, and the new one is stored before it
// is registered, because its frames are matched to an index through FVideoSource. Each
// FreeNotification has its RemoveFreeNotification, so Notification hears only of sources in use.
// Setting the same source again changes nothing but still asks for a full frame.
void TKoCamSender::SetVideoSource(TKoVideoSource* Value) {
  TKoVideoSource* old = FVideoSource.load();
  if (old != Value) {
    if (old) {
      old->UnRegisterCamSender(this);
      old->RemoveFreeNotification(this);
    }
    FVideoSource = Value;
    if (Value) {
      Value->FreeNotification(this);
      Value->RegisterCamSender(this);
    }
  }
  NeedSendFullFrame();
}

void TKoCamSender::SetAudioSource(TKoAudioSource* Value) {
  TKoAudioSource* old = FAudioSource.load();
  if (old == Value) return;
  if (old) {
    old->UnRegisterCamSender(this);
    old->RemoveFreeNotification(this);
  }
  FAudioSource = Value;
  if (Value) {
    Value->FreeNotification(this);
    Value->RegisterCamSender(this);
  }
}

void TKoCamSender::SetExtraMediaSources(TKoMediaSourceCollection* Value) {
  if (Value && Value != FExtraMediaSources.get()) FExtraMediaSources->Assign(Value);
}

// A running listener is told at once; send threads pick the switch up with their next block in
// SetPropertyThreadData.
void TKoCamSender::SetUseGUID(bool Value) {
  FUseGUID = Value;
  TKoxMutexLock g(FPullLock);
  if (SenderListen) SenderListen->UseGUID = Value;
}

std::string TKoCamSender::GUIDFrom() { return GUIDToStringA(FEncoder.GUIDFrom()); }

void TKoCamSender::SetGUIDFrom(const std::string& Value) { FEncoder.SetGUIDFrom(StringToGUIDA(Value)); }

std::string TKoCamSender::GUIDTo() {
  TKoxMutexLock g(FSettingsLock);
  return FGUIDTo;
}

// The text is parsed before either field changes, so a parse that throws leaves both as they were.
// Text and parsed form are then replaced under one lock, because GetGuids tests the text and uses
// the parsed GUID. SetGUIDGroup works the same way.
void TKoCamSender::SetGUIDTo(const std::string& Value) {
  const TGUID g = Value.empty() ? TGUID{} : StringToGUIDA(Value);
  TKoxMutexLock l(FSettingsLock);
  FGUIDTo = Value;
  FnGUIDTo = g;
}

std::string TKoCamSender::GUIDGroup() {
  TKoxMutexLock g(FSettingsLock);
  return FGUIDGroup;
}

void TKoCamSender::SetGUIDGroup(const std::string& Value) {
  const TGUID g = Value.empty() ? TGUID{} : StringToGUIDA(Value);
  TKoxMutexLock l(FSettingsLock);
  FGUIDGroup = Value;
  FnGUIDGroup = g;
}

std::string TKoCamSender::SourceGUID() {
  TKoxMutexLock g(FSettingsLock);
  return FSourceGUID;
}

void TKoCamSender::SetSourceGUID(const std::string& Value) {
  TKoxMutexLock g(FSettingsLock);
  FSourceGUID = Value;
}

void TKoCamSender::SetUseDumpMemory(bool Value) {
  // Under the dump lock, so no thread appends to a stream being freed.
  TKoxMutexLock g(FDumpLock);
  if (Value && !FDumpMemory) FDumpMemory = std::make_unique<TMemoryStream>();
  if (!Value) FDumpMemory.reset();
  FUseDumpMemory = Value;
}

void TKoCamSender::SetOnSendingFile(TKoFileEvent Value) {
  TKoxMutexLock g(FEventLock);
  FOnSendingFile = std::move(Value);
}
void TKoCamSender::SetOnSentFile(TKoFileEvent Value) {
  TKoxMutexLock g(FEventLock);
  FOnSentFile = std::move(Value);
}
void TKoCamSender::SetOnSendFileData(TKoSenderDataEvent Value) {
  TKoxMutexLock g(FEventLock);
  FOnSendFileData = std::move(Value);
}

// ---- state ----

Double TKoCamSender::FPS() {
  TKoxMutexLock g(FFPSLock);
  return KoRecalcFPS(0, F_FPS);
}

void TKoCamSender::RecalcFPS(Integer Frames) {
  TKoxMutexLock g(FFPSLock);
  KoRecalcFPS(Frames, F_FPS);
}

// Returns a copy, so the caller can read it while threads go on appending. The result is empty
// when dumping is off.
std::string TKoCamSender::DumpBytes() {
  TKoxMutexLock g(FDumpLock);
  if (!FDumpMemory) return {};
  return std::string(static_cast<const char*>(FDumpMemory->Memory()), size_t(FDumpMemory->Size()));
}

void TKoCamSender::SaveDump(const std::string& FileName) {
  TKoxMutexLock g(FDumpLock);
  if (FDumpMemory) FDumpMemory->SaveToFile(FileName);
}

void TKoCamSender::ClearDump() {
  TKoxMutexLock g(FDumpLock);
  if (FDumpMemory) FDumpMemory->Clear();
}

void TKoCamSender::AppendDump(const void* Data, size_t Count) {
  TKoxMutexLock g(FDumpLock);
  if (FDumpMemory && Data && Count) {
    // Moves to the end first, since the position may have been left elsewhere by another use of
    // the stream.
    FDumpMemory->SetPosition(FDumpMemory->Size());
    FDumpMemory->WriteBuffer(Data, int64_t(Count));
  }
}

// Gives 0 whenever there is no listener, as in push mode or while inactive.
Word TKoCamSender::ListenPort() {
  TKoxMutexLock g(FPullLock);
  return SenderListen ? SenderListen->ListenPort() : 0;
}

bool TKoCamSender::UseDebug() { return FUsePostDebug.load() || FHasDebugEvent.load() || KoxDebugToStderr(); }

// Leaves Host and Port untouched when it returns false.
bool TKoCamSender::GetProxy(std::string& Host, Word& Port) {
  TKoxMutexLock g(FSettingsLock);
  if (!FProxyOn) return false;
  Host = FProxyHost;
  Port = FProxyPort;
  return true;
}

// The event is copied under FEventLock and called after the lock is released. A handler may
// therefore assign the event again without blocking itself, and a replacement made by another
// thread cannot destroy the function while it runs. DoSentFile and DoSendFileData follow the same
// pattern.
void TKoCamSender::DoSendingFile(TKoSessionKey Key, const std::string& FileName, Int64 FileSize,
                                 TKoSocket Socket, const TGUID& From, const TGUID& To, const TGUID& Group) {
  if (Destroying()) return;  // a free raises no event
  TKoFileEvent e;
  {
    TKoxMutexLock g(FEventLock);
    e = FOnSendingFile;
  }
  if (e) e(this, Key, FileName, FileSize, Socket, From, To, Group);
}

void TKoCamSender::DoSentFile(TKoSessionKey Key, const std::string& FileName, Int64 FileSize,
                              TKoSocket Socket, const TGUID& From, const TGUID& To, const TGUID& Group) {
  if (Destroying()) return;  // a free raises no event
  TKoFileEvent e;
  {
    TKoxMutexLock g(FEventLock);
    e = FOnSentFile;
  }
  if (e) e(this, Key, FileName, FileSize, Socket, From, To, Group);
}

bool TKoCamSender::HasSendFileData() {
  TKoxMutexLock g(FEventLock);
  return static_cast<bool>(FOnSendFileData);
}

void TKoCamSender::DoSendFileData(TKoSessionKey Key, Word DataType, const TKoInfo& Info, TKoSocket Socket,
                                  const TGUID& From, const TGUID& To, const TGUID& Group) {
  if (Destroying()) return;  // a free raises no event
  TKoSenderDataEvent e;
  {
    TKoxMutexLock g(FEventLock);
    e = FOnSendFileData;
  }
  if (e) e(this, Key, DataType, Info, Socket, From, To, Group);
}

// The caller gives up the payload in every case: with no messaging system the deleter is run here,
// so callers need no cleanup of their own. A null Deleter is for messages whose parameters are
// plain numbers.
void TKoCamSender::DoPostMessage(int Msg, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) {
  if (KoMessages) {
    // An undelivered message's payload is freed by the messaging system.
    KoMessages->PostMessage2(this, Msg, WParam, LParam, Deleter);
  } else if (Deleter) {
    Deleter(WParam, LParam);
  }
}

// ---- activation ----

void TKoCamSender::SetActive(bool Value) {
  if (Value == FActive.load()) return;
  // A start asked for while the sender is being freed or stopped (by a
  // handler that runs during the waits, OnDisconnect say) is ignored: it
  // would restart the half-freed sender, or start send threads that the
  // stop then waits for without end.
  if (Value && (Destroying() || FStopping > 0)) return;
  // Lowers the counter on every way out, exceptions included. It is a counter and not a flag
  // because a handler that runs during the waits can call SetActive(false) again inside this call.
  struct TStopScope {
    Integer* Count;
    ~TStopScope() {
      if (Count) --*Count;
    }
  } stopping{Value ? nullptr : &FStopping};
  if (!Value) {
    ++FStopping;
    std::vector<Word> indices;
    {
      // Only the number of stacks is noted under the lock; the waits follow without it, since the
      // threads need the same lock to report their commands as sent.
      TKoxLockGuard g(FCriticalSectionCMD);
      for (size_t i = 0; i < FCmdStacks.size(); ++i) indices.push_back(Word(i));
    }
    // Has to come before FActive is cleared, because WaitForSendCmd returns at once on an inactive
    // sender. The last argument makes it wait during Shutdown too, where FDestroying is already
    // set.
    for (Word i : indices) WaitForSendCmd(false, i, true);
  }
  FActive = Value;
  if (!Value) FCurrentKey = 0;
  // Loaded continues from here once the component has been read.
  if (ComponentState().Contains(csLoading)) return;
  DoSetActive();
}

// Starts or stops according to FActive. Either way the threads of the previous session are told to
// finish and waited for first. A push sender then opens nothing yet: its threads are created by
// the first block, file or command. A pull sender creates its listener here.
void TKoCamSender::DoSetActive() {
  if (Designing()) return;
  const bool active = FActive.load();
  // Each start gets a new session key, so messages of an earlier session can be told apart by the
  // key they carry.
  if (active) FCurrentKey = ++FSessionKey;
  for (Word t : kKindTypes) StopKind(t);
  WaitForSenderStream();
  // A stop asked for by a handler these waits ran has done its work: this
  // start opens nothing for a sender that is inactive by now.
  if (active && !FActive.load()) return;
  {
    // A new session (or a reconnection) tries at once.
    TKoxMutexLock g(FTablesLock);
    for (Word t : kKindTypes) KindOf(t)->RetryAt.clear();
  }
  FEncoder.ResetStartTickCount();
  RestoreSpeed();
  NeedSendFullFrame();
  RefreshSnapshots();
  if (active && PullMode()) {
    // The listener is filled in completely before it is published in SenderListen and started, so
    // no other thread sees it half configured.
    auto* l = new TKoSenderListenerThread(true);
    l->Parent = this;
    l->UseGUID = FUseGUID.load();
    l->ConnectionProperties.Assign(&FConnectionProperties);
    l->BufferSize = FBufferSize.load();
    l->MaxConnections = FMaxConnections;
    l->MaxConnectionsPerAddress = FMaxConnectionsPerAddress;
    TGUID from, to, group;
    // Empty arguments select the sender's default targets. They are preset for each kind here, and
    // SendData_ReceiverToSender replaces them with those of each block.
    GetGuids("", "", from, to, group);
    for (int k = 0; k < 5; ++k) {
      l->SetGUIDs(kKindTypes[k], from, to, group);
      l->SetCompression(kKindTypes[k], GetTypeCompression(kKindTypes[k]));
      l->SetTypeEncoding(kKindTypes[k], GetTypeEncoding(kKindTypes[k]));
    }
    if (l->Init(FSenderPort)) {
      {
        TKoxMutexLock g(FPullLock);
        SenderListen = l;
      }
      StartThread(l);
    } else {
      // As a receiver or media server on a busy port: the error event, and
      // the cause in a notice (the socket event has no room for it).
      const int error = l->InitError();
      delete l;
      DoPostMessage(KO_MSG_CONNECT_ERROR, 0, 0, nullptr);
      KoPostParentDebug(this, 0, KoxListenFailedText(FSenderPort, error));
      // Runs this method once more through SetActive, now for a stop, so FActive and the session
      // key agree with the fact that nothing is listening.
      SetActive(false);
    }
  } else {
    bool listening;
    {
      TKoxMutexLock g(FPullLock);
      listening = SenderListen != nullptr;
    }
    // Reached by a stop, and by a push start that finds a listener left from pull mode. The
    // commands still stacked belonged to that listener's clients and are dropped without a notice.
    if (listening) {
      StopListener();
      ClearCmdStacks();
    }
  }
}

// The pointer is cleared under FPullLock, so other methods see no listener from then on. The
// thread is freed outside the lock, because freeing it involves a wait and the lock may be wanted
// meanwhile.
void TKoCamSender::StopListener() {
  TKoSenderListenerThread* l;
  {
    TKoxMutexLock g(FPullLock);
    l = SenderListen;
    SenderListen = nullptr;
  }
  KoxFreeThread(l);
}

// Does nothing on an inactive sender. If a handler calls it in the middle of a stop, the second
// step is ignored, because FStopping is still above zero, and the sender stays stopped.
void TKoCamSender::Reconnect() {
  if (!FActive.load()) return;
  SetActive(false);
  SetActive(true);
}

// ---- speed ----

Integer TKoCamSender::KindSlot(Word ATypeData) {
  switch (ATypeData) {
    case KO_DATA_VIDEO:
      return 0;
    case KO_DATA_AUDIO:
      return 1;
    case KO_DATA_USER:
      return 2;
    case KO_DATA_CMD:
      return 3;
    case KO_DATA_FILE:
      return 4;
    default:
      return -1;
  }
}

// Recomputes both values from the current mode and returns a pointer into FSendParam, which
// belongs to the sender. The media index has no influence: a slow-down applies to all the indexes
// of a kind. With video slowed the result is 16384 and 100, otherwise FBufferSize and 0. An
// unknown type gives null.
TKoSendParam* TKoCamSender::UpdateSendParam(Word ATypeData, Word) {
  const Integer k = KindSlot(ATypeData);
  if (k < 0) return nullptr;
  if (FModeSend[k].load() == komsSpeedDown) {
    FSendParam[k].BufferSize = kDownPacket[k];
    FSendParam[k].Interval = kDownPause[k];
  } else {
    FSendParam[k].BufferSize = FBufferSize.load();
    FSendParam[k].Interval = 0;
  }
  return &FSendParam[k];
}

bool TKoCamSender::SpeedDown(Word ATypeData, Word AMediaIndex) {
  const Integer k = KindSlot(ATypeData);
  if (k < 0) return false;
  FModeSend[k] = komsSpeedDown;
  UpdateSendParam(ATypeData, AMediaIndex);
  return true;
}

bool TKoCamSender::SpeedUp(Word ATypeData, Word AMediaIndex) {
  const Integer k = KindSlot(ATypeData);
  if (k < 0) return false;
  FModeSend[k] = komsSpeedUp;
  UpdateSendParam(ATypeData, AMediaIndex);
  return true;
}

// Puts all five kinds back to full speed. It runs at each start and after each change of the
// buffer size, so a speed-down does not outlast either.
void TKoCamSender::RestoreSpeed() {
  for (Word t : kKindTypes) SpeedUp(t, 0);
}

// ---- the hooks of the sources ----

Word TKoCamSender::FindVideoIndex(TKoVideoSource* ASource) {
  return KoxFindVideoIndex(FVideoSource.load(), FExtraMediaSources.get(), ASource);
}

Word TKoCamSender::FindAudioIndex(TKoAudioSource* ASource) {
  return KoxFindAudioIndex(FAudioSource.load(), FExtraMediaSources.get(), ASource);
}

// Called with each frame of a registered source. Index 0 is the main source, filtered by
// SourceGUID and FSourceVideoIndex; index m above 0 belongs to extra item m - 1, which applies its
// own filter. An empty SourceGUID accepts frames of any origin.
void TKoCamSender::SenderGetImage(TObject* Sender, TKoImageWrapper* img, const TGUID& AGUID,
                                  Word AVideoIndex) {
  if (Designing() || !FActive.load() || !InTypes(KO_DATA_VIDEO) || !img) return;
  const Word m = FindVideoIndex(dynamic_cast<TKoVideoSource*>(Sender));
  if (m == 0) {
    const std::string filter = SourceGUID();
    // The comparison is made on text, so the filter matches only when written exactly as
    // GUIDToStringA writes it.
    if (!filter.empty() && filter != GUIDToStringA(AGUID)) return;
    if (FSourceVideoIndex.load() != AVideoIndex) return;
  } else if (!FExtraMediaSources->Items(m - 1)->AcceptsVideo(AGUID, AVideoIndex)) {
    return;
  }
  // Tells SetEncoding that a frame is being encoded.
  FIsSender = true;
  FEncoder.EncodeFrame(img, FEncoder.GUIDFrom(), m);
  FIsSender = false;
}

// Chooses the source as SenderGetImage does, with the audio index in place of the video index.
void TKoCamSender::SenderGetAudio(TObject* Sender, TMemoryStream* AStream, Integer, const TGUID& AGUID,
                                  Word AAudioIndex, Int64 AStartTime, Cardinal, Integer ASamplesPerSec,
                                  TKoBitsPerSample ABitsPerSample, Integer AChannels) {
  if (Designing() || !FActive.load() || !InTypes(KO_DATA_AUDIO) || !AStream) return;
  const Word m = FindAudioIndex(dynamic_cast<TKoAudioSource*>(Sender));
  if (m == 0) {
    const std::string filter = SourceGUID();
    if (!filter.empty() && filter != GUIDToStringA(AGUID)) return;
    if (FSourceAudioIndex.load() != AAudioIndex) return;
  } else if (!FExtraMediaSources->Items(m - 1)->AcceptsAudio(AGUID, AAudioIndex)) {
    return;
  }
  TKoAudioInfo info;
  info.SamplesPerSec = ASamplesPerSec;
  info.BitsPerSample = ABitsPerSample;
  info.Channels = AChannels;
  // The source may leave the position at the end, from where nothing would be read.
  AStream->SetPosition(0);
  FEncoder.SendAudioTrack(m, AStartTime, info, AStream);
}

// ---- routing ----

TKoCamSender::TKind* TKoCamSender::KindOf(Word ATypeData) {
  const Integer k = KindSlot(ATypeData);
  return k < 0 ? nullptr : &FKinds[k];
}

// An unknown type counts as stream mode, the same default the constructor sets.
TKoxSendType TKoCamSender::SendTypeOf(Word ATypeData) {
  const Integer k = KindSlot(ATypeData);
  return k < 0 ? komvstStream : FSendType[k].load();
}

// Only video has an encoding to announce; the other kinds give 0.
Byte TKoCamSender::GetTypeEncoding(Word ATypeData) {
  return ATypeData == KO_DATA_VIDEO ? Byte(FEncoder.Encoding.load()) : 0;
}

// Read from the published object itself: an edit through
// CompressionOptions() is seen as soon as one made by SetCompressionOptions.
TKoCompressionType TKoCamSender::GetTypeCompression(Word ATypeData) {
  switch (ATypeData) {
    case KO_DATA_VIDEO:
      return FCompressionOptions.Video();
    case KO_DATA_AUDIO:
      return FCompressionOptions.Audio();
    case KO_DATA_USER:
      return FCompressionOptions.UserData();
    case KO_DATA_CMD:
      return FCompressionOptions.Cmd();
    case KO_DATA_FILE:
      return FCompressionOptions.FileData();
    default:
      return kotcNone;
  }
}

// Picks at most one target, in the order: receiver of this call, group of this call, default
// receiver, default group. With a call group and a default receiver both given, only the group is
// set. A GUID passed in the call ends the search even if it cannot be parsed, so the defaults do
// not step in for it. With nothing set, both targets stay null, which Route takes as a block for
// the default receivers.
void TKoCamSender::GetGuids(const std::string& vGUIDTo, const std::string& vGUIDGroup, TGUID& AGUIDFrom,
                            TGUID& AGUIDTo, TGUID& AGUIDGroup) {
  AGUIDFrom = FEncoder.GUIDFrom();
  AGUIDTo = TGUID{};
  AGUIDGroup = TGUID{};
  if (!vGUIDTo.empty()) {
    AGUIDTo = ParseGUIDOrNull(vGUIDTo);
    return;
  }
  if (!vGUIDGroup.empty()) {
    AGUIDGroup = ParseGUIDOrNull(vGUIDGroup);
    return;
  }
  TKoxMutexLock g(FSettingsLock);
  if (!FGUIDTo.empty())
    AGUIDTo = FnGUIDTo;
  else if (!FGUIDGroup.empty())
    AGUIDGroup = FnGUIDGroup;
}

// The caller holds FTablesLock. The table grows on demand and new entries start at 0: asking for
// index 2 of an empty table makes it three long and returns 0. An unknown type uses the table of
// the commands.
Word TKoCamSender::IndexPartLocked(Word AMediaIndex, Word ATypeData) {
  TKind* kind = KindOf(ATypeData);
  if (!kind) kind = KindOf(KO_DATA_CMD);
  if (kind->Parts.size() <= AMediaIndex) kind->Parts.resize(size_t(AMediaIndex) + 1, 0);
  return kind->Parts[AMediaIndex];
}

Word TKoCamSender::GetIndexPart(Word AMediaIndex, Word ATypeData) {
  TKoxMutexLock g(FTablesLock);
  return IndexPartLocked(AMediaIndex, ATypeData);
}

Integer TKoCamSender::ThreadSlotCount(Word ATypeData) {
  TKoxMutexLock g(FTablesLock);
  TKind* kind = KindOf(ATypeData);
  return kind ? Integer(kind->Threads.size()) : 0;
}

// The caller holds FTablesLock. The table grows even when Create is false, so the returned slot
// always exists. A negative index or an unknown type gives null, and so does an empty slot unless
// Create is set. A thread created here is not yet running; the caller fills it and then calls
// StartThread.
TKoSendStreamThread* TKoCamSender::ThreadAt(Word ATypeData, Integer AMediaIndex, bool Create) {
  TKind* kind = KindOf(ATypeData);
  if (AMediaIndex < 0 || !kind) return nullptr;
  if (kind->Threads.size() <= size_t(AMediaIndex)) kind->Threads.resize(size_t(AMediaIndex) + 1, nullptr);
  if (Create && !kind->Threads[size_t(AMediaIndex)])
    kind->Threads[size_t(AMediaIndex)] = CreateThreadSendData(ATypeData, Word(AMediaIndex));
  return kind->Threads[size_t(AMediaIndex)];
}

// The caller holds FTablesLock. An index without an entry has not failed in this session, since
// DoSetActive clears the table.
bool TKoCamSender::RetryPending(Word ATypeData, Word AMediaIndex) {
  TKind* kind = KindOf(ATypeData);
  return kind && kind->RetryAt.size() > AMediaIndex && KoxGetTickCount() < kind->RetryAt[AMediaIndex];
}

// Blocks are refused from now until KO_SEND_RETRY_MS has passed. After a failure at tick 10000,
// RetryPending stays true up to, but not including, 10000 plus that interval.
void TKoCamSender::ConnectFailed(Word ATypeData, Word AMediaIndex) {
  TKoxMutexLock g(FTablesLock);
  TKind* kind = KindOf(ATypeData);
  if (!kind) return;
  if (kind->RetryAt.size() <= AMediaIndex) kind->RetryAt.resize(size_t(AMediaIndex) + 1, 0);
  kind->RetryAt[AMediaIndex] = KoxGetTickCount() + KO_SEND_RETRY_MS;
}

// Runs under FTablesLock, taken by the callers of ThreadAt, and takes FSettingsLock inside it; the
// two must not be nested the other way round. The type has to be one of the five kinds, because
// the result of UpdateSendParam is used without a check; ThreadAt has tested that. Host, port,
// protocol and send type are copied, so later property changes affect only later threads.
TKoSendStreamThread* TKoCamSender::CreateThreadSendData(Word ATypeData, Word AMediaIndex) {
  auto* t = new TKoSendStreamThread(true);
  // The thread frees itself when it ends, so the pointer in the table is good only until
  // SendThreadTerminate has emptied the slot.
  t->SetFreeOnTerminate(true);
  t->Parent = this;
  t->OnTerminate = [this, ATypeData](TObject* Sender) {
    SendThreadTerminate(static_cast<TKoSendStreamThread*>(Sender), ATypeData);
  };
  t->DataType = ATypeData;
  {
    TKoxMutexLock g(FSettingsLock);
    t->ReceiverHost = FReceiverHost;
  }
  t->ReceiverPort = FReceiverPort.load();
  t->Protocol = FProtocol.load();
  t->SendType = SendTypeOf(ATypeData);
  TKoInfo info;
  info.MediaIndex = AMediaIndex;
  t->SetInfo(info);
  t->FBufferSize = UpdateSendParam(ATypeData, 0)->BufferSize.load();
  // Part numbers continue where the previous thread of this kind and index
  // stopped; a running thread keeps its own count.
  t->IndexPart = IndexPartLocked(AMediaIndex, ATypeData);
  return t;
}

// Returns 0 when the thread took a copy of the block; any other value is the reason it did not,
// which CheckSendCmd passes on as the loss code. Without a stream only the settings are stored and
// the result is 2, which SendFile does not look at because it attaches the file itself.
Integer TKoCamSender::SetPropertyThreadData(TKoSendStreamThread* AThread, Word ATypeData,
                                            const TKoInfo& AInfo, TMemoryStream* AStream,
                                            const TGUID& AGUIDFrom, const TGUID& AGUIDTo,
                                            const TGUID& AGUIDGroup, Int64 ADebugStartTime) {
  AThread->TimeMSecBetweenSend = kDatagramPauseMs;
  // Compression, GUID switch, description and targets travel with each
  // block; a thread still sending an earlier one keeps that block's.
  AThread->SetUseGUID(FUseGUID.load());
  // For a command the caller has already chosen the compression, since it depends on the command's
  // name.
  if (ATypeData != KO_DATA_CMD) AThread->SetTypeCompression(GetTypeCompression(ATypeData));
  if (!AStream) {
    // A file: its description stays with the thread while it is open.
    AThread->SetInfo(AInfo);
    return 2;
  }
  return AThread->CopyStream(AStream, AGUIDFrom, AGUIDTo, AGUIDGroup, AInfo, ADebugStartTime);
}

// Moves one block of video, audio or user data to where it is sent from. The result says that a
// push thread was given the block and started; Taken says that the block was accepted. In pull
// mode the result is false in every case and only Taken tells. Files and commands do not pass
// here, so the retry pause below does not hold them back.
bool TKoCamSender::Route(Word ATypeData, const TKoInfo& AInfo, TMemoryStream* AStream, Int64 ATime,
                         const TGUID& From, const TGUID& To, const TGUID& Group, bool& Taken) {
  Taken = false;
  if (PullMode()) {
    Taken = SendData_ReceiverToSender(ATypeData, AStream, From, To, Group, AInfo, nullptr);
    return false;
  }
  // Must stay ahead of FTablesLock: it sends commands, which take the command lock and then
  // FTablesLock, and the opposite order could deadlock with another sending thread.
  if (To.IsEmpty() && Group.IsEmpty()) KeepDefaultReceivers();
  TKoxMutexLock g(FTablesLock);
  TKoSendStreamThread* running = ThreadAt(ATypeData, AInfo.MediaIndex, false);
  // In this mode a block is dropped while the previous one still has its thread, so the receiver
  // gets recent data and no backlog builds up.
  if (SendTypeOf(ATypeData) == komvstOnlyCurrentData && running) return false;
  // After a failed connection frames and sound are refused until the next
  // attempt is due, so an absent receiver costs one attempt (and one pair
  // of connecting and error events) per retry interval, not one per block.
  if (!running && RetryPending(ATypeData, AInfo.MediaIndex)) return false;
  TKoSendStreamThread* t = ThreadAt(ATypeData, AInfo.MediaIndex, true);
  if (!t) return false;
  Taken = SetPropertyThreadData(t, ATypeData, AInfo, AStream, From, To, Group, ATime) == 0;
  // Called for a thread that is already running as well, since the block may have gone into its
  // queue.
  StartThread(t);
  return true;
}

// Cmd is null except for commands, whose names can switch compression off. Returns false without a
// listener, or when SendStream reports nothing taken.
bool TKoCamSender::SendData_ReceiverToSender(Word ADataType, TStream* AStream, const TGUID& From,
                                             const TGUID& To, const TGUID& Group, const TKoInfo& AInfo,
                                             const TKoCmd* Cmd) {
  // One hand-off at a time, so a block goes with its own targets and
  // compression.
  TKoxMutexLock g(FPullLock);
  if (!SenderListen) return false;
  SenderListen->SetGUIDs(ADataType, From, To, Group);
  SenderListen->SetTypeEncoding(ADataType, GetTypeEncoding(ADataType));
  SenderListen->SetCompression(ADataType, Cmd ? GetCmdTypeCompression(Cmd) : GetTypeCompression(ADataType));
  return SenderListen->SendStream(AStream, ADataType, AInfo) > 0;
}

// Returns the result of Route, while the overload with an encoding byte returns its Taken value.
bool TKoCamSender::SendVideoStream(Word AVideoIndex, const TKoVideoInfo& AVideoInfo, TMemoryStream* AStream,
                                   Int64 ATime) {
  if (!InTypes(KO_DATA_VIDEO) || !FActive.load() || !AStream) return false;
  TGUID from, to, group;
  GetGuids("", "", from, to, group);
  TKoInfo info;
  info.MediaIndex = AVideoIndex;
  info.VideoInfo = AVideoInfo;
  bool taken;
  return Route(KO_DATA_VIDEO, info, AStream, ATime, from, to, group, taken);
}

bool TKoCamSender::SendVideoStream(Word AVideoIndex, Byte AInfo, TMemoryStream* AStream, Int64 AStartTime) {
  if (!InTypes(KO_DATA_VIDEO) || !FActive.load() || !AStream) return false;
  TGUID from, to, group;
  GetGuids("", "", from, to, group);
  TKoInfo info;
  info.MediaIndex = AVideoIndex;
  info.VideoInfo.Encoding = static_cast<TKoEncodingType>(AInfo);
  bool taken;
  Route(KO_DATA_VIDEO, info, AStream, AStartTime, from, to, group, taken);
  return taken;
}

bool TKoCamSender::SendAudioStream(Word AAudioIndex, const TKoAudioInfo& AAudioInfo, TMemoryStream* AStream,
                                   Int64 ATime) {
  if (!InTypes(KO_DATA_AUDIO) || !FActive.load() || !AStream) return false;
  TGUID from, to, group;
  GetGuids("", "", from, to, group);
  TKoInfo info;
  info.MediaIndex = AAudioIndex;
  info.AudioInfo = AAudioInfo;
  bool taken;
  return Route(KO_DATA_AUDIO, info, AStream, ATime, from, to, group, taken);
}

bool TKoCamSender::SendUserData(TMemoryStream* AStream, const std::string& vGUIDTo,
                                const std::string& vGUIDGroup, Word AMediaIndex) {
  if (!InTypes(KO_DATA_USER) || !FActive.load() || !AStream) return false;
  AStream->SetPosition(0);
  TGUID from, to, group;
  GetGuids(vGUIDTo, vGUIDGroup, from, to, group);
  TKoInfo info;
  info.MediaIndex = AMediaIndex;
  bool taken;
  return Route(KO_DATA_USER, info, AStream, 0, from, to, group, taken);
}

// Opens the file and leaves the reading to the send thread of this media index. One thread carries
// one file at a time, so a second call for the same index returns false until the first is
// finished. In pull mode only the description goes to the listener and the result is false.
bool TKoCamSender::SendFile(const std::string& FileName, Int64 FileSeek, const std::string& vGUIDTo,
                            const std::string& vGUIDGroup, Word AMediaIndex) {
  // With an error code the check does not throw on an unreadable path; it simply comes out false.
  std::error_code ec;
  if (!InTypes(KO_DATA_FILE) || !FActive.load() || !std::filesystem::is_regular_file(FileName, ec))
    return false;
  TGUID from, to, group;
  GetGuids(vGUIDTo, vGUIDGroup, from, to, group);
  TKoInfo info;
  info.MediaIndex = AMediaIndex;
  info.FileInfo.FileName = FileName;
  // Each call gets a fresh GUID, so two transfers of the same file are distinct.
  info.FileInfo.FileGUID = CreateGUID();
  // A negative start counts as 0. A start beyond the end is limited to the file size when the
  // position is set below: seek 500 in a file of 300 bytes starts at 300, with nothing left to
  // read.
  info.FileInfo.FileOffs = std::max<Int64>(FileSeek, 0);
  if (PullMode()) {
    SendData_ReceiverToSender(KO_DATA_FILE, nullptr, from, to, group, info, nullptr);
    return false;
  }
  TKoxMutexLock g(FTablesLock);
  if (SendTypeOf(KO_DATA_FILE) == komvstOnlyCurrentData && ThreadAt(KO_DATA_FILE, AMediaIndex, false))
    return false;
  TKoSendStreamThread* t = ThreadAt(KO_DATA_FILE, AMediaIndex, true);
  if (!t || t->HasFile()) return false;
  auto file = std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyNone);
  // The first byte sent is the file's byte FileSeek; the packetizer labels
  // each part with the file position it starts at.
  file->SetPosition(std::min<Int64>(info.FileInfo.FileOffs, file->Size()));
  SetPropertyThreadData(t, KO_DATA_FILE, info, nullptr, from, to, group, GetTickCountSinceStart());
  // The thread takes over the stream. Description and settings were stored just before, so they
  // are in place when it finds the file.
  t->SetFile(file.release(), from, to, group);
  // Wakes a thread that is already running and waiting for work; StartThread covers one that has
  // not started.
  if (t->Event) t->Event->SetEvent();
  StartThread(t);
  return true;
}

bool TKoCamSender::IsSendingFile(Word AMediaIndex) {
  if (!InTypes(KO_DATA_FILE) || !FActive.load() || PullMode()) return false;
  TKoxMutexLock g(FTablesLock);
  TKoSendStreamThread* t = ThreadAt(KO_DATA_FILE, AMediaIndex, false);
  return t && t->HasFile();
}

// While IsReadyForNext is set the thread keeps its slot and only its part number is saved. For an
// ended command thread the command lock is taken before ReleaseThreadSlot takes FTablesLock, the
// same order as in CheckSendCmd. Holding it over both steps keeps a new command from being handed
// to a successor and then counted among the lost.
void TKoCamSender::SendThreadTerminate(TKoSendStreamThread* AThread, Word ATypeData) {
  if (AThread->IsReadyForNext.load() || ATypeData != KO_DATA_CMD) {
    ReleaseThreadSlot(AThread, ATypeData);
    return;
  }
  // A command thread that ends takes with it the commands it was given and
  // did not write: they are lost, never reported sent.
  TKoxLockGuard g(FCriticalSectionCMD);
  const Integer index = ReleaseThreadSlot(AThread, ATypeData);
  // The thread is no longer in the table, so no stack can be assigned to it.
  if (index < 0) return;
  auto& stack = StackOf(Word(index));
  TKoCmdStack lost;
  for (auto it = stack.begin(); it != stack.end();) {
    // Entries not yet handed over stay in the stack and can still go to the next thread.
    if (it->Handed) {
      lost.push_back(std::move(it->Info));
      it = stack.erase(it);
    } else {
      ++it;
    }
  }
  if (!lost.empty()) PostCmdResult(KO_MSG_SENDER_CMD_LOST, Word(index), std::move(lost), KO_CMD_THREAD_ENDED);
}

// Returns the media index of the thread, or -1 if the table does not hold it. Emptying the slot is
// what WaitForSenderStream waits for, and what lets ThreadAt create a successor.
Integer TKoCamSender::ReleaseThreadSlot(TKoSendStreamThread* AThread, Word ATypeData) {
  const bool final = !AThread->IsReadyForNext.load();
  TKoxMutexLock g(FTablesLock);
  TKind* kind = KindOf(ATypeData);
  if (!kind) return -1;
  Integer index = -1;
  for (size_t i = 0; i < kind->Threads.size(); ++i)
    if (kind->Threads[i] == AThread) index = Integer(i);
  if (index < 0) return -1;
  // The next thread of this kind and index continues the part numbering.
  IndexPartLocked(Word(index), ATypeData);
  // Saved even when the thread stays, so GetIndexPart reports a current number between blocks.
  kind->Parts[size_t(index)] = AThread->IndexPart.load();
  if (final) kind->Threads[size_t(index)] = nullptr;
  return index;
}

// Collects the threads under the lock and stops them without it, because a thread that ends needs
// FTablesLock to leave its slot. This only asks them to finish; the waiting is done by
// WaitForSenderStream.
void TKoCamSender::StopKind(Word ATypeData) {
  std::vector<TKoSendStreamThread*> threads;
  {
    TKoxMutexLock g(FTablesLock);
    TKind* kind = KindOf(ATypeData);
    if (kind)
      for (TKoSendStreamThread* t : kind->Threads)
        if (t) threads.push_back(t);
  }
  // The threads end through their termination handler, which runs on this
  // (the main) thread only when it waits, so they are alive here.
  for (TKoSendStreamThread* t : threads) {
    try {
      t->StartAndFinish();
    } catch (...) {
      break;
    }
  }
}

bool TKoCamSender::HasThreadOf(Word ATypeData) {
  TKoxMutexLock g(FTablesLock);
  TKind* kind = KindOf(ATypeData);
  if (!kind) return false;
  for (TKoSendStreamThread* t : kind->Threads)
    if (t) return true;
  return false;
}

// Polls until each slot is empty. It belongs on the main thread and must be called with no lock
// held: the termination handlers run inside KoxWait and take the table and command locks. Other
// handlers can run there too, which is why DoSetActive looks at FActive again afterwards.
void TKoCamSender::WaitForSenderStream() {
  for (;;) {
    bool any = false;
    for (Word t : kKindTypes) any = any || HasThreadOf(t);
    if (!any) return;
    KoxWait(50);
  }
}

// True as soon as one connected client still has data of this kind waiting. FPullLock keeps the
// listener from being detached and freed during the scan.
bool TKoCamSender::PullClientHolds(Word ATypeData) {
  TKoxMutexLock g(FPullLock);
  if (!SenderListen) return false;
  bool holds = false;
  TKoSocketList* list = SenderListen->LockSocketList();
  if (list)
    for (Integer i = 0; i < list->Count() && !holds; ++i)
      if (auto* server = dynamic_cast<TKoCamSenderServer*>(list->Items(i)->Owner))
        holds = server->IsPending(ATypeData);
  SenderListen->UnlockSocketList();
  return holds;
}

// In push mode no thread means nothing is waiting. Outside stream mode the thread's existence
// alone counts as busy, because Route and SendFile refuse new data as long as it is there. In
// stream mode a file counts until it is finished and other data until the queue is empty. During
// destruction the answer is true, so callers that loop on it need their own test of Destroying.
bool TKoCamSender::IsWaitKind(Word ATypeData, Word AMediaIndex) {
  if (Destroying()) return true;
  if (PullMode()) return PullClientHolds(ATypeData);
  TKoxMutexLock g(FTablesLock);
  TKoSendStreamThread* t = ThreadAt(ATypeData, AMediaIndex, false);
  if (!t) return false;
  if (SendTypeOf(ATypeData) != komvstStream) return true;
  return ATypeData == KO_DATA_FILE ? t->HasFile() : !t->IsQueueEmpty();
}

bool TKoCamSender::IsWaitUser(Word AMediaIndex) { return IsWaitKind(KO_DATA_USER, AMediaIndex); }
bool TKoCamSender::IsWaitFile(Word AMediaIndex) { return IsWaitKind(KO_DATA_FILE, AMediaIndex); }

// Returns when the data is gone, and also when the sender is stopped or destroyed, so a return
// does not prove that everything was sent.
void TKoCamSender::WaitKind(Word ATypeData, Word AMediaIndex) {
  if (!InTypes(ATypeData) || !FActive.load()) return;
  if (PullMode()) {
    while (FActive.load() && !Destroying() && PullClientHolds(ATypeData)) KoxWait(50);
    return;
  }
  for (;;) {
    bool exists;
    {
      TKoxMutexLock g(FTablesLock);
      exists = ThreadAt(ATypeData, AMediaIndex, false) != nullptr;
    }
    // Destroying is tested separately because IsWaitKind answers true during destruction and the
    // loop would never end.
    if (Destroying() || !exists || !FActive.load() || !IsWaitKind(ATypeData, AMediaIndex)) return;
    KoxWait(50);
  }
}

void TKoCamSender::WaitSendUserData(Word AMediaIndex) { WaitKind(KO_DATA_USER, AMediaIndex); }
void TKoCamSender::WaitSendFileData(Word AMediaIndex) { WaitKind(KO_DATA_FILE, AMediaIndex); }

// The two counts are not used: all the handed commands of this media index are given up, while
// those not yet handed over stay for a later attempt.
void TKoCamSender::BatchLost(Word DataType, Word MediaIndex, Integer, Integer) {
  if (DataType != KO_DATA_CMD) return;
  TKoxLockGuard g(FCriticalSectionCMD);
  auto& stack = StackOf(MediaIndex);
  TKoCmdStack lost;
  for (auto it = stack.begin(); it != stack.end();) {
    if (it->Handed) {
      lost.push_back(std::move(it->Info));
      it = stack.erase(it);
    } else {
      ++it;
    }
  }
  if (!lost.empty()) PostCmdResult(KO_MSG_SENDER_CMD_LOST, MediaIndex, std::move(lost), KO_CMD_THREAD_ENDED);
}

// Takes the oldest handed commands first, as many as Entries says. With three handed commands and
// Entries 2, the first two are reported as sent and the third stays until the next report.
void TKoCamSender::BatchSent(Word DataType, Word MediaIndex, Integer Entries) {
  if (DataType != KO_DATA_CMD || Entries <= 0) return;
  TKoxLockGuard g(FCriticalSectionCMD);
  auto& stack = StackOf(MediaIndex);
  TKoCmdStack sent;
  for (auto it = stack.begin(); it != stack.end() && Integer(sent.size()) < Entries;) {
    if (it->Handed) {
      sent.push_back(std::move(it->Info));
      it = stack.erase(it);
    } else {
      ++it;
    }
  }
  if (!sent.empty()) PostCmdResult(KO_MSG_SENDER_CMD_SENT, MediaIndex, std::move(sent), 0);
}

// ---- commands ----

std::vector<TKoCamSender::TCmdEntry>& TKoCamSender::StackOf(Word AMediaIndex) {
  if (FCmdStacks.size() <= AMediaIndex) FCmdStacks.resize(size_t(AMediaIndex) + 1);
  return FCmdStacks[AMediaIndex];
}

// Moves the commands into a notice that the message then owns. Posting instead of calling the
// event makes this usable from send threads and under the command lock, and the events run later
// on the main thread.
void TKoCamSender::PostCmdResult(int Msg, Word AMediaIndex, TKoCmdStack&& Entries, Integer Code) {
  auto* n = new TCmdNotice{AMediaIndex, Code, std::move(Entries)};
  DoPostMessage(Msg, reinterpret_cast<intptr_t>(n), 0, DeleteCmdNotice);
}

void TKoCamSender::ClearCmdStacks() {
  TKoxLockGuard g(FCriticalSectionCMD);
  FCmdStacks.clear();
}

// Unlike StackOf this does not enlarge the table; an index without a stack counts as 0.
Integer TKoCamSender::CmdStackCount(Word AMediaIndex) {
  TKoxLockGuard g(FCriticalSectionCMD);
  return AMediaIndex < FCmdStacks.size() ? Integer(FCmdStacks[AMediaIndex].size()) : 0;
}

Integer TKoCamSender::IndexCMD() {
  TKoxLockGuard g(FCriticalSectionCMD);
  return FIndexCMD;
}

// Returns 0 when commands may go out, otherwise the code OnLostCommand receives. The order decides
// which code wins: an inactive sender that is also locked reports KO_CMD_INACTIVE.
Integer TKoCamSender::IsAllowedSendCmd() {
  if (!InTypes(KO_DATA_CMD)) return KO_CMD_NO_CMD_TYPE;
  if (!FActive.load()) return KO_CMD_INACTIVE;
  if (FCmdLock.load() != 0) return KO_CMD_LOCKED;
  return 0;
}

// A result of 0 from rfind with start 0 means that the name begins with the prefix. So
// "KoS_GROUP_JOIN" goes out uncompressed, while a command named "Hello" uses the compression set
// for commands. The test is case-sensitive.
TKoCompressionType TKoCamSender::GetCmdTypeCompression(const TKoCmd* Cmd) {
  const std::string& n = Cmd->Cmd();
  if (n.rfind("Ko_", 0) == 0 || n.rfind("KoS_", 0) == 0 || n.rfind("KoSU_", 0) == 0) return kotcNone;
  return GetTypeCompression(KO_DATA_CMD);
}

// Takes ownership of Cmd. The number it returns comes from one counter for all media indexes, so
// it identifies the entry even if other callers add commands before CheckSendCmd looks for it.
Integer TKoCamSender::AddCmdToStack(TKoCmd* Cmd, Word AMediaIndex, const TGUID& From, const TGUID& To,
                                    const TGUID& Group) {
  TKoxLockGuard g(FCriticalSectionCMD);
  TCmdEntry e;
  e.Info = std::make_unique<TKoCmdInfo>();
  e.Info->Index = ++FIndexCMD;
  e.Info->Cmd.reset(Cmd);
  e.Info->GUIDFrom = From;
  e.Info->GUIDTo = To;
  e.Info->GUIDGroup = Group;
  StackOf(AMediaIndex).push_back(std::move(e));
  return FIndexCMD;
}

// False means the command was not accepted and the caller still has to free it. True means the
// stack owns it, even if CheckSendCmd then discards it as lost, so the caller must not touch it
// again. Final success or loss is reported through the events.
bool TKoCamSender::SendCmd(TKoCmd* Cmd, const std::string& vGUIDTo, const std::string& vGUIDGroup,
                           Word AMediaIndex) {
  if (!Cmd || !InTypes(KO_DATA_CMD) || !FActive.load()) return false;
  TGUID from, to, group;
  GetGuids(vGUIDTo, vGUIDGroup, from, to, group);
  Cmd->SetMediaIndex(AMediaIndex);
  const Integer n = AddCmdToStack(Cmd, AMediaIndex, from, to, group);
  // Not yet handed to a thread: nothing but this call removes it before
  // CheckSendCmd.
  if (FShowCmd.load() && OnSendCmd) OnSendCmd(this, SessionKey(), Cmd, from, to, group, AMediaIndex);
  if (FActive.load()) CheckSendCmd(n, AMediaIndex);
  return true;
}

// Hands entry N to the listener or to the command thread. The command lock is held throughout and
// FTablesLock is taken inside it. A handed entry stays in the stack until BatchSent, BatchLost or
// the end of its thread removes it.
bool TKoCamSender::CheckSendCmd(Integer N, Word AMediaIndex) {
  TKoCmdStack lost;
  Integer code = 0;
  bool notify = false;
  bool result = false;
  {
    TKoxLockGuard g(FCriticalSectionCMD);
    auto& stack = StackOf(AMediaIndex);
    code = IsAllowedSendCmd();
    if (code != 0) {
      // When sending is not allowed the whole stack is given up, but the event is raised only if
      // FShowCmd is set. The failures further down are reported regardless of that switch.
      notify = FShowCmd.load();
      for (auto& e : stack) lost.push_back(std::move(e.Info));
      stack.clear();
    } else {
      // The entry of this call, not simply the newest: another caller may
      // have stacked one since.
      auto it =
          std::find_if(stack.begin(), stack.end(), [N](const TCmdEntry& e) { return e.Info->Index == N; });
      if (it != stack.end() && !it->Handed) {
        TKoCmd* cmd = it->Info->Cmd.get();
        cmd->SetMediaIndex(AMediaIndex);
        TMemoryStream payload;
        // A command that cannot be written out is removed alone; the others in the stack are not
        // affected.
        if (!SaveCmdPayload(&payload, {cmd})) {
          code = KO_CMD_THREAD_ENDED;
          notify = true;
          lost.push_back(std::move(it->Info));
          stack.erase(it);
        } else {
          payload.SetPosition(0);
          TKoInfo info;
          info.MediaIndex = AMediaIndex;
          const TGUID from = it->Info->GUIDFrom, to = it->Info->GUIDTo, group = it->Info->GUIDGroup;
          if (PullMode()) {
            // Marked before the data goes out, because the reports of sent and lost commands
            // consider only handed entries.
            it->Handed = true;
            SendData_ReceiverToSender(KO_DATA_CMD, &payload, from, to, group, info, cmd);
            result = true;
          } else {
            TKoxMutexLock t(FTablesLock);
            TKoSendStreamThread* th = ThreadAt(KO_DATA_CMD, AMediaIndex, true);
            if (th) {
              it->Handed = true;
              // Set here because SetPropertyThreadData leaves the compression of command threads
              // alone.
              th->SetTypeCompression(GetCmdTypeCompression(cmd));
              th->SendCmdIndex = N;
              const Integer r = SetPropertyThreadData(th, KO_DATA_CMD, info, &payload, from, to, group, 0);
              if (r != 0) {
                code = r;
                notify = true;
                // If the thread refuses the block, the whole stack of this media index is given up
                // under one code, entries handed over earlier included.
                for (auto& e : stack) lost.push_back(std::move(e.Info));
                stack.clear();
              } else {
                result = true;
              }
              StartThread(th);
            }
          }
        }
      }
    }
  }
  // Called with all locks released, so the handler may send again. The commands belong to the
  // local list and are freed on return, so the handler must not keep pointers to them.
  if (!lost.empty() && notify && OnLostCommand) OnLostCommand(this, lost, code);
  return result;
}

bool TKoCamSender::IsWaitCmd(Word AMediaIndex, bool IgnoreDestroying) {
  if (Destroying() && !IgnoreDestroying) return true;
  if (PullMode()) return PullClientHolds(KO_DATA_CMD);
  // Every accepted command leaves the stack once it was written or lost; the
  // notice follows as a message (waiting for it here could block a message
  // handler that waits).
  return CmdStackCount(AMediaIndex) > 0;
}

// Ends when the stack is empty or the sender is stopped. Shutdown needs IgnoreDestroying: without
// it the loop would end at once, since FDestroying is set before the last commands have gone out.
void TKoCamSender::WaitForSendCmd(bool, Word AMediaIndex, bool IgnoreDestroying) {
  if (!InTypes(KO_DATA_CMD) || !FActive.load()) return;
  if (PullMode()) {
    while ((IgnoreDestroying || !Destroying()) && FActive.load() && PullClientHolds(KO_DATA_CMD)) KoxWait(50);
    return;
  }
  while ((IgnoreDestroying || !Destroying()) && FActive.load() && IsWaitCmd(AMediaIndex, IgnoreDestroying))
    KoxWait(50);
}

// Takes over Cmd, freeing it if SendCmd refuses it. It then blocks until all the commands of this
// media index have left the stack, not only this one, so it must not be called with a lock the
// send threads need.
void TKoCamSender::SendBuilt(TKoCmd* Cmd, const std::string& vGUIDTo, Word AMediaIndex) {
  if (!SendCmd(Cmd, vGUIDTo, "", AMediaIndex)) delete Cmd;
  WaitForSendCmd(true, AMediaIndex, false);
}

void TKoCamSender::ClearAudioBuffer(const TGUID& AGUID, Word AMediaIndex) {
  // Tested before the command is allocated: without a session there is nothing to send it to. The
  // other command methods begin the same way.
  if (SessionKey() == 0) return;
  SendBuilt(NewCmd("KoS_CLEAR_AUDIOBUFFER"), GUIDToStringA(AGUID), AMediaIndex);
}

void TKoCamSender::GetGroupInfo(const TGUID& AGUIDGroup) {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_GET_GROUP_INFO");
  AddStr(c, "GUIDGroup", GUIDToStringA(AGUIDGroup));
  SendBuilt(c, "", 0);
}

void TKoCamSender::GetAllGroups() {
  if (SessionKey() != 0) SendBuilt(NewCmd("KoS_GET_ALL_GROUPS"), "", 0);
}
void TKoCamSender::GetAllUsers() {
  if (SessionKey() != 0) SendBuilt(NewCmd("KoS_GET_ALL_USERS"), "", 0);
}
void TKoCamSender::GetAllOnlineUsers() {
  if (SessionKey() != 0) SendBuilt(NewCmd("KoS_GET_ALL_ONLINE"), "", 0);
}
void TKoCamSender::RestartServer() {
  if (SessionKey() != 0) SendBuilt(NewCmd("KoS_RESTART_SERVER"), "", 0);
}

void TKoCamSender::GetUsersFromGroup(const TGUID& AGUIDGroup, bool Online) {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd(Online ? "KoS_LIST_USER_GROUP_ONLINE" : "KoS_LIST_USER_GROUP");
  AddStr(c, "GUIDGroup", GUIDToStringA(AGUIDGroup));
  SendBuilt(c, "", 0);
}

void TKoCamSender::AddAllowedSender(const TGUID& AGUID) {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_ADD_RECV_USER");
  AddStr(c, "GUIDUser", GUIDToStringA(AGUID));
  SendBuilt(c, "", 0);
}

// Splits a long list over several commands, each with its own GUIDCount and names counted from
// GUIDUser1. With 300 GUIDs the first command carries 254 and the second 46, starting at
// AGUID[254]. An empty or null array still sends one command with a count of 0, because the loop
// tests at its end.
void TKoCamSender::AddAllowedSenders(const TGUID* AGUID, size_t ALength, Integer Count) {
  if (SessionKey() == 0) return;
  // Never read past the array, and never more parameters than a command holds.
  const Integer n = std::clamp<Integer>(Count, 0, AGUID ? Integer(std::min<size_t>(ALength, 0x7FFFFFFF)) : 0);
  Integer at = 0;
  do {
    const Integer part = std::min(n - at, kGUIDsPerCommand);
    TKoCmd* c = NewCmd("KoS_ADD_RECV_USERS");
    AddInt(c, "GUIDCount", part);
    for (Integer k = 1; k <= part; ++k)
      AddStr(c, "GUIDUser" + std::to_string(k), GUIDToStringA(AGUID[at + k - 1]));
    SendBuilt(c, "", 0);
    at += part;
  } while (at < n);
}

void TKoCamSender::ClearAllowedSenders(bool AllowAll) {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_DEL_RECV_ALL");
  AddInt(c, "AllowAll", AllowAll ? 1 : 0);
  SendBuilt(c, "", 0);
}

void TKoCamSender::RemoveAllowedSender(const TGUID& AGUID) {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_DEL_RECV_USER");
  AddStr(c, "GUIDUser", GUIDToStringA(AGUID));
  SendBuilt(c, "", 0);
}

// The receiver is also remembered here so that KeepDefaultReceivers can list it again later. A
// duplicate, or one beyond the limit, is not added to that list, but its command is still sent.
void TKoCamSender::AddDefaultReceiver(const TGUID& AGUID) {
  if (SessionKey() == 0) return;
  {
    TKoxMutexLock g(FDefaultLock);
    auto& list = FDefaultReceivers;
    if (std::find(list.begin(), list.end(), AGUID) == list.end() &&
        list.size() < KO_SENDER_MAX_DEFAULT_RECEIVERS)
      list.push_back(AGUID);
    // The time applies to the list as a whole, so adding one receiver postpones the next renewal
    // of all of them.
    FDefaultListedAt = KoxGetTickCount();
  }
  TKoCmd* c = NewCmd("KoS_ADD_SENDER_USER");
  AddStr(c, "GUIDUser", GUIDToStringA(AGUID));
  SendBuilt(c, "", 0);
}

// Removed from the own list before the command goes out; otherwise a renewal in between could add
// the receiver again after the server had dropped it.
void TKoCamSender::RemoveDefaultReceiver(const TGUID& AGUID) {
  if (SessionKey() == 0) return;
  {
    TKoxMutexLock g(FDefaultLock);
    auto& list = FDefaultReceivers;
    list.erase(std::remove(list.begin(), list.end(), AGUID), list.end());
  }
  TKoCmd* c = NewCmd("KoS_DEL_SENDER_USER");
  AddStr(c, "GUIDUser", GUIDToStringA(AGUID));
  SendBuilt(c, "", 0);
}

Integer TKoCamSender::DefaultReceiverRelists() {
  TKoxMutexLock g(FDefaultLock);
  return FDefaultRelists;
}

// Runs before each block that has no explicit target and lists the default receivers again when
// that is due: on the first block after FDefaultListedAt was reset, after KO_SENDER_LIST_KEEP_MS,
// or when sending resumes after a gap. If the last block went out at tick 5000, one at 5000 plus
// KO_SENDER_RESUME_GAP_MS counts as resumed and renews the list even though the keep time has not
// run out.
void TKoCamSender::KeepDefaultReceivers() {
  std::vector<TGUID> again;
  {
    TKoxMutexLock g(FDefaultLock);
    const Int64 now = KoxGetTickCount();
    const bool resumed = FLastPushAt != 0 && now - FLastPushAt >= KO_SENDER_RESUME_GAP_MS;
    // Updated before the test for an empty list, so the gap is measured correctly when the first
    // receiver is added later.
    FLastPushAt = now;
    if (FDefaultReceivers.empty()) return;
    if (!resumed && FDefaultListedAt != 0 && now - FDefaultListedAt < KO_SENDER_LIST_KEEP_MS) return;
    FDefaultListedAt = now;
    ++FDefaultRelists;
    // Works on a copy so that the lock is free while the commands are sent.
    again = FDefaultReceivers;
  }
  // Queued without waiting: the block that follows is not held up.
  for (const TGUID& r : again) {
    TKoCmd* c = NewCmd("KoS_ADD_SENDER_USER");
    AddStr(c, "GUIDUser", GUIDToStringA(r));
    if (!SendCmd(c, "", "", 0)) delete c;
  }
}

void TKoCamSender::HelloToAllowedSenders() {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_RECV_CONNECT");
  AddInt(c, "STATUS", 0);
  SendBuilt(c, "", 0);
}

void TKoCamSender::GoodbyeToAllowedSenders() {
  if (SessionKey() != 0) SendBuilt(NewCmd("KoS_RECV_DISCONNECT"), "", 0);
}

void TKoCamSender::HelloToDefaultReceivers() {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_SENDER_CONNECT");
  AddInt(c, "STATUS", 0);
  SendBuilt(c, "", 0);
}

void TKoCamSender::GoodbyeToDefaultReceivers() {
  if (SessionKey() != 0) SendBuilt(NewCmd("KoS_SENDER_DISCONNECT"), "", 0);
}

// Name and password are left out when empty, so the command carries those parameters only when the
// caller supplied them. The call waits until the command has left the stack, but an answer to it
// is not awaited.
void TKoCamSender::JoinGroup(const TGUID& AGUIDGroup, bool Permanent, const std::string& AGroupName,
                             const std::string& AGroupPassword, bool OnlyExistingGroup) {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_GROUP_JOIN");
  AddInt(c, "STATUS", 0);
  AddStr(c, "GUIDGroup", GUIDToStringA(AGUIDGroup));
  AddBool(c, "Permanent", Permanent);
  if (!AGroupName.empty()) AddStr(c, "USERDATA1", AGroupName);
  if (!AGroupPassword.empty()) AddStr(c, "Password", AGroupPassword);
  AddBool(c, "OnlyExistingGroup", OnlyExistingGroup);
  SendBuilt(c, "", 0);
}

void TKoCamSender::LeaveGroup(const TGUID& AGUIDGroup) {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_GROUP_LEAVE");
  AddStr(c, "GUIDGroup", GUIDToStringA(AGUIDGroup));
  SendBuilt(c, "", 0);
}

// Only the last part of the path is sent, so the other side does not learn the local folder: for
// "/data/in/a.bin" it gets "a.bin".
void TKoCamSender::GettingFile(const std::string& AFileName, Int64 AFileOffs, Int64 ATotalFileSize,
                               const std::string& AGUIDTo, Word AMediaIndex) {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_GETTING_FILE");
  AddStr(c, "FILE_NAME", std::filesystem::path(AFileName).filename().string());
  AddInt(c, "FILE_OFFS", AFileOffs);
  AddInt(c, "FILE_SIZE", ATotalFileSize);
  SendBuilt(c, AGUIDTo, AMediaIndex);
}

void TKoCamSender::FileReceived(const std::string& AFileName, const std::string& AGUIDTo, Word AMediaIndex) {
  if (SessionKey() == 0) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(AFileName, ec);
  TKoCmd* c = NewCmd("KoS_FILE_RECEIVED");
  AddStr(c, "FILE_NAME", std::filesystem::path(AFileName).filename().string());
  // A size of -1 tells the other side that the file could not be measured; the error code form of
  // file_size keeps that case from throwing.
  AddInt(c, "FILE_SIZE", ec ? Int64(-1) : Int64(size));
  SendBuilt(c, AGUIDTo, AMediaIndex);
}

// Posts the command instead of sending it here, so that the sending and the wait for it happen on
// the main thread in HandleMessage. The command and the GUID belong to the message from then on.
void TKoCamSender::SendMediaAccessRequest(const std::string& AGUID, Word ADataType) {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_REQUEST_ACCESS_MEDIA");
  AddInt(c, "DATA_TYPE", ADataType);
  DoPostMessage(KO_MSG_SENDER_ACCESS_REQUEST, reinterpret_cast<intptr_t>(c),
                reinterpret_cast<intptr_t>(new TGUID(ParseGUIDOrNull(AGUID))), DeleteAccessRequest);
}

void TKoCamSender::SendMediaAccessCancelRequest(const std::string& AGUID, Word ADataType) {
  if (SessionKey() == 0) return;
  TKoCmd* c = NewCmd("KoS_REQUEST_DENIED_MEDIA");
  AddInt(c, "DATA_TYPE", ADataType);
  DoPostMessage(KO_MSG_SENDER_ACCESS_CANCEL, reinterpret_cast<intptr_t>(c),
                reinterpret_cast<intptr_t>(new TGUID(ParseGUIDOrNull(AGUID))), DeleteAccessRequest);
}

// With the two change encodings a receiver let in mid-stream has no earlier picture to apply
// changes to, so a full frame is requested for it.
void TKoCamSender::AllowMediaAccess(const std::string& AGUID) {
  AddDefaultReceiver(ParseGUIDOrNull(AGUID));
  const TKoEncodingType e = Encoding();
  if (e == koetJPEGChange || e == koetHWLChange) NeedSendFullFrameByGUID(AGUID);
}

void TKoCamSender::CancelMediaAccess(const std::string& AGUID) {
  RemoveDefaultReceiver(ParseGUIDOrNull(AGUID));
  NeedSendFullFrameByGUID(AGUID);
}

// ---- messages (main thread) ----

void TKoCamSender::DropMessage(TMessage& M) {
  switch (int(M.Msg)) {
    case KO_MSG_DEBUG:
      (void)KoTakeDebugText(M.LParam);
      break;
    case KO_MSG_SENT_FILE:
      delete reinterpret_cast<TKoHeaderInfo*>(M.WParam);
      delete reinterpret_cast<TKoFileInfo*>(M.LParam);
      break;
    case KO_MSG_SENDER_ACCESS_REQUEST:
    case KO_MSG_SENDER_ACCESS_CANCEL:
      DeleteAccessRequest(M.WParam, M.LParam);
      break;
    case KO_MSG_SENDER_CMD_SENT:
    case KO_MSG_SENDER_CMD_LOST:
      DeleteCmdNotice(M.WParam, M.LParam);
      break;
    default:
      break;
  }
}

void TKoCamSender::RaiseSocketEvent(const TKoSocketEvent& Event, const TMessage& M) {
  if (Event)
    Event(this, SessionKey(), ConvertToMediaTypes(Integer(M.WParam)), static_cast<TKoSessionKey>(M.LParam));
}

void TKoCamSender::HandleMessage(TMessage& M) {
  // A free raises none of the sender's events: the notices its threads
  // posted while they stopped only have their payloads freed.
  if (Destroying()) {
    DropMessage(M);
    return;
  }
  switch (int(M.Msg)) {
    case KO_MSG_CONNECTED: {
      // A push connection made again may reach a server that restarted: the
      // next block lists the default receivers again.
      if (Word(M.WParam) != KO_DATA_CMD) {
        TKoxMutexLock g(FDefaultLock);
        FDefaultListedAt = 0;
      }
      RaiseSocketEvent(OnConnected, M);
      break;
    }
    case KO_MSG_DISCONNECTED:
      RaiseSocketEvent(OnDisconnect, M);
      break;
    case KO_MSG_CONNECT_ERROR:
      RaiseSocketEvent(OnConnectError, M);
      break;
    case KO_MSG_CONNECTING:
      RaiseSocketEvent(OnConnecting, M);
      break;
    case KO_MSG_DEBUG: {
      const std::string text = KoTakeDebugText(M.LParam);
      if (DebugDataSend()) DebugDataSend()(this, Int64(uint32_t(M.WParam)), text);
      break;
    }
    case KO_MSG_SENT_FILE: {
      std::unique_ptr<TKoHeaderInfo> head(reinterpret_cast<TKoHeaderInfo*>(M.WParam));
      std::unique_ptr<TKoFileInfo> file(reinterpret_cast<TKoFileInfo*>(M.LParam));
      TKoFileEvent e;
      {
        TKoxMutexLock g(FEventLock);
        e = FOnSentFile;
      }
      if (e && head && file)
        e(this, head->SessionKey, file->FileName, file->TotalFileSize, head->ClientSocket, head->GUIDFrom,
          head->GUIDTo, head->GUIDGroup);
      break;
    }
    case KO_MSG_SENDER_ACCESS_REQUEST:
    case KO_MSG_SENDER_ACCESS_CANCEL: {
      auto* cmd = reinterpret_cast<TKoCmd*>(M.WParam);
      std::unique_ptr<TGUID> to(reinterpret_cast<TGUID*>(M.LParam));
      const Word index = cmd->MediaIndex();
      if (!SendCmd(cmd, GUIDToStringA(*to), "", index)) delete cmd;
      WaitForSendCmd(true, index, false);
      break;
    }
    case KO_MSG_SENDER_CMD_SENT:
    case KO_MSG_SENDER_CMD_LOST: {
      std::unique_ptr<TCmdNotice> n(reinterpret_cast<TCmdNotice*>(M.WParam));
      if (int(M.Msg) == KO_MSG_SENDER_CMD_SENT) {
        if (FShowCmd.load() && OnSentCmd)
          for (const auto& e : n->Entries)
            OnSentCmd(this, SessionKey(), e->Cmd.get(), e->GUIDFrom, e->GUIDTo, e->GUIDGroup, n->MediaIndex);
      } else if (OnLostCommand) {
        OnLostCommand(this, n->Entries, n->Code);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace kelvora
