/*
 * Decides which senders a receiver takes data from, and runs the sessions that receive it. The
 * filter is a two-level list: outer items carry a sender GUID or one nested list per data type,
 * and a null GUID stands for everybody. Activation gives the session a new key, builds a network
 * thread and a decoding pipeline, and starts the pipeline first. The threads hand data over
 * between LockPipeline and UnlockPipeline and report events as posted messages. The main-thread
 * handlers use the session key and counts of closed connections to tell leftovers of an ended
 * session from the running one. GDCriticalSection guards the pipeline and FSendersLock the filter.
 */
#include "streaming/fmxZkoReceiver.h"

namespace kelvora {

namespace {

TKoSenderCollection* ListOwner(TCollection* C) { return dynamic_cast<TKoSenderCollection*>(C); }
TKoSenderCollectionEx* ListOwnerEx(TCollection* C) { return dynamic_cast<TKoSenderCollectionEx*>(C); }

// Parses a sender GUID setting: the text is kept whatever happens; a bad
// text leaves the GUID as it was and raises the suite's error.
void ParseSetting(const std::string& Value, TGUID& Guid) {
  // Empty text is a valid setting, not a bad one: it resets the GUID to null, which the filter
  // reads as "matches every sender".
  if (Value.empty()) {
    Guid = TGUID{};
    return;
  }
  TGUID parsed;
  if (!TryStringToGUID(Value, parsed)) throw EKoMediaError("Invalid GUID value");
  Guid = parsed;
}

Word KindOf(TKoMediaType T) { return ConvertToDataType(T); }

}  // namespace

// ---- TKoSenderItem ----

TKoSenderItem::TKoSenderItem(TCollection* Collection) : TCollectionItem(Collection) {
  // The handler runs while the item is still blank: its GUID is null until SetGUIDFrom is called.
  // In a collection of another type ListOwner gives null and nothing is raised.
  if (TKoSenderCollection* c = ListOwner(Collection); c && c->OnAdd) c->OnAdd(this);
}

TKoSenderItem::~TKoSenderItem() {
  // The fields are still alive here, so the handler can read which GUID is going away.
  if (TKoSenderCollection* c = ListOwner(Collection()); c && c->OnRemove) c->OnRemove(this);
}

void TKoSenderItem::SetGUIDFrom(const std::string& Value) {
  // The text is stored before it is parsed. If ParseSetting throws, the item holds the new text
  // with the old GUID, and OnModify is not raised.
  FGUIDFrom = Value;
  ParseSetting(Value, FnGUIDFrom);
  if (TKoSenderCollection* c = ListOwner(Collection()); c && c->OnModify) c->OnModify(this);
}

void TKoSenderItem::Assign(TPersistent* Source) {
  if (auto* s = dynamic_cast<TKoSenderItem*>(Source)) {
    // Text and GUID are copied as a pair without parsing, so nothing can throw here. OnModify is
    // not raised for a copy.
    FGUIDFrom = s->FGUIDFrom;
    FnGUIDFrom = s->FnGUIDFrom;
    return;
  }
  TCollectionItem::Assign(Source);
}

// ---- TKoSenderCollection ----

TKoSenderCollection::TKoSenderCollection(TPersistent* AOwner)
    : TCollection(CollectionItemClass<TKoSenderItem>()), FOwner(AOwner) {}

// Returns the first entry that covers the GUID, not necessarily the one equal to it, because a
// null entry covers everything. In a list of A, null, B a search for B returns 1, not 2.
int TKoSenderCollection::FindGUID(const std::string& AGUID) const {
  const TGUID g = StringToGUIDA(AGUID);
  for (int i = 0; i < Count(); ++i) {
    const TGUID& own = Items(i)->nGUIDFrom();
    if (IsNull(own) || own == g) return i;
  }
  return -1;
}

bool TKoSenderCollection::AddGUID(const std::string& AGUID) {
  // A null entry already covers every GUID, so a list that holds one refuses any further addition.
  if (FindGUID(AGUID) != -1) return false;
  // Listeners see two steps: OnAdd with a null GUID from the constructor, then OnModify once the
  // GUID is set. The cast holds because the collection was created with TKoSenderItem as its item
  // class.
  static_cast<TKoSenderItem*>(Add())->SetGUIDFrom(AGUID);
  return true;
}

bool TKoSenderCollection::DeleteGUID(const std::string& AGUID) {
  const int i = FindGUID(AGUID);
  if (i < 0) return false;
  Delete(i);
  return true;
}

std::vector<std::string> TKoSenderCollection::GUIDTexts() const {
  std::vector<std::string> out;
  for (int i = 0; i < Count(); ++i) out.push_back(GUIDToStringA(Items(i)->nGUIDFrom()));
  return out;
}

void TKoSenderCollection::AssignTo(TPersistent* Dest) {
  if (auto* list = dynamic_cast<TStrings*>(Dest)) {
    list->Clear();
    // Writes the parsed GUID in its standard form, not the text the setting was given. After a
    // failed SetGUIDFrom the two can differ.
    for (int i = 0; i < Count(); ++i) list->Add(GUIDToStringA(Items(i)->nGUIDFrom()));
    return;
  }
  TCollection::AssignTo(Dest);
}

// ---- TKoSenderItemEx ----

TKoSenderItemEx::TKoSenderItemEx(TCollection* Collection) : TCollectionItem(Collection) {
  // The nested lists must exist and have their hooks before OnAdd runs below, so that a handler
  // can already use them.
  for (auto& list : FLists) {
    list = std::make_unique<TKoSenderCollection>(this);
    CopyHooks(list.get());
  }
  if (TKoSenderCollectionEx* c = ListOwnerEx(Collection); c && c->OnAdd) c->OnAdd(this);
}

TKoSenderItemEx::~TKoSenderItemEx() {
  // Raised before the nested lists are destroyed, so the handler can still look into them.
  if (TKoSenderCollectionEx* c = ListOwnerEx(Collection()); c && c->OnRemove) c->OnRemove(this);
}

// Gives a nested list the handlers that the outer collection has at this moment. Handlers set on
// the collection later do not reach lists that already exist until this runs again for them.
// Without an outer collection of the right type the list's hooks stay as they are.
void TKoSenderItemEx::CopyHooks(TKoSenderCollection* List) const {
  if (TKoSenderCollectionEx* c = ListOwnerEx(Collection())) {
    List->OnAdd = c->OnAdd;
    List->OnModify = c->OnModify;
    List->OnRemove = c->OnRemove;
  }
}

void TKoSenderItemEx::SetGUIDFrom(const std::string& Value) {
  // Same order as in TKoSenderItem: a bad text is kept, the GUID stays, and the exception skips
  // OnModify.
  FGUIDFrom = Value;
  ParseSetting(Value, FnGUIDFrom);
  if (TKoSenderCollectionEx* c = ListOwnerEx(Collection()); c && c->OnModify) c->OnModify(this);
}

// Expects a single data type, not a combination. Any value without its own case ends in the
// command list: 8 does so, and so would 3, although it has the video and audio bits.
TKoSenderCollection* TKoSenderItemEx::ListOf(Word ADataType) const {
  switch (ADataType) {
    case 1:
      return VideoSenders();
    case 2:
      return AudioSenders();
    case 4:
      return UserDataSenders();
    case 16:
      return FileSenders();
    default:
      return CmdSenders();
  }
}

// Must map the types exactly as ListOf does, because the filter pairs the list from there with the
// flag from here.
bool TKoSenderItemEx::AcceptAllOf(Word ADataType) const {
  switch (ADataType) {
    case 1:
      return VideoDefaultAcceptAll;
    case 2:
      return AudioDefaultAcceptAll;
    case 4:
      return UserDefaultAcceptAll;
    case 16:
      return FileDefaultAcceptAll;
    default:
      return CmdDefaultAcceptAll;
  }
}

void TKoSenderItemEx::SetSenders(Word ADataType, TKoSenderCollection* Value) {
  if (!Value) return;
  TKoSenderCollection* list = ListOf(ADataType);
  list->Assign(Value);
  // Sets the hooks again after the copy, so that the list reports to this item's collection
  // whatever Assign did with them.
  CopyHooks(list);
}

void TKoSenderItemEx::Assign(TPersistent* Source) {
  auto* s = dynamic_cast<TKoSenderItemEx*>(Source);
  if (!s) {
    TCollectionItem::Assign(Source);
    return;
  }
  FGUIDFrom = s->FGUIDFrom;
  FnGUIDFrom = s->FnGUIDFrom;
  SenderHost = s->SenderHost;
  SenderPort = s->SenderPort;
  VideoDefaultAcceptAll = s->VideoDefaultAcceptAll;
  AudioDefaultAcceptAll = s->AudioDefaultAcceptAll;
  UserDefaultAcceptAll = s->UserDefaultAcceptAll;
  FileDefaultAcceptAll = s->FileDefaultAcceptAll;
  CmdDefaultAcceptAll = s->CmdDefaultAcceptAll;
  // The type 8 reaches the command list through the default case of ListOf. Going through
  // SetSenders keeps the nested lists owned by this item and tied to its own collection's hooks
  // instead of the source's.
  for (Word t : {1, 2, 4, 16, 8}) SetSenders(t, s->ListOf(t));
}

// ---- TKoSenderCollectionEx ----

TKoSenderCollectionEx::TKoSenderCollectionEx(TPersistent* AOwner)
    : TCollection(CollectionItemClass<TKoSenderItemEx>()), FOwner(AOwner) {}

void TKoSenderCollectionEx::AssignTo(TPersistent* Dest) {
  if (auto* list = dynamic_cast<TStrings*>(Dest)) {
    list->Clear();
    // Only the GUIDs are exported; hosts, ports, flags and nested lists are left out.
    for (int i = 0; i < Count(); ++i) list->Add(GUIDToStringA(Items(i)->nGUIDFrom()));
    return;
  }
  TCollection::AssignTo(Dest);
}

// ---- the filter ----

bool KoIsSenderAccepted(const TKoSenderCollectionEx& Senders, Word ADataType, const TGUID& AGUIDFrom) {
  // Without any item there is no filter and everybody is accepted. Otherwise one accepting item is
  // enough: an item can let a sender in but cannot shut out one that another item accepts.
  if (Senders.Count() == 0) return true;
  for (int i = 0; i < Senders.Count(); ++i) {
    const TKoSenderItemEx* item = Senders.Items(i);
    // An item with its own GUID decides by that alone, for all data types. Its nested lists and
    // accept-all flags are not looked at.
    if (!IsNull(item->nGUIDFrom())) {
      if (item->nGUIDFrom() == AGUIDFrom) return true;
      continue;
    }
    const TKoSenderCollection* list = item->ListOf(ADataType);
    // The accept-all flag counts only while the list is empty. With VideoDefaultAcceptAll set and
    // a video list holding just A, video from B finds no match in the list and this item does not
    // accept it.
    if (list->Count() == 0) {
      if (item->AcceptAllOf(ADataType)) return true;
      continue;
    }
    for (int j = 0; j < list->Count(); ++j) {
      const TGUID& g = list->Items(j)->nGUIDFrom();
      if (IsNull(g) || g == AGUIDFrom) return true;
    }
  }
  return false;
}

// Adds the GUID to the list for the media type in each outer item that applies, meaning a null
// GUID or the same one. With items null and B, adding A fills only the first. No outer item is
// ever created, so an empty collection gives false.
bool KoAddSender(TKoSenderCollectionEx& Senders, TKoMediaType AMediaType, const std::string& AGUIDFrom) {
  const TGUID g = StringToGUIDA(AGUIDFrom);
  bool applied = false;
  for (int i = 0; i < Senders.Count(); ++i) {
    TKoSenderItemEx* item = Senders.Items(i);
    if (!IsNull(item->nGUIDFrom()) && !(item->nGUIDFrom() == g)) continue;
    applied = true;
    TKoSenderCollection* list = item->ListOf(KindOf(AMediaType));
    // The GUID, or a null entry covering it, is already there. This ends the whole call with true,
    // so later items are not visited.
    if (list->FindGUID(AGUIDFrom) != -1) return true;
    static_cast<TKoSenderItem*>(list->Add())->SetGUIDFrom(AGUIDFrom);
  }
  return applied;
}

bool KoRemoveSender(TKoSenderCollectionEx& Senders, TKoMediaType AMediaType, const std::string& AGUIDFrom) {
  const TGUID g = StringToGUIDA(AGUIDFrom);
  bool deleted = false;
  for (int i = 0; i < Senders.Count(); ++i) {
    TKoSenderItemEx* item = Senders.Items(i);
    if (!IsNull(item->nGUIDFrom()) && !(item->nGUIDFrom() == g)) continue;
    TKoSenderCollection* list = item->ListOf(KindOf(AMediaType));
    for (int j = 0; j < list->Count(); ++j) {
      // Compares exactly instead of using FindGUID, which would also hit a null entry. Removing A
      // therefore leaves an "everybody" entry in place, and A may still be accepted through it.
      if (list->Items(j)->nGUIDFrom() == g) {
        list->Delete(j);
        deleted = true;
        // Deleting shifts the entries behind j, so the loop must not go on with the old index. At
        // most one entry is removed per list.
        break;
      }
    }
  }
  return deleted;
}

}  // namespace kelvora

// ---- TKoCamReceiver ----

namespace kelvora {

namespace {

std::string GuidText(const TGUID& G) { return GUIDToStringA(G); }

// Frees the text of a stop-video message that is dropped before its handler can take it over.
void DeleteStopText(intptr_t WParam, intptr_t) { delete reinterpret_cast<std::string*>(WParam); }

}  // namespace

TKoCamReceiver::TKoCamReceiver(TComponent* AOwner) : TCustomKoReceiver(AOwner) {
  FPlaySound = KoxCreatePlaySound();
  // The silent player stands in when no real one can be created, so the rest of the class can use
  // FPlaySound without a null check.
  if (!FPlaySound) FPlaySound = std::make_shared<TKoSilentPlaySound>();
  FPlaySound->SetMute(FMute);
  FPlaySound->SetSourceLimits(FPendingLimits);
  // In the designer no handlers are registered, and DoSetActive does nothing there either, so no
  // session runs.
  if (!ComponentState().Contains(csDesigning)) {
    auto on = [this](uint32_t Id, std::function<void(TMessage&)> Fn) {
      KoMessages->RegisterMessageHandler2(this, static_cast<int>(Id), std::move(Fn));
    };
    on(KO_MSG_DEBUG, [this](TMessage& M) { KoDebug(M); });
    on(KO_MSG_CONNECTED, [this](TMessage& M) { KoConnected(M); });
    on(KO_MSG_DISCONNECTED, [this](TMessage& M) { SocketMessage(M, OnDisconnect); });
    on(KO_MSG_CONNECT_ERROR, [this](TMessage& M) { SocketMessage(M, OnConnectError); });
    on(KO_MSG_CONNECTING, [this](TMessage& M) { SocketMessage(M, OnConnecting); });
    on(KO_MSG_OPEN_CHANNEL, [this](TMessage& M) { SocketMessage(M, OnOpenChannel); });
    on(KO_MSG_CLOSE_CHANNEL, [this](TMessage& M) { KoCloseChannelConnection(M); });
    on(KO_MSG_RECEIVE_CMD, [this](TMessage& M) { KoMessageCommand(M); });
    on(KO_MSG_RECEIVE_USERDATA, [this](TMessage& M) { KoMessageUserData(M); });
    on(KO_MSG_RECEIVE_FILE, [this](TMessage& M) { KoMessageFileData(M); });
    on(KO_MSG_RECEIVER_OPEN_FAILED, [this](TMessage& M) {
      // Only the session that failed may be stopped. If session 3 posts its failure and a restart
      // raises the key to 4 first, the keys differ and session 4 goes on.
      if (!Destroying() && static_cast<TKoSessionKey>(M.WParam) == FSessionKey.load()) SetActive(false);
    });
    on(KO_MSG_RECEIVER_STOP_VIDEO, [this](TMessage& M) {
      // Ownership is taken before anything is checked, so the text is freed even while the
      // receiver is being destroyed. Clearing WParam keeps the pointer from being used twice.
      std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(M.WParam));
      M.WParam = 0;
      if (!Destroying()) StopVideo(*text);
    });
  }
  TKoxMutexLock lock(FSendersLock);
  InstallSenderHooks();
}

void TKoCamReceiver::InstallSenderHooks() {
  FSenders.OnAdd = [this](TCollectionItem* I) { HookAppendItem(I); };
  FSenders.OnModify = [this](TCollectionItem* I) { HookModifyItem(I); };
  FSenders.OnRemove = [this](TCollectionItem* I) { HookRemoveItem(I); };
}

void TKoCamReceiver::SetSenders(TKoSenderCollectionEx* Value) {
  // Null and the receiver's own list are ignored, so the list is never assigned to itself.
  if (!Value || Value == &FSenders) return;
  TKoxMutexLock lock(FSendersLock);
  FSenders.Assign(Value);
  // Installed again after the copy, so that the list reports to this receiver whatever Assign did
  // with the hooks.
  InstallSenderHooks();
}

void TKoCamReceiver::SetMute(bool Value) {
  FMute = Value;
  FPlaySound->SetMute(Value);
}

Word TKoCamReceiver::Volume() { return FPlaySound->GetOutputVolume(); }

void TKoCamReceiver::SetVolume(Word Value) { FPlaySound->SetOutputVolume(Value); }

// Sets the value on the external output, if there is one, and on the built-in player.
// CreateReceiverThread calls this again with the stored value for each new session.
void TKoCamReceiver::SetAudioLatency(Word Value) {
  FAudioLatency = Value;
  if (IKoAudioOutput* out = FAudioOutput.load()) out->SetAudioLatency(Value);
  FPlaySound->SetAudioLatency(Value);
}

void TKoCamReceiver::SetBufferDuration(Word Value) {
  FBufferDuration = Value;
  FPlaySound->SetBufferDuration(Value);
}

void TKoCamReceiver::SetAudioOutput(IKoAudioOutput* Value) {
  if (Value == FAudioOutput.load()) return;
  // The pipeline plays through the output it reads per chunk; a change is
  // seen at the next chunk.
  TCustomKoReceiver::SetAudioOutput(Value);
}

void TKoCamReceiver::SetMotionDetectorProperties(TKoMultiMotionDetectorProperties* Value) {
  if (Value && Value != &FMotionDetectorProperties) FMotionDetectorProperties.Assign(Value);
}

bool TKoCamReceiver::DoDecodeAudio(TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex,
                                   Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                                   TKoBitsPerSample& ABitsPerSample, Integer& AChannels, bool& DoDefault) {
  return OnDecodeAudio.Raise(static_cast<TObject*>(this), AStream, ADataSize, AAudioIndex, AStartTime,
                             ADuration, ASamplesPerSec, ABitsPerSample, AChannels, DoDefault);
}

void TKoCamReceiver::DoDecodeVideo(TMemoryStream* AStream, Byte& AFormat) {
  OnDecodeVideo.Raise(static_cast<TObject*>(this), AStream, AFormat);
}

void TKoCamReceiver::DoGetRegions(TKoxBitmap* AImg, Word AVideoIndex, const TGUID& AGUIDFrom,
                                  TKoMotionDetector* ADetector) {
  OnGetRegions.Raise(static_cast<TObject*>(this), AImg, AVideoIndex, AGUIDFrom, ADetector);
}

TKoCamReceiver::~TKoCamReceiver() {
  // The order matters. The flag comes first, so handlers that still run raise no events. The
  // session is stopped next, because its threads can post messages until they have ended. Only
  // then is the queue emptied, after which nothing new can arrive from them.
  FDestroying.store(true);
  SetActive(false);
  // Drops what is still queued for this receiver, freeing the payloads.
  KoMessages->UnRegister2(this);
}

void TKoCamReceiver::SetActive(bool Value) {
  if (FActive.load() == Value) return;
  // Set before DoSetActive because other methods read it. When stopping, GetSessionKey gives 0
  // from here on and SetSessionState ignores what the threads still report.
  FActive.store(Value);
  // While properties are being loaded the wish is only recorded; the session would otherwise start
  // with half of its settings. Loaded starts it.
  if (ComponentState().Contains(csLoading)) return;
  DoSetActive(Value);
}

void TKoCamReceiver::Loaded() {
  TCustomKoReceiver::Loaded();
  // Calls DoSetActive directly, since SetActive(true) would see FActive already set and return.
  if (FActive.load()) DoSetActive(true);
}

void TKoCamReceiver::Restart() {
  // An inactive receiver needs no restart: the next CreateReceiverThread reads the current
  // settings anyway.
  if (!FActive.load()) return;
  SetActive(false);
  SetActive(true);
}

void TKoCamReceiver::CreateReceiverThread() {
  // The connection and proxy settings are copied for the session. GetProxy answers from these
  // copies, so changes made while a session runs take effect with the next one.
  FSessionConnectionProperties.Assign(&FConnectionProperties);
  FSessionProxyOn = FProxyProperty.ProxyMode() != koxNoProxy;
  FSessionProxyHost = FProxyProperty.Host();
  FSessionProxyPort = static_cast<Word>(FProxyProperty.Port());
  auto* thread = new TKoReceiverThread(this);
  thread->wPort = FPort;
  thread->FProtocol = FProtocol;
  thread->TCPConnectionType = FTCPConnectionType;
  thread->GUIDMy = FGUIDMy;
  thread->ReadEvent = FDataRead.Get();
  thread->DebugReadEvent = static_cast<bool>(F_DebugDataRead);
  thread->BufferSize = FBufferSize;
  thread->MaxConnections = FMaxConnections;
  thread->MaxConnectionsPerAddress = FMaxConnectionsPerAddress;
  thread->MaxUnfinishedBytes = FMaxUnfinishedBytes;
  // The thread is published but not yet running; DoSetActive starts it once the pipeline runs.
  FReceiverThread.store(thread);
  // The pipeline is created and configured under the lock that LockPipeline takes, so the intake
  // sees either none or one with all its settings applied.
  GDCriticalSection.SafeEnter();
  GetDataThread = new TKoMultiGetData(this);
  GetDataThread->Decode()->SetOnFPS([this](TObject*) {
    // The callback and GetFPS share _FPS, hence the lock. The callback passes 1 and GetFPS passes
    // 0.
    TKoxMutexLock lock(FFPSLock);
    KoRecalcFPS(1, _FPS);
  });
  ApplyPipelineSettings();
  GDCriticalSection.Release();
  SetAudioLatency(FAudioLatency);
  // In pull mode this starts the connections.
  thread->SetReceiveMediaTypes(FReceiveMediaTypes);
}

void TKoCamReceiver::DoSetActive(bool Value) {
  if (ComponentState().Contains(csDesigning)) return;
  if (Value) {
    if (FState.load() != komsConnect) FState.store(komsConnecting);
    // A thread that still exists is kept, and the call ends without a second session, a new key or
    // a reset of the counters.
    if (FReceiverThread.load()) return;
    // Each session gets its own key, which lets the handlers recognise messages of an earlier one.
    // The report counters start afresh with it.
    FSessionKey.fetch_add(1);
    FConnectedReports.clear();
    FClosedReports = 0;
    CreateReceiverThread();
    GDCriticalSection.SafeEnter();
    // The pipeline runs before the network thread starts, so data finds a consumer from the
    // beginning.
    if (GetDataThread) GetDataThread->Run();
    GDCriticalSection.Release();
    StartThread(FReceiverThread.load());
    return;
  }
  if (FState.load() != komsDisconnect) FState.store(komsDisconnecting);
  TKoReceiverThread* thread = FReceiverThread.load();
  if (!thread) return;
  // The pipeline is freed first, under its lock. A connection that is between LockPipeline and
  // UnlockPipeline finishes its handover before the pipeline disappears.
  GDCriticalSection.SafeEnter();
  KoxFreeThread(GetDataThread);
  GDCriticalSection.Release();
  thread->WaitFinish(thread, 1000, true);
  // The thread must have ended before its connections are counted and it is deleted. WaitFor is
  // called only for a thread that was started.
  if (thread->Started()) thread->WaitFor();
  // Counted before DestroyThread, while the thread still has its connections. With 5 connections
  // and 2 closing reports handled, 3 are still to come, and KoCloseChannelConnection will treat
  // the next 3 as stale. The lower bound of 0 keeps surplus reports from lowering the count.
  Integer connections = 0;
  for (Word type : {1, 2, 4, 8, 16}) connections += static_cast<Integer>(thread->Connections(type).size());
  thread->DestroyThread();
  // Every connection posts one closing report; those not handled yet
  // belong to this session.
  FStaleCloses += std::max<Integer>(0, connections - FClosedReports);
  FClosedReports = 0;
  // Cleared before the delete, so that a later load yields null and not a deleted thread.
  FReceiverThread.store(nullptr);
  delete thread;
  // When senders connect to the receiver, the state ends here. In the other mode it stays at
  // disconnecting until the last stale closing report has been handled.
  if (FTCPConnectionType == kotcpSenderToReceiver && !Destroying()) FState.store(komsDisconnect);
}

// The caller must hold GDCriticalSection. Without a pipeline nothing happens: the fields keep the
// values, and CreateReceiverThread applies them to the next pipeline. Reapplying all of them for
// one change does no harm, as each is a plain overwrite.
void TKoCamReceiver::ApplyPipelineSettings() {
  if (!GetDataThread) return;
  TKoMultiDecode* decode = GetDataThread->Decode();
  decode->Color.store(FColor);
  decode->IgnoreCorruptedFrames.store(FIgnoreCorruptedFrames);
  decode->paint()->VideoLatency.store(FVideoLatency);
  decode->paint()->SmoothImage.store(FSmoothImage);
  decode->paint()->SetOnGetImage(FOnGetImage);
  GetDataThread->SetPendingLimits(FPendingLimits);
}

void TKoCamReceiver::SetPendingLimits(const TKoPendingLimits& Value) {
  FPendingLimits = Value;
  // The player exists for the receiver's whole life and takes the limits at once; the pipeline
  // gets them only if a session has one.
  FPlaySound->SetSourceLimits(Value);
  GDCriticalSection.SafeEnter();
  if (GetDataThread) GetDataThread->SetPendingLimits(Value);
  GDCriticalSection.Release();
}

// Like the queries below it, takes the lock so that the pipeline cannot be freed during the call,
// and reports zero while there is none.
Integer TKoCamReceiver::HeldSources() {
  TKoxSafeLock lock(GDCriticalSection);
  return GetDataThread ? GetDataThread->SourceCount() : 0;
}

Integer TKoCamReceiver::PendingSources() {
  TKoxSafeLock lock(GDCriticalSection);
  return GetDataThread ? GetDataThread->PendingSourceCount() : 0;
}

int64_t TKoCamReceiver::PendingBytes() {
  TKoxSafeLock lock(GDCriticalSection);
  return GetDataThread ? GetDataThread->PendingBytes() : 0;
}

TKoSkippedFrames TKoCamReceiver::SkippedFrames() {
  TKoxSafeLock lock(GDCriticalSection);
  return GetDataThread ? GetDataThread->Decode()->SkippedFrames() : TKoSkippedFrames{};
}

Integer TKoCamReceiver::PlaybackSources() { return FPlaySound->SourceCount(); }

void TKoCamReceiver::SetGetImage(TKoGetImageEvent Value) {
  FOnGetImage = std::move(Value);
  GDCriticalSection.SafeEnter();
  ApplyPipelineSettings();
  GDCriticalSection.Release();
}

void TKoCamReceiver::SetVideoLatency(Word Value) {
  FVideoLatency = Value;
  GDCriticalSection.SafeEnter();
  ApplyPipelineSettings();
  GDCriticalSection.Release();
}

void TKoCamReceiver::SetSmoothImage(bool Value) {
  FSmoothImage = Value;
  GDCriticalSection.SafeEnter();
  ApplyPipelineSettings();
  GDCriticalSection.Release();
}

void TKoCamReceiver::SetIgnoreCorruptedFrames(bool Value) {
  FIgnoreCorruptedFrames = Value;
  GDCriticalSection.SafeEnter();
  ApplyPipelineSettings();
  GDCriticalSection.Release();
}

void TKoCamReceiver::SetColor(TAlphaColor Value) {
  FColor = Value;
  GDCriticalSection.SafeEnter();
  ApplyPipelineSettings();
  GDCriticalSection.Release();
}

Double TKoCamReceiver::GetFPS() {
  TKoxMutexLock lock(FFPSLock);
  return KoRecalcFPS(0, _FPS);
}

void TKoCamReceiver::SetPort(Word Value) {
  const bool differs = Value != FPort;
  FPort = Value;
  // The thread takes the port when it is created, so a running session has to be rebuilt. Setting
  // the same value again does not interrupt it.
  if (differs) Restart();
}

void TKoCamReceiver::SetProtocol(TKoProtocol Value) {
  const bool differs = Value != FProtocol;
  FProtocol = Value;
  // Overwrites the stored size, so going back to another protocol later does not bring the larger
  // value back.
  if (Value == kopUDP && FBufferSize > KO_MAX_DATAGRAM) FBufferSize = KO_MAX_DATAGRAM;
  if (differs) Restart();
}

void TKoCamReceiver::SetTCPConnectionType(TKoTCPConnectionType Value) {
  if (Value == FTCPConnectionType) return;
  // The session thread is built for one mode: stop it in the old one.
  const bool active = FActive.load();
  // Restart would not do here: it would stop the session after the field had changed, and
  // DoSetActive reads FTCPConnectionType while stopping to decide whether the state ends at once.
  if (active) SetActive(false);
  FTCPConnectionType = Value;
  if (active) SetActive(true);
}

void TKoCamReceiver::SetBufferSize(Cardinal Value) {
  FBufferSize = (FProtocol == kopUDP && Value > KO_MAX_DATAGRAM) ? KO_MAX_DATAGRAM : Value;
  // Handed to the running thread directly, without a restart.
  if (TKoReceiverThread* t = FReceiverThread.load()) t->BufferSize = FBufferSize;
}

void TKoCamReceiver::SetTryConnect(Integer Value) {
  FTryConnect.store(Value);
  // Connections that already exist get the new count too, not just those made from now on.
  if (TKoReceiverThread* t = FReceiverThread.load())
    t->ForEachConnection([Value](TRecvConnect* c) { c->RetryCount.store(Value); });
}

void TKoCamReceiver::SetGUIDMy(const std::string& Value) {
  const TGUID parsed = StringToGUIDA(Value);  // raises for a bad text, changing nothing
  // Compares the parsed GUIDs, not the texts. Another spelling of the same GUID replaces the text
  // but does not restart the session.
  const bool differs = !(parsed == FGUIDMy);
  FGUIDMyText = Value;
  FGUIDMy = parsed;
  if (differs) Restart();
}

void TKoCamReceiver::SetReceiveMediaTypes(TKoMediaTypes Value) {
  if (Value == FReceiveMediaTypes) return;
  FReceiveMediaTypes = Value;
  if (TKoReceiverThread* t = FReceiverThread.load()) t->SetReceiveMediaTypes(Value);
}

void TKoCamReceiver::SetUseDumpMemory(bool Value) {
  TKoxMutexLock lock(FDumpLock);
  FUseDump.store(Value);
  // Switching on twice keeps what has been collected; switching off discards it.
  if (Value && !DumpMemory) DumpMemory = std::make_unique<TMemoryStream>();
  if (!Value) DumpMemory.reset();
}

void TKoCamReceiver::SaveDump(const std::string& FileName) {
  TKoxMutexLock lock(FDumpLock);
  if (DumpMemory) DumpMemory->SaveToFile(FileName);
}

void TKoCamReceiver::ClearDump() {
  TKoxMutexLock lock(FDumpLock);
  if (DumpMemory) DumpMemory->Clear();
}

void TKoCamReceiver::AppendDump(TMemoryStream* AData) {
  TKoxMutexLock lock(FDumpLock);
  if (!DumpMemory || !AData) return;
  // Moves to the end first, so that the block is appended wherever the position was left. The
  // source is read through its memory, so its own position does not change.
  DumpMemory->SetPosition(DumpMemory->Size());
  DumpMemory->WriteBuffer(AData->Memory(), AData->Size());
}

bool TKoCamReceiver::AddSender(TKoMediaType AMediaType, const std::string& AGUIDFrom) {
  // The list's hooks are raised inside this call, so HookAppendItem and HookModifyItem run with
  // FSendersLock held.
  TKoxMutexLock lock(FSendersLock);
  return KoAddSender(FSenders, AMediaType, AGUIDFrom);
}

bool TKoCamReceiver::RemoveSender(TKoMediaType AMediaType, const std::string& AGUIDFrom) {
  TKoxMutexLock lock(FSendersLock);
  return KoRemoveSender(FSenders, AMediaType, AGUIDFrom);
}

bool TKoCamReceiver::IsSenderAccepted(Word ADataType, const TGUID& AGUIDFrom) {
  TKoxMutexLock lock(FSendersLock);
  return KoIsSenderAccepted(FSenders, ADataType, AGUIDFrom);
}

std::vector<TKoPullTarget> TKoCamReceiver::PullTargets() {
  // Returns copies, so the caller can take its time connecting without holding the lock. There is
  // one entry per outer item, in list order.
  TKoxMutexLock lock(FSendersLock);
  std::vector<TKoPullTarget> out;
  for (int i = 0; i < FSenders.Count(); ++i)
    out.push_back({FSenders.Items(i)->SenderHost, FSenders.Items(i)->SenderPort});
  return out;
}

void TKoCamReceiver::SetDataRead(TKoDataReadEvent Value) {
  // The base class gets a copy first; only after that may Value be moved into the thread.
  TCustomKoReceiver::SetDataRead(Value);
  if (TKoReceiverThread* t = FReceiverThread.load()) t->ReadEvent = std::move(Value);
}

void TKoCamReceiver::SetDebugDataRead(TKoDataReadDebugEventFn Value) {
  // Read before the move, because a moved-from function no longer tells whether it was set. The
  // thread gets only this flag; the event itself is raised from KoDebug.
  const bool set = static_cast<bool>(Value);
  TCustomKoReceiver::SetDebugDataRead(std::move(Value));
  if (TKoReceiverThread* t = FReceiverThread.load()) t->DebugReadEvent = set;
}

Integer TKoCamReceiver::GetMaxChannelCount() const {
  // If senders connect to the receiver, the session counts as one channel. Otherwise each
  // requested data type is one: video and audio, bits 1 and 2, give 2.
  if (FTCPConnectionType == kotcpSenderToReceiver) return 1;
  Integer n = 0;
  for (Word t : {1, 2, 4, 8, 16})
    if (FReceiveMediaTypes.Bits() & t) ++n;
  return n;
}

Integer TKoCamReceiver::GetOpenChannelCount() const {
  if (!FActive.load()) return 0;
  if (FTCPConnectionType == kotcpSenderToReceiver) return 1;
  TKoReceiverThread* thread = FReceiverThread.load();
  if (!thread) return 0;
  Integer n = 0;
  for (Word t : {1, 2, 4, 8, 16}) {
    if (!(FReceiveMediaTypes.Bits() & t)) continue;
    const auto list = thread->Connections(t);
    // A type without any connection is not open, although a check over an empty list alone would
    // say so.
    bool all = !list.empty();
    for (TRecvConnect* c : list) all = all && c->Status.load() == 2;
    // Open once every connection of the type has been reported connected.
    auto it = FConnectedReports.find(t);
    const Integer reported = it == FConnectedReports.end() ? 0 : it->second;
    // Status can run ahead of the messages. With two video connections at status 2 but only one
    // report handled, 1 >= 2 fails and video is not open yet. KoConnected therefore announces the
    // session only after handling the last report.
    if (all && reported >= static_cast<Integer>(list.size())) ++n;
  }
  return n;
}

// ---- what the threads call ----

void TKoCamReceiver::DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam,
                                   TKoPayloadDeleter Deleter) {
  KoMessages->PostMessage2(this, static_cast<int>(uMsg), WParam, LParam, Deleter);
}

void TKoCamReceiver::StopVideo(const std::string& AGUIDFrom) {
  if (!TThread::IsMainThread()) {
    // Views are touched on the main thread only. From other threads the call posts a copy of the
    // text to itself; the handler, or DeleteStopText if the message is dropped, frees it.
    DoPostMessage(KO_MSG_RECEIVER_STOP_VIDEO, reinterpret_cast<intptr_t>(new std::string(AGUIDFrom)), 0,
                  DeleteStopText);
    return;
  }
  FRegistrationLock.SafeEnter();
  KoxForEachRegistered(FCamViews, [&](IKoCamViewer* v) {
    auto* view = dynamic_cast<IKoReceiverView*>(v);
    if (!view) return;
    const std::string bound = view->GUIDFrom();
    // An empty GUID on either side matches: an empty argument clears every view, and a view bound
    // to no sender is cleared for any. Otherwise the texts must be identical.
    if (AGUIDFrom.empty() || bound.empty() || bound == AGUIDFrom) view->ClearLastFrame(true);
  });
  FRegistrationLock.Release();
}

// The lock is held from LockPipeline to UnlockPipeline, across calls.
IKoReceiverIntake* TKoCamReceiver::LockPipeline() KOX_NO_THREAD_SAFETY_ANALYSIS {
  // The lock is taken even when null is returned, so UnlockPipeline must follow in either case.
  // CopyFrom, IsFileBufferTooLarge and DeleteKey do not lock by themselves and belong between the
  // two calls.
  GDCriticalSection.SafeEnter();
  return GetDataThread ? this : nullptr;
}

void TKoCamReceiver::UnlockPipeline() KOX_NO_THREAD_SAFETY_ANALYSIS { GDCriticalSection.Release(); }

void TKoCamReceiver::CopyFrom(Integer AKey, const TKoHeaderPack& AHeaderPack, TMemoryStream* SourceData,
                              Integer SourceSize, const TKoInfo& AInfo) {
  if (GetDataThread) GetDataThread->CopyFrom(AKey, AHeaderPack, SourceData, SourceSize, AInfo);
}

bool TKoCamReceiver::IsFileBufferTooLarge(Integer AKey, const TKoHeaderPack& AHeaderPack,
                                          const TKoInfo& AInfo) {
  return GetDataThread && GetDataThread->IsFileBufferTooLarge(AKey, AHeaderPack, AInfo);
}

void TKoCamReceiver::DeleteKey(Integer AKey) {
  if (GetDataThread) GetDataThread->DeleteKey(AKey);
}

void TKoCamReceiver::SetSessionState(TKoxState AState) {
  // Once the receiver is inactive, a late report from a thread must not overwrite the
  // disconnecting state.
  if (FActive.load() && FState.load() != AState) FState.store(AState);
}

// Only posts a message, because stopping the session waits for its thread to end, and a thread
// cannot wait for itself.
void TKoCamReceiver::SessionOpenFailed() {
  // The session's own key: a restart before the message is handled is kept.
  DoPostMessage(KO_MSG_RECEIVER_OPEN_FAILED, static_cast<intptr_t>(FSessionKey.load()), 0, nullptr);
}

bool TKoCamReceiver::GetProxy(std::string& AHost, Word& APort) {
  // Without a proxy the output arguments are left untouched.
  if (!FSessionProxyOn) return false;
  AHost = FSessionProxyHost;
  APort = FSessionProxyPort;
  return true;
}

Cardinal TKoCamReceiver::GetSessionKey() {
  // 0 means "no connected session". The handlers for user data and files drop everything while
  // they get 0.
  return FActive.load() && FState.load() == komsConnect ? FSessionKey.load() : 0;
}

void TKoCamReceiver::DoReceiveUserData(Cardinal ASessionKey, TMemoryStream* AData, Integer ASocket,
                                       const TKoHeaderPack& AHeaderPack, Word AMediaIndex) {
  // Raised directly on the calling thread, unlike KoMessageUserData, which does it from a posted
  // message.
  OnReceiveUserData.Raise(static_cast<TObject*>(this), static_cast<TKoSessionKey>(ASessionKey),
                          static_cast<TStream*>(AData), static_cast<TKoSocket>(ASocket),
                          KoPackGUIDFrom(AHeaderPack), KoPackGUIDTo(AHeaderPack),
                          KoPackGUIDGroup(AHeaderPack), AMediaIndex);
}

void TKoCamReceiver::DoReceiveFileData(Cardinal ASessionKey, const std::string& AFileName, Int64 AFileOffs,
                                       Int64 ATotalFileSize, TMemoryStream* AChunk, Integer ASocket,
                                       const TKoHeaderPack& AHeaderPack, Word AMediaIndex) {
  OnReceiveFileData.Raise(static_cast<TObject*>(this), static_cast<TKoSessionKey>(ASessionKey), AFileName,
                          AFileOffs, ATotalFileSize, static_cast<TStream*>(AChunk),
                          static_cast<TKoSocket>(ASocket), KoPackGUIDFrom(AHeaderPack), AMediaIndex);
}

// ---- message handlers (main thread) ----

void TKoCamReceiver::SocketMessage(TMessage& M, const TKoSocketEvent& Event) {
  if (Destroying() || !Event) return;
  Event(this, GetSessionKey(), ConvertToMediaTypes(static_cast<Integer>(M.WParam)),
        static_cast<TKoSessionKey>(M.LParam));
}

void TKoCamReceiver::KoConnected(TMessage& M) {
  // A pull session is one connection per sender and data type: it is
  // reported connected once, when its last channel is, with its own key.
  const bool pull = FTCPConnectionType == kotcpReceiverToSender;
  if (!pull) SocketMessage(M, OnConnected);
  // Must be counted before GetOpenChannelCount is asked, since that compares these reports with
  // the number of connections.
  ++FConnectedReports[static_cast<Word>(M.WParam)];
  bool raise = false;
  FCriticalSection.SafeEnter();
  // With video and audio from one sender each, the first report gives 1 of 2 channels and the
  // second gives 2 of 2, which connects the session. The state check makes sure this happens once
  // per session.
  if (GetOpenChannelCount() == GetMaxChannelCount() && FState.load() != komsConnect) {
    FState.store(komsConnect);
    raise = true;
  }
  FCriticalSection.Release();
  // The events are raised after the critical section is released, so handlers do not run under it.
  // As the state is already stored, GetSessionKey returns the real key.
  if (!raise || Destroying()) return;
  if (pull && OnConnected) {
    TKoMediaTypes types;
    for (const auto& [type, count] : FConnectedReports)
      if (count > 0) types = types + ConvertToMediaTypes(type);
    OnConnected(this, GetSessionKey(), types, static_cast<TKoSessionKey>(M.LParam));
  }
  if (!Destroying() && OnSessionConnected) OnSessionConnected(this, GetSessionKey());
}

void TKoCamReceiver::KoCloseChannelConnection(TMessage& M) {
  const TKoMediaTypes one = ConvertToMediaTypes(static_cast<Integer>(M.WParam));
  if (FStaleCloses > 0) {
    // A connection of an ended session: it neither stops nor counts for a
    // session that runs now; the last one ends a deactivated receiver's state.
    --FStaleCloses;
    if (!Destroying() && OnCloseChannel && !one.Empty()) OnCloseChannel(this, GetSessionKey(), one, 0);
    // The last leftover report completes the shutdown, provided no new session has been started
    // meanwhile. FSessionKey is passed directly because GetSessionKey returns 0 in this state.
    if (FStaleCloses == 0 && !FReceiverThread.load() && FState.load() != komsDisconnect) {
      FState.store(komsDisconnect);
      if (!Destroying() && OnSessionDisconnected) OnSessionDisconnected(this, FSessionKey.load());
    }
    return;
  }
  if (TKoReceiverThread* t = FReceiverThread.load(); t && !t->Terminated()) {
    // Every other connection of the session sees its owner stop and ends.
    t->Terminate();
    // Wakes the thread if it is waiting on its event, so that it notices the termination without
    // delay.
    if (t->Event) t->Event->SetEvent();
    if (t->Started()) t->WaitFinish(t, 1000, true);
  }
  if (!Destroying() && OnCloseChannel && !one.Empty()) OnCloseChannel(this, GetSessionKey(), one, 0);
  // No channel is open once every connection of the session has closed.
  ++FClosedReports;
  Integer connections = 0;
  if (TKoReceiverThread* t = FReceiverThread.load())
    for (Word type : {1, 2, 4, 8, 16}) connections += static_cast<Integer>(t->Connections(type).size());
  bool raise = false;
  FCriticalSection.SafeEnter();
  // With 4 connections the first three reports leave the state alone and the fourth ends the
  // session. A later DoSetActive(false) then finds 4 - 4 = 0 stale reports. Without a thread the
  // count is 0 and one report is enough.
  if (FClosedReports >= connections && FState.load() != komsDisconnect) {
    FState.store(komsDisconnect);
    raise = true;
  }
  FCriticalSection.Release();
  if (raise && !Destroying() && OnSessionDisconnected) OnSessionDisconnected(this, FSessionKey.load());
}

void TKoCamReceiver::KoMessageCommand(TMessage& M) {
  // Both payloads are owned from here on, so every early return below frees them.
  std::unique_ptr<TKoCmd> cmd(reinterpret_cast<TKoCmd*>(M.WParam));
  std::unique_ptr<TKoCMDRecord> record(reinterpret_cast<TKoCMDRecord*>(M.LParam));
  M.WParam = M.LParam = 0;
  if (!cmd || !record || Destroying()) return;
  // Only when the receiver makes the connections must the command carry the key of the connected
  // session; commands left over from an earlier one are dropped.
  if (FTCPConnectionType == kotcpReceiverToSender &&
      (GetSessionKey() == 0 || GetSessionKey() != cmd->SessionKey()))
    return;
  const std::string& name = cmd->Cmd();
  // rfind with position 0 tests for a prefix: only names that begin with "Ko_" or "KoS_" count as
  // system commands.
  const bool system = name.rfind("Ko_", 0) == 0 || name.rfind("KoS_", 0) == 0;
  try {
    // System commands are handled here first. Unless FilterSystemCmd is set, they then also go to
    // OnReceiveCmdData like any other command.
    if (system) HandleServerCommand(cmd.get(), record->HeaderPack);
    if (!(FilterSystemCmd && system) && OnReceiveCmdData)
      OnReceiveCmdData(this, GetSessionKey(), cmd.get(), record->ASocket, KoPackGUIDFrom(record->HeaderPack),
                       KoPackGUIDTo(record->HeaderPack), KoPackGUIDGroup(record->HeaderPack),
                       record->MediaIndex);
  } catch (...) {
    // A handler that fails loses this command only; the payload is freed.
  }
}

void TKoCamReceiver::KoMessageUserData(TMessage& M) {
  std::unique_ptr<TKoUserRecord> record(reinterpret_cast<TKoUserRecord*>(M.WParam));
  M.WParam = 0;
  if (!record || !record->Data || Destroying()) return;
  // Rewound so that the handler reads the data from its start.
  record->Data->SetPosition(0);
  const TKoSessionKey key = GetSessionKey();
  // Data queued by an earlier session carries another key and is dropped. The record and its
  // stream are freed on return, so a handler must copy what it wants to keep.
  if (key == 0 || key != record->SessionKey) return;
  OnReceiveUserData.Raise(static_cast<TObject*>(this), key, static_cast<TStream*>(record->Data.get()),
                          record->ASocket, KoPackGUIDFrom(record->HeaderPack),
                          KoPackGUIDTo(record->HeaderPack), KoPackGUIDGroup(record->HeaderPack),
                          record->MediaIndex);
}

void TKoCamReceiver::KoMessageFileData(TMessage& M) {
  std::unique_ptr<TKoFileRecord> record(reinterpret_cast<TKoFileRecord*>(M.WParam));
  M.WParam = 0;
  if (!record || Destroying()) return;
  const TKoSessionKey key = GetSessionKey();
  if (key == 0 || key != record->SessionKey) return;
  // An LParam of 1 selects OnReceivedFile, any other value OnReceivingFile; both get the same
  // arguments.
  auto& event = M.LParam == 1 ? OnReceivedFile : OnReceivingFile;
  event.Raise(static_cast<TObject*>(this), key, KoSafeFileName(record->FileName), record->TotalFileSize,
              record->ASocket, KoPackGUIDFrom(record->HeaderPack), KoPackGUIDTo(record->HeaderPack),
              KoPackGUIDGroup(record->HeaderPack));
}

void TKoCamReceiver::KoDebug(TMessage& M) {
  // The text is taken out of the message before the destroying check, so it is not left behind
  // when no event is raised.
  const std::string text = KoTakeDebugText(M.LParam);
  M.LParam = 0;
  if (!Destroying()) F_DebugDataRead.Raise(static_cast<TObject*>(this), static_cast<Int64>(M.WParam), text);
}

void TKoCamReceiver::HandleServerCommand(TKoCmd* ACmd, const TKoHeaderPack& AHeaderPack) {
  const TGUID own = FGUIDMy;
  const TGUID from = KoPackGUIDFrom(AHeaderPack), to = KoPackGUIDTo(AHeaderPack),
              group = KoPackGUIDGroup(AHeaderPack);
  const std::string sFrom = GuidText(from), sGroup = GuidText(group);
  const TKoSessionKey key = GetSessionKey();
  const std::string& c = ACmd->Cmd();
  // Two tests steer the branches below. Notices about other users need fromOther, so the receiver
  // does not react to its own; answers to a request need toMe.
  const bool fromOther = !(from == own), toMe = to == own;
  auto word = [&](const char* Name) { return static_cast<Word>(ACmd->GetAsIntegerSafe(Name, 0)); };
  // File sizes and offsets are read from the parameter as Int64 instead of through
  // GetAsIntegerSafe. A missing parameter gives 0.
  auto int64 = [&](const char* Name) {
    TKoCmdParamItem* p = ACmd->ParamByName(Name);
    return p ? p->AsInteger() : Int64(0);
  };
  if (c == "KoS_DISCONNECT") {
    if (OnSessionDisconnected) OnSessionDisconnected(this, key);
  } else if (c == "KoS_RESULT_LIST_USER_GROUP") {
    // The count comes from the peer: never more names than parameters.
    const Int64 n = std::min<Int64>(ACmd->GetAsIntegerSafe("USER_COUNT", 0), ACmd->GetParamCount());
    std::vector<std::string> users;
    // Names are numbered from 1. A USER_COUNT of 1000 in a command with 4 parameters tries only
    // GUID1 to GUID4, absent ones are skipped, and a negative count gives an empty list.
    for (Int64 i = 1; i <= n; ++i) {
      const std::string name = "GUID" + std::to_string(i);
      if (ACmd->ParamByName(name)) users.push_back(ACmd->GetAsStringSafe(name));
    }
    if (OnGetGroupUsers) OnGetGroupUsers(this, key, ACmd->GetAsStringSafe("GUIDGroup"), users);
  } else if (c == "KoS_RESULT_GROUP_JOIN") {
    // The reverse of most branches: the result of a join matters only if it carries the receiver's
    // own GUID as its sender.
    if (!fromOther && OnRequestJoinGroup)
      OnRequestJoinGroup(this, key, ACmd->GetAsStringSafe("GUIDGroup"),
                         ACmd->GetAsBooleanSafe("Access", false), ACmd->GetAsIntegerSafe("Error", 0));
  } else if (c == "KoS_GROUP_JOIN") {
    if (fromOther && OnUserJoinsGroup) OnUserJoinsGroup(this, key, sGroup, sFrom);
  } else if (c == "KoS_RECV_CONNECT" || c == "KoS_SENDER_CONNECT") {
    if (fromOther) {
      if (OnUserEnter) OnUserEnter(this, key, sFrom);
      // Clears the last picture in the views bound to this user, after the event. A user who
      // enters starts with an empty view, just as one who leaves ends with one.
      StopVideo(sFrom);
    }
  } else if (c == "KoS_GROUP_LEAVE") {
    if (fromOther) {
      if (OnUserLeavesGroup) OnUserLeavesGroup(this, key, sGroup, sFrom);
      StopVideo(sFrom);
    }
  } else if (c == "KoS_GROUP_USER_OFFLINE") {
    if (fromOther) {
      if (OnGroupUserOffline) OnGroupUserOffline(this, key, sGroup, sFrom);
      StopVideo(sFrom);
    }
  } else if (c == "KoS_RECV_DISCONNECT" || c == "KoS_SENDER_DISCONNECT") {
    if (fromOther) {
      if (OnUserExit) OnUserExit(this, key, sFrom);
      StopVideo(sFrom);
    }
  } else if (c == "KoS_REQUEST_ACCESS_MEDIA") {
    if (fromOther && OnMediaAccessRequest) {
      bool request = false;
      OnMediaAccessRequest(this, key, sGroup, sFrom, request, word("DATA_TYPE"));
    }
  } else if (c == "KoS_REQUEST_DENIED_MEDIA") {
    if (fromOther && OnMediaAccessCancelRequest)
      OnMediaAccessCancelRequest(this, key, sGroup, sFrom, word("DATA_TYPE"));
  } else if (c == "KoS_CLEAR_AUDIOBUFFER") {
    if (toMe) {
      // Only the audio of the sender that issued the command is dropped, in the built-in player
      // and in the external output if there is one.
      FPlaySound->ClearBuffer(from);
      if (IKoAudioOutput* out = FAudioOutput.load()) out->ClearBuffer(from);
    }
  } else if (c == "KoS_RESULT_GET_GROUP_INFO") {
    if (toMe && OnGetGroupInfo)
      OnGetGroupInfo(this, key, sGroup, ACmd->GetAsStringSafe("Owner"), ACmd->GetAsStringSafe("USERDATA1"),
                     ACmd);
  } else if (c == "KoS_RESULT_GET_ALL_GROUPS") {
    if (toMe && OnGetAllGroups) OnGetAllGroups(this, key, sGroup, sFrom, ACmd);
  } else if (c == "KoS_RESULT_GET_ALL_USERS") {
    if (toMe && OnGetAllUsers) OnGetAllUsers(this, key, sGroup, sFrom, ACmd);
  } else if (c == "KoS_RESULT_GET_ALL_ONLINE") {
    if (toMe && OnGetAllOnlineUsers) OnGetAllOnlineUsers(this, key, sGroup, sFrom, ACmd);
  } else if (c == "KoS_RESULT_RESTART_SERVER") {
    if (toMe && OnRestartServer) OnRestartServer(this, key, sGroup, sFrom);
  } else if (c == "KoS_LIMIT_BUFFER" || c == "KoS_NOT_LIMIT_BUFFER" || c == "KoS_CLEAR_BUFFER") {
    // The three commands differ only in the event they raise, so the event is chosen by name and
    // called in one place.
    const TKoServerBufferEvent& e = c == "KoS_LIMIT_BUFFER"       ? OnServerLimitBuffer
                                    : c == "KoS_NOT_LIMIT_BUFFER" ? OnServerNotLimitBuffer
                                                                  : OnServerClearBuffer;
    if (toMe && e) e(this, key, ACmd->GetAsStringSafe("GUIDTo"), word("DATA_TYPE"));
  } else if (c == "KoS_GETTING_FILE") {
    if (toMe && OnGettingFile)
      OnGettingFile(this, key, sFrom, KoSafeFileName(ACmd->GetAsStringSafe("FILE_NAME")), int64("FILE_SIZE"),
                    int64("FILE_OFFS"));
  } else if (c == "KoS_FILE_RECEIVED") {
    if (toMe && OnFileReceived)
      OnFileReceived(this, key, sFrom, KoSafeFileName(ACmd->GetAsStringSafe("FILE_NAME")),
                     int64("FILE_SIZE"));
  }
}

}  // namespace kelvora
