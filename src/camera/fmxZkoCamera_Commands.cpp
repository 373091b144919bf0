/*
 * Sends HTTP requests to an IP camera and runs the threads behind its commands, property writes,
 * brand probes and searches. The free helpers block the calling thread, while TKoCamCommands keeps
 * one command at a time behind TKoCommandLock, serves property writes from a queue one by one, and
 * holds at most one thread in a slot. In kosmNoWait a thread frees itself and its outcome arrives
 * through a handler; otherwise the caller waits, reads the result and deletes the thread.
 * TKoCamera sets its events, viewers, senders and user list on top. InitCommandBlock has to run
 * first, as it supplies the thread factories and hooks, and ShutdownCommandBlock takes them down
 * again.
 */
#include "camera/fmxZkoCamera_Commands.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "rtl/Mutex.h"
#include "rtl/Thread.h"

namespace kelvora {

// ---- the discovery module's creator ----

namespace {
TKoxMutex gDiscoveryCreatorLock;
// One creator for the whole process. InitCommandBlock asks it once for each camera, so it must be
// registered before a camera is set up; a camera set up earlier does not pick it up later.
TKoCamDiscoveryCreator gDiscoveryCreator KOX_GUARDED_BY(gDiscoveryCreatorLock);
}  // namespace

void KoxRegisterCamDiscoveryCreator(TKoCamDiscoveryCreator Creator) {
  TKoxMutexLock lock(gDiscoveryCreatorLock);
  gDiscoveryCreator = std::move(Creator);
}

// Hands out a copy, so the caller runs the creator after the lock is released and the creator may
// itself register or fetch one without a deadlock.
TKoCamDiscoveryCreator KoxCamDiscoveryCreator() {
  TKoxMutexLock lock(gDiscoveryCreatorLock);
  return gDiscoveryCreator;
}

// ---- TKoCommandLock ----

void TKoCommandLock::Ready() {
  // The count is -1 before Ready, 0 when free and 1 when taken. Exchanging only from -1 means that
  // a second Ready cannot free a lock that a command holds.
  Integer expected = -1;
  FCount.compare_exchange_strong(expected, 0);
}

// Never waits: a caller that finds the lock taken, not yet ready or locked for good gets false and
// has to give up its command.
bool TKoCommandLock::TryTake() {
  if (FForGood.load()) return false;
  Integer expected = 0;
  return FCount.compare_exchange_strong(expected, 1);
}

// ---- synchronous helpers ----

namespace {

// Looks for the key without regard to ASCII case, and only in and just before the bytes added
// since From, so a long reply is not scanned again with each chunk.
bool ContainsNotFound(const std::string& Bytes, size_t From) {
  static constexpr std::string_view kKey = "404 not found";
  // Look again a little before the new bytes: the text may straddle chunks.
  const size_t start = From > kKey.size() ? From - kKey.size() : 0;
  // Needed for short replies. The key has 13 characters, so with From at 10240 the scan starts at
  // 10227, and fewer than 13 bytes from there on cannot hold a match.
  if (Bytes.size() < start + kKey.size()) return false;
  for (size_t i = start; i + kKey.size() <= Bytes.size(); ++i) {
    size_t k = 0;
    while (k < kKey.size()) {
      char c = Bytes[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kKey[k]) break;
      ++k;
    }
    if (k == kKey.size()) return true;
  }
  return false;
}

}  // namespace

// Tells only whether the request went through; the body of the reply is not read. A locked camera
// or another device type gives false before anything is sent.
bool KoCamExecuteURL(const IKoIPCamValues& Camera, const std::string& URL) {
  if (Camera.AreCommandsLocked() || Camera.DeviceType() != kodtIPCamera) return false;
  TKoCamRequest request;
  return request.Get(URL, TKoCamRequest::CameraParams(Camera, Camera.SearchHTTPTimeOut()),
                     [&Camera] { return Camera.IsAborting(); });
}

// Collects the reply as text, and returns an empty string both for a refused or failed request and
// for an empty reply. IgnoreCommandLock lets a caller read from the camera while a command holds
// it.
std::string KoCamExecuteStr(const IKoIPCamValues& Camera, const std::string& URL, bool IgnoreCommandLock,
                            Cardinal SizeLimit, const TKoCamDebugData& OnDebugData) {
  if ((!IgnoreCommandLock && Camera.AreCommandsLocked()) || Camera.DeviceType() != kodtIPCamera) return {};
  TKoCamRequest request;
  const auto aborted = [&Camera] { return Camera.IsAborting() || KoxApplicationTerminating(); };
  if (!request.Get(URL, TKoCamRequest::CameraParams(Camera, Camera.SearchHTTPTimeOut()), aborted)) return {};
  constexpr Cardinal kChunk = 10240;
  std::vector<char> chunk(kChunk);
  std::string bytes;
  for (;;) {
    Cardinal got = 0;
    if (!request.Read(chunk.data(), kChunk, got) || got == 0) break;
    const size_t before = bytes.size();
    bytes.append(chunk.data(), got);
    // Tested after the append, so SizeLimit ends the reading but does not cut the text: with a
    // limit of 1000 and a first read of 10240 bytes, all 10240 are returned.
    if (bytes.size() >= SizeLimit) break;
    // Further reading is pointless once the camera has answered with an error page. The text so
    // far is still returned, so the caller can see the message.
    if (ContainsNotFound(bytes, before)) break;
    if (OnDebugData) OnDebugData(request.Host(), got);
    if (aborted()) break;
  }
  request.Close();
  std::string text = KoUtf8ToString(bytes);
  // Bytes that do not convert as UTF-8 leave the text empty; the second conversion keeps such a
  // reply from looking like no reply at all.
  if (text.empty() && !bytes.empty()) text = KoAnsiStringToString7(bytes);
  return text;
}

// Downloads into the stream, the file or both. Unlike the two helpers above it checks neither the
// command lock nor the device type, and it stops only when the application ends, not when the
// camera is aborted.
bool KoCamGetFileHTTP(const IKoIPCamValues& Camera, const std::string& URL, const std::string& User,
                      const std::string& Pwd, TMemoryStream* ReceiveStream, const std::string& ToFileName,
                      bool ToFile, const TKoCamDebugData& OnDebugData) {
  TKoCamRequest::TParams params = TKoCamRequest::CameraParams(Camera, Camera.SearchHTTPTimeOut());
  // The caller's login replaces the one that CameraParams took from the camera.
  params.UserName = User;
  params.Password = Pwd;
  params.Flags = 0x4400000;  // keep the connection, no cache
  TKoCamRequest request;
  if (!request.Get(URL, params, [] { return KoxApplicationTerminating(); })) return false;
  FILE* file = nullptr;
  if (ToFile) {
    // Opened only after the request succeeded, because "wb" empties an existing file and a camera
    // that does not answer should not cost the old copy.
    file = std::fopen(ToFileName.c_str(), "wb");
    if (!file) return false;
  }
  constexpr Cardinal kChunk = 4096;
  char chunk[kChunk];
  Int64 total = 0;
  bool written = true;
  while (!KoxApplicationTerminating()) {
    Cardinal got = 0;
    if (!request.Read(chunk, kChunk, got) || got == 0) break;
    if (OnDebugData) OnDebugData(request.Host(), got);
    if (ReceiveStream) {
      // Moves to the end before each write, so the data is added behind whatever the stream
      // already holds and a position changed in between does no harm.
      ReceiveStream->SetPosition(ReceiveStream->Size());
      ReceiveStream->WriteBuffer(chunk, got);
    }
    if (file && std::fwrite(chunk, 1, got, file) != got) {
      written = false;
      break;
    }
    total += got;
  }
  // fwrite may only have filled the buffer. A full disk can first show when fclose writes out the
  // rest, so its result counts too.
  if (file && std::fclose(file) != 0) written = false;
  // A reply without a single byte counts as a failure, even when the empty file was created
  // without error.
  return total > 0 && written;
}

// ---- TKoCamCommandThread ----

TKoCamCommandThread::TKoCamCommandThread(const IKoIPCamValues& Camera, const std::string& Agent,
                                         const std::string& URL1, const std::string& URL2,
                                         const std::string& User, const std::string& Pwd, Word Port,
                                         TKoCamCommand CMD)
    : TKoBaseThread(true),
      FAgent(Agent),
      FURL1(URL1),
      FURL2(URL2),
      FUser(User),
      FPwd(Pwd),
      FProxy(Camera.Proxy()),
      FTimeOut(Camera.SearchHTTPTimeOut()),
      FCommand(CMD),
      FPort(Port) {
  // The default for a thread nobody waits for; MultiExecute2 sets it again to suit its send mode
  // before the start.
  SetFreeOnTerminate(true);
}

// Can run while Execute is inside a request. The flag is set before the lock is taken, so
// whichever comes second, this call or the handing over of the abort reference in ExecuteURL, sees
// the other and raises it.
void TKoCamCommandThread::Abort() {
  TKoBaseThread::Abort();
  FAborted.store(true);
  TKoxMutexLock lock(FAbortLock);
  if (FInetAbort) FInetAbort->Raise();
}

void TKoCamCommandThread::Execute() {
  TKoStateFinisher finisher(this);
  IsState.store(kotsRun);
  SetName();
  bool ok = ExecuteURL(FURL1);
  // The second URL is sent only after the first has succeeded, and the result is true only if both
  // went through.
  if (ok && !FURL2.empty()) ok = ExecuteURL(FURL2);
  FResult.store(ok);
}

bool TKoCamCommandThread::ExecuteURL(const std::string& URL) {
  TKoCamRequest::TParams params;
  params.Agent = FAgent;
  params.Proxy = FProxy;
  params.UserName = FUser;
  params.Password = FPwd;
  params.TimeOut = FTimeOut;
  params.DefPort = FPort;
  TKoCamRequest request;
  const bool ok = request.Get(
      URL, params, [this] { return FAborted.load() || Terminated(); },
      [this](TKoInetAbortRef Ref) {
        TKoxMutexLock lock(FAbortLock);
        FInetAbort = std::move(Ref);
        // Covers an Abort that came before the reference was stored: it found FInetAbort empty and
        // could only leave the flag behind.
        if (FAborted.load()) FInetAbort->Raise();
      });
  // Keeps the port the request really used, so the second URL starts from it as its default. Zero
  // means that no port was settled, and the old value stays.
  if (request.Port() != 0) FPort = request.Port();
  request.Close();
  {
    TKoxMutexLock lock(FAbortLock);
    // Dropped under the same lock, so a late Abort finds nothing to raise instead of reaching a
    // request that has ended.
    FInetAbort.reset();
  }
  // An abort that arrives after Get has succeeded still makes this false, which also keeps Execute
  // from sending the second URL.
  return ok && !FAborted.load();
}

// ---- TKoCamCommands ----

TKoCamCommands::TKoCamCommands(const IKoIPCamValues& Camera) : FCamera(Camera) { FLock.Ready(); }

void TKoCamCommands::Shutdown() {
  // Set before any thread is stopped: the termination handlers test it and then leave out
  // callbacks, unlocking and the start of further writes.
  FDestroying = true;
  FLock.LockForGood();
  // Waiting writes are dropped without a report, unlike in Abort, which reports each as failed.
  FQueue.clear();
  if (FCommandThread) {
    if (FCommandThread->FreeOnTerminate()) {
      KoxTerminateThreadAndWaitForFreeing(FCommandThread, 100);
    } else {
      // A waiting caller is further up this thread's stack: stop the thread
      // and let that caller free it.
      FCommandThread->Abort();
    }
  }
  if (FSetPropertyThread) KoxTerminateThreadAndWaitForFreeing(FSetPropertyThread, 100);
  for (TKoBaseThread*& slot : FSlots) {
    if (!slot) continue;
    if (slot->FreeOnTerminate())
      KoxTerminateThreadAndWaitForFreeing(slot, 100);
    else
      slot->Abort();  // a waiting caller frees it
  }
}

// Ignored while a command runs, so the mode changes only between commands.
void TKoCamCommands::SetSendModeCMD(TKoSendMode Value) {
  if (!AreCommandsLocked()) FMode = Value;
}

bool TKoCamCommands::MultiExecute(const std::string& URL, TKoCamCommand Cmd, TNotifyEvent ThreadDone) {
  return MultiExecute2(URL, std::string(), Cmd, std::move(ThreadDone));
}

// Runs one command of one or two URLs. In kosmNoWait true means only that the thread was started,
// and the outcome comes through ThreadDone; in the other mode the return value is the outcome.
bool TKoCamCommands::MultiExecute2(const std::string& URL1, const std::string& URL2, TKoCamCommand Cmd,
                                   TNotifyEvent ThreadDone) {
  if (FCamera.DeviceType() != kodtIPCamera) return false;
  // From here on the lock belongs to the thread. ThreadExecuteDone gives it back, not this method,
  // so every path after this point must start the thread.
  if (!FLock.TryTake()) return false;
  // Copied because ThreadDone runs with the lock free and may change FMode during the wait; the
  // choice between returning and deleting must match the flag given to this thread.
  const TKoSendMode mode = FMode;
  auto* thread = new TKoCamCommandThread(FCamera, FCamera.Agent(), URL1, URL2, FCamera.UserName(),
                                         FCamera.UserPassword(), FCamera.CameraPort(), Cmd);
  FCommandThread = thread;
  thread->OnTerminate = [this, thread, done = std::move(ThreadDone)](TObject*) {
    ThreadExecuteDone(thread, done);
  };
  thread->SetFreeOnTerminate(mode == kosmNoWait);
  StartThread(thread);
  if (mode == kosmNoWait) return true;
  // Our own pointer: a handler running in this wait may start the next
  // command in the same slot.
  thread->WaitFor();
  const bool result = thread->Result();
  // Cleared only if the slot still holds this thread, or a command started by the handler would be
  // lost from view.
  if (FCommandThread == thread) FCommandThread = nullptr;
  delete thread;
  return result;
}

// The slot and the lock are settled before ThreadDone is called, so that handler can start the
// next command at once. In a waiting call the slot keeps the thread, since the waiting caller
// still has to delete it.
void TKoCamCommands::ThreadExecuteDone(TKoCamCommandThread* Thread, const TNotifyEvent& ThreadDone) {
  const bool current = FCommandThread == Thread;
  if (current) {
    FResult = Thread->Result();
    if (Thread->FreeOnTerminate()) FCommandThread = nullptr;
  }
  if (FDestroying) return;
  FLock.Unlock();
  if (ThreadDone) ThreadDone(Thread);
}

bool TKoCamCommands::WaitThreadExecute() {
  if (FCommandThread) FCommandThread->WaitFinish(FCommandThread, 500, false);
  // True whether or not there was a command to wait for; the outcome of the command has to be read
  // elsewhere.
  return true;
}

void TKoCamCommands::SetProperty(TKoCamPropertyGroup CameraProperty, const std::string& URL) {
  // Inside a store bracket the tree is being filled: nothing goes back.
  if (IsStoring() || FCamera.DeviceType() != kodtIPCamera) return;
  if (FCamera.IPCameraTypes().Empty() || URL.empty() || !FFactory.Create) return;
  if (AreCommandsLocked()) {
    // A command holds the camera: the write is not sent, and says so.
    Report(false);
    return;
  }
  // Writes go out in the order they were asked for. If one is running, the job just waits here,
  // and ThreadDoneSetProperty picks it up.
  FQueue.push_back({CameraProperty, URL});
  if (!FSetPropertyThread) StartNextProperty();
}

void TKoCamCommands::StartNextProperty() {
  while (!FSetPropertyThread && !FQueue.empty() && !FDestroying) {
    // A copy, because pop_front destroys the element while its URL and group are still needed.
    const TJob job = FQueue.front();
    FQueue.pop_front();
    TKoBaseThread* thread = FFactory.Create(job.URL);
    if (!thread) {
      Report(false);
      // A job without a thread is reported as failed and the loop goes on, since no termination
      // handler would come to start the jobs behind it.
      continue;
    }
    FSetPropertyThread = thread;
    thread->OnTerminate = [this, thread, group = job.Group](TObject*) {
      ThreadDoneSetProperty(thread, group);
    };
    thread->SetFreeOnTerminate(true);
    StartThread(thread);
  }
}

void TKoCamCommands::ThreadDoneSetProperty(TKoBaseThread* Thread, TKoCamPropertyGroup Group) {
  if (FSetPropertyThread != Thread) return;
  // Freed before the hooks run. If a hook calls SetProperty, that call can start the next job
  // itself, and the StartNextProperty below then finds the slot taken and does nothing.
  FSetPropertyThread = nullptr;
  if (FDestroying) return;
  const bool ok = FFactory.ResultOf && FFactory.ResultOf(Thread);
  FResult = ok;
  // The read-back comes before the report and needs the thread, which still exists inside its own
  // handler.
  if (ok && FHooks.PropertyWritten) FHooks.PropertyWritten(Group, Thread);
  Report(ok);
  // The thread frees itself after this handler; the next one may start now.
  StartNextProperty();
}

void TKoCamCommands::Report(bool Success) {
  // A write that ends while a command runs still reports; only a store
  // bracket holds reports back.
  if (!IsStoring() && FHooks.EndApplyProperties) FHooks.EndApplyProperties(Success);
}

// Takes ownership of Thread in every case, deleting it when the run is refused. In kosmNoWait the
// return value is false even for a thread that started, so a caller that must tell the two apart
// passes Started.
bool TKoCamCommands::RunInSlot(TKoCamThreadSlot Slot, TKoBaseThread* Thread,
                               const std::function<bool(TKoBaseThread*)>& ResultOf, TSlotDone Done,
                               bool* Started) {
  if (Started) *Started = false;
  if (!Thread) return false;
  if (AreCommandsLocked() || FCamera.DeviceType() != kodtIPCamera || FSlots[Slot] || FDestroying) {
    delete Thread;
    return false;
  }
  const TKoSendMode mode = FMode;
  FSlots[Slot] = Thread;
  Thread->OnTerminate = [this, Slot, Thread, ResultOf, done = std::move(Done), mode](TObject*) {
    const bool result = ResultOf && ResultOf(Thread);
    // Comes before the FDestroying test, so the slot does not keep a pointer to a thread about to
    // free itself. In a waiting call it stays taken, even while Done runs.
    if (mode == kosmNoWait && FSlots[Slot] == Thread) FSlots[Slot] = nullptr;
    if (FDestroying) return;
    FResult = result;
    if (done) done(Thread, result);
  };
  Thread->SetFreeOnTerminate(mode == kosmNoWait);
  StartThread(Thread);
  if (Started) *Started = true;
  if (mode == kosmNoWait) return false;
  Thread->WaitFor();
  const bool result = ResultOf && ResultOf(Thread);
  if (FSlots[Slot] == Thread) FSlots[Slot] = nullptr;
  delete Thread;
  return result;
}

bool TKoCamCommands::Abort() {
  bool any = false;
  const auto stop = [&any](TKoBaseThread* Thread) {
    if (!Thread) return;
    Thread->Abort();
    any = true;
  };
  stop(FCommandThread);
  std::deque<TJob> failed;
  // Emptied before the running write is stopped; otherwise its termination handler would go on
  // with the next job.
  failed.swap(FQueue);
  stop(FSetPropertyThread);
  for (TKoCamThreadSlot slot : {kctsFoscam, kctsPanasonic, kctsPrepare, kctsSearch}) stop(FSlots[slot]);
  // One report for each dropped write, so three waiting jobs give three failures. They are counted
  // from the local queue, which a write queued by a report handler does not touch.
  for (size_t i = 0; i < failed.size(); ++i) Report(false);
  return any;
}

// ---- TKoCamera: the command block ----

TKoCamProxyValues TKoCamera::Proxy() const {
  TKoxMutexLock lock(FSettingsLock);
  return FProxySnapshot;
}

void TKoCamera::UpdateProxy() {
  // The proxy property is the main thread's; workers read this copy.
  TKoCamProxyValues v;
  v.Enabled = FProxyProperty.ProxyMode() == koxManualSettings;
  v.Host = FProxyProperty.Host();
  v.Port = FProxyProperty.Port();
  v.UserName = FProxyProperty.Username();
  v.Password = FProxyProperty.Password();
  // Taken only for the hand-over, after the property has been read, so workers calling Proxy wait
  // no longer than one move. The copy is as new as the last call here.
  TKoxMutexLock lock(FSettingsLock);
  FProxySnapshot = std::move(v);
}

bool TKoCamera::MultiExecute(const std::string& URL, TKoCamCommand Cmd, TNotifyEvent ThreadDone) {
  return FCommands.MultiExecute(URL, Cmd, std::move(ThreadDone));
}

bool TKoCamera::MultiExecute2(const std::string& URL1, const std::string& URL2, TKoCamCommand Cmd,
                              TNotifyEvent ThreadDone) {
  return FCommands.MultiExecute2(URL1, URL2, Cmd, std::move(ThreadDone));
}

bool TKoCamera::ExecuteURL(const std::string& URL) { return KoCamExecuteURL(*this, URL); }

// The Aborting argument has no effect; the request stops on the camera's own abort state or when
// the application ends.
std::string TKoCamera::ExecuteStr(const std::string& URL, const bool* /*Aborting*/, bool IgnoreCommandLock,
                                  Cardinal SizeLimit) {
  // Posted always: the event is the main thread's, and its handler drops the
  // message while no event is assigned.
  const TKoCamDebugData debug = [this](const std::string& Host, Cardinal Size) {
    KoPostMessageDebug(this, Size, Host);
  };
  return KoCamExecuteStr(*this, URL, IgnoreCommandLock, SizeLimit, debug);
}

std::string TKoCamera::EncodeAndExecuteStr(const std::string& URL, const bool* Aborting) {
  return ExecuteStr(URL, Aborting, false, 0xFFFFFFFFu);
}

bool TKoCamera::GetFileHTTP(const std::string& URL, const std::string& User, const std::string& Pwd,
                            TMemoryStream* ReceiveStream, const std::string& ToFileName, bool ToFile) {
  // Posted always: the event is the main thread's, and its handler drops the
  // message while no event is assigned.
  const TKoCamDebugData debug = [this](const std::string& Host, Cardinal Size) {
    KoPostMessageDebug(this, Size, Host);
  };
  return KoCamGetFileHTTP(*this, URL, User, Pwd, ReceiveStream, ToFileName, ToFile, debug);
}

bool TKoCamera::CallIPCameraMethod(TKoCamMethod Method, const std::string& Param) {
  if (DeviceType() != kodtIPCamera) return false;
  std::string reply;
  // The reply text is dropped; callers of this method learn only whether the call succeeded.
  return TKoIPCameraAPI::CallMethod(this, Method, Param, reply);
}

void TKoCamera::SetProperty(TKoCamPropertyGroup CameraProperty, const std::string& URL) {
  FCommands.SetProperty(CameraProperty, URL);
}

void TKoCamera::EndApplyProperties(bool Success) {
  // Status 0 stands for success and 1 for failure, as in the other completion events here.
  if (!FCommands.IsStoring() && OnSetProperty) OnSetProperty(this, Success ? 0 : 1);
}

bool TKoCamera::RunProbe(TKoCameraType Brand, TKoCamThreadSlot Slot, const std::string& IP, Word APort) {
  if (AreCommandsLocked() || DeviceType() != kodtIPCamera || !FDiscovery.CreateProbe) return false;
  // Asked before CreateProbe, so no thread is built only for RunInSlot to delete it.
  if (FCommands.SlotThread(Slot)) return false;  // one thread per slot
  return FCommands.RunInSlot(Slot, FDiscovery.CreateProbe(Brand, IP, APort), FDiscovery.ResultOf,
                             [this](TKoBaseThread* Thread, bool Result) {
                               // Stored before the event, so a handler of OnCommandStart already
                               // finds the result of the probe.
                               if (FDiscovery.Store) FDiscovery.Store(Thread);
                               if (OnCommandStart) OnCommandStart(this, Result ? 0 : 1);
                             });
}

// Returns the URL found only when the call waits and succeeds. In kosmNoWait it returns an empty
// string at once and leaves Devices as it was, and the camera itself is updated later by the
// handler.
std::string TKoCamera::IsCamDevices(TKoCameraTypes CameraTypes, TKoCameraTypes& Devices,
                                    std::string& Models) {
  Models.clear();
  if (AreCommandsLocked() || DeviceType() != kodtIPCamera || !FDiscovery.CreateCamDevices) return {};
  if (FCommands.SlotThread(kctsCamDevices)) return {};
  // The findings, shared with the handler: in kosmNoWait it runs after this
  // call has returned.
  struct TFound {
    std::string URL, Models;
    TKoCameraTypes Devices;
  };
  auto found = std::make_shared<TFound>();
  const auto take = [this, found](TKoBaseThread* Thread, bool Result) {
    ThreadDoneIsCamDevices(Thread, Result, found->URL, found->Models, found->Devices);
  };
  if (!FCommands.RunInSlot(kctsCamDevices, FDiscovery.CreateCamDevices(VideoFormat(), CameraTypes),
                           FDiscovery.ResultOf, take))
    return {};
  Models = found->Models;
  Devices = found->Devices;
  return found->URL;
}

void TKoCamera::ThreadDoneIsCamDevices(TKoBaseThread* Thread, bool Result, std::string& URL,
                                       std::string& Models, TKoCameraTypes& Devices) {
  if (Result && FDiscovery.CamDevicesOf) {
    FDiscovery.CamDevicesOf(Thread, URL, Models, Devices);
    // The camera now plays the row's URL directly.
    DoSetIPCameraTypes(Devices);
    SetURL(URL);
    FParameters->SetAliasFromAPI(Models);
    SetCameraHost("");
    SetCameraPort(0);
  }
  if (OnCommandStart) OnCommandStart(this, Result ? 0 : 1);
}

// Gives the caller no result; only OnPrepared tells the outcome, and a refused call does not raise
// it.
void TKoCamera::RunPrepare(TKoCameraTypes Types) {
  if (AreCommandsLocked() || DeviceType() != kodtIPCamera || !FDiscovery.CreatePrepare) return;
  if (FCommands.SlotThread(kctsPrepare)) return;
  FCommands.RunInSlot(kctsPrepare, FDiscovery.CreatePrepare(ProtocolVersion(), Types), FDiscovery.ResultOf,
                      [this](TKoBaseThread*, bool Result) {
                        if (OnPrepared) OnPrepared(this, Result ? 0 : 1);
                      });
}

void TKoCamera::PropertyWritten(TKoCamPropertyGroup Group, TKoBaseThread* Thread) {
  if (DeviceType() != kodtIPCamera) return;
  if (Group == kocpAll) {
    // A write of everything is read back by preparing again for the brand.
    const TKoCameraTypes types = IPCameraTypes();
    // The first match wins, so a camera marked as both Panasonic and Axis is prepared as Panasonic
    // only.
    if (types.Contains(koctFoscam))
      PrepareFoscam();
    else if (types.Contains(koctPanasonic))
      PreparePanasonic();
    else if (types.Contains(koctDLink))
      PrepareDLink();
    else if (types.Contains(koctAxis))
      PrepareAxis();
    else
      Prepare();
    return;
  }
  // The node of the group reads it back.
  if (TKoBaseProperty* node = FParameters->Node(Group)) node->GetProperties(Thread, true);
}

// ---- set-up and shut-down of the command block ----

void TKoCamera::InitCommandBlock() {
  // With no creator registered the factories stay empty, and probes, searches and property writes
  // then return without starting a thread. Plain commands through MultiExecute do not depend on
  // it.
  if (const TKoCamDiscoveryCreator creator = KoxCamDiscoveryCreator()) {
    TKoSetPropertyFactory setProperty;
    creator(this, FDiscovery, setProperty);
    FCommands.SetSetPropertyFactory(std::move(setProperty));
  }
  FCommands.SetHooks(
      {[this](bool Success) { EndApplyProperties(Success); },
       [this](TKoCamPropertyGroup Group, TKoBaseThread* Thread) { PropertyWritten(Group, Thread); }});
  FUsers->OnAppend = [this](TObject* Sender) { HookAppendUser(Sender); };
  FUsers->OnModify = [this](TObject* Sender) { HookModifyUser(Sender); };
  FUsers->OnRemove = [this](TObject* Sender) { HookRemoveUser(Sender); };
  FSearchTimer.reset(new TTimer(nullptr));
  // Off until StartAniSearch; at 250 ms the animation then moves four steps a second.
  FSearchTimer->SetEnabled(false);
  FSearchTimer->SetInterval(250);
  FSearchTimer->OnTimer = [this](TObject*) { DoTimerSearchAnimation(); };
  InitMoveBlock();
}

void TKoCamera::ShutdownCommandBlock() {
  ShutdownMoveBlock();
  FSearchTimer.reset();  // no animation step runs while the rest goes
  FCommands.Shutdown();
  // Freed with the camera, the users tell the camera nothing.
  FUsers->OnAppend = FUsers->OnModify = FUsers->OnRemove = nullptr;
}

// Calls viewers first, then senders, from copies of both lists. The calls are made outside the
// lock, so a consumer may register or unregister while it is being told without changing the list
// being walked.
void TKoCamera::ForEachConsumer(const std::function<void(IKoCamViewer*)>& View,
                                const std::function<void(IKoCamSender*)>& Sender) {
  std::vector<IKoCamViewer*> views;
  std::vector<IKoCamSender*> senders;
  {
    TKoxSafeLock lock(FRegistrationLock);
    for (int i = 0; i < FCamViews.Count(); ++i) views.push_back(FCamViews[i]);
    for (int i = 0; i < FCamSenders.Count(); ++i) senders.push_back(FCamSenders[i]);
  }
  if (View)
    for (IKoCamViewer* v : views) View(v);
  if (Sender)
    for (IKoCamSender* s : senders) Sender(s);
}

// ---- search ----

bool TKoCamera::SearchCamera(TKoCameraTypes CameraTypes) {
  // Starts a search, ending a running one first. In kosmNoWait it returns false even when the
  // search has begun, and OnSearchComplete brings the result.
  if (AreCommandsLocked() || DeviceType() != kodtIPCamera || !FDiscovery.CreateSearch) return false;
  if (FCommands.SlotThread(kctsSearch)) {
    Abort();
    // Also when the camera's abort flag was already set (Abort then does
    // nothing): the old search must end before the new one starts.
    if (TKoBaseThread* old = FCommands.SlotThread(kctsSearch)) old->Abort();
    WaitForSearch();
    // Still there: a waiting caller further up this stack owns it.
    if (FCommands.SlotThread(kctsSearch)) return false;
  }
  // Flag, viewers, senders and animation are told before the thread starts, so the end of even a
  // very short search comes after its beginning.
  FSearching = true;
  ForEachConsumer([this](IKoCamViewer* V) { V->ViewerSearchCamera(this); },
                  [this](IKoCamSender* S) { S->SenderSearchCamera(this); });
  StartAniSearch();
  SetURL("");
  bool started = false;
  const bool result = FCommands.RunInSlot(
      kctsSearch, FDiscovery.CreateSearch(VideoFormat(), ProtocolVersion(), CameraTypes), FDiscovery.ResultOf,
      [this](TKoBaseThread* Thread, bool Result) {
        if (FDiscovery.Store) FDiscovery.Store(Thread);
        ThreadDoneSearchCamera(Result);
      },
      &started);
  // No search thread after all: end what was begun, as a failed search.
  if (!started) ThreadDoneSearchCamera(false);
  return result;
}

// Ends a search that ran as well as one that never started. Animation and flag are cleared first,
// so OnSearchComplete and the consumers find the camera no longer searching.
void TKoCamera::ThreadDoneSearchCamera(bool Result) {
  const Integer status = Result ? 0 : 1;
  FinishAniSearch();
  FSearching = false;
  if (OnSearchComplete) OnSearchComplete(this, status);
  ForEachConsumer([this, status](IKoCamViewer* V) { V->ViewerDoneSearchCamera(this, status); },
                  [this, status](IKoCamSender* S) { S->SenderDoneSearchCamera(this, status); });
}

void TKoCamera::WaitForSearch() {
  // A search run in kosmWait is freed by its waiting caller, which is further
  // up this stack: waiting here would never end.
  for (;;) {
    TKoBaseThread* search = FCommands.SlotThread(kctsSearch);
    if (!search || !search->FreeOnTerminate()) return;
    // The slot is cleared by the thread's handler in RunInSlot. The loop looks at the slot afresh
    // after each wait, so a search that took the old one's place is waited for too.
    KoxWaitUntil([this, search] { return FCommands.SlotThread(kctsSearch) != search; }, 1000);
  }
}

// Asks for one brand after another and stops at the first yes. CameraTypes limits only the last
// step, IsCamDevices; the four brand checks are made whatever it holds.
TKoCameraTypes TKoCamera::SearchCameraToIP(const std::string& IP, Word APort, TKoCameraTypes CameraTypes) {
  if (AreCommandsLocked() || DeviceType() != kodtIPCamera) return {};
  if (IsFoscam(IP, APort)) return {koctFoscam};
  if (IsPanasonic(IP, APort)) return {koctPanasonic};
  if (IsDLink(IP, APort)) return {koctDLink};
  if (IsAxis(IP, APort)) return {koctAxis};
  TKoCameraTypes devices;
  std::string models;
  // A row found has already become the camera's URL, alias, host and port
  // (ThreadDoneIsCamDevices).
  if (IsCamDevices(CameraTypes, devices, models).empty()) return {};
  return devices;
}

void TKoCamera::StartAniSearch() {
  if (!FSearchTimer) return;
  for (int style = 0; style < 2; ++style) {
    // Two counters, one for each style: round 0 makes the one for false and round 1 the one for
    // true, matching the calls in DoTimerSearchAnimation.
    auto& counter = style == 0 ? FSearchCounter1 : FSearchCounter2;
    if (counter)
      counter->Reset();
    else if (KoCameraSearchAnimation)
      counter.reset(KoCameraSearchAnimation->CreateCounter(style == 1));
  }
  FSearchTimer->SetEnabled(true);
}

void TKoCamera::FinishAniSearch() {
  ResetAbort();
  if (FSearchTimer) FSearchTimer->SetEnabled(false);
  // reset() clears a field before its counter goes: a view painting
  // meanwhile finds none.
  FSearchCounter1.reset();
  FSearchCounter2.reset();
}

void TKoCamera::DoTimerSearchAnimation() {
  if (KoCameraSearchAnimation) {
    if (FSearchCounter1) KoCameraSearchAnimation->Next(false, FSearchCounter1.get());
    if (FSearchCounter2) KoCameraSearchAnimation->Next(true, FSearchCounter2.get());
  }
  // Viewers are told even without a counter; senders get no animation steps.
  ForEachConsumer([](IKoCamViewer* V) { V->ViewerSearchAnimationTimer(); }, nullptr);
}

// ---- image settings ----

bool TKoCamera::MultiExecuteVideoProperty(const std::string& URL1, const std::string& URL2,
                                          TKoCamCommand Cmd) {
  return MultiExecute2(URL1, URL2, Cmd, [this](TObject* Sender) { ThreadDoneVideoProperty(Sender); });
}

void TKoCamera::ThreadDoneVideoProperty(TObject* Sender) {
  // The result, the slot and the lock were settled before this handler.
  auto* thread = dynamic_cast<TKoCamCommandThread*>(Sender);
  // A sender of another type gives null and counts as a failure.
  const bool ok = thread && thread->Result();
  // Read back only after success, and before OnMoved, whose handler comes after the new values
  // were asked for.
  if (ok) GetVideoProperty();
  if (OnMoved) OnMoved(this, ok ? 0 : 1);
  SendQueuedStop();
}

void TKoCamera::GetVideoProperty() {
  if (DeviceType() == kodtIPCamera) TKoIPCameraAPI::GetFromCamera(this, kocpImageSettings);
}

// ---- users ----

void TKoCamera::SetUsers(TKoCamUserCollection* Value) {
  // The camera keeps its own collection and takes over the contents; null or its own collection
  // changes nothing.
  if (Value && Value != FUsers.get()) FUsers->Assign(Value);
}

void TKoCamera::ChangeUser(TObject* Sender, TKoCollectionItemOperation Operation) {
  if (DeviceType() != kodtIPCamera) return;
  auto* user = dynamic_cast<TKoCamUser*>(Sender);
  if (!user) return;
  // The user is passed on by its index, so it must still have its place in the collection when
  // this runs.
  TKoIPCameraAPI::ChangeUsers(this, Operation, user->Index());
}

void TKoCamera::AddUser(const std::string& AUserName, const std::string& APassword, TKoUserAccess AAccess) {
  FUsers->BeginUpdate();
  TKoCamUser* user = nullptr;
  try {
    user = FUsers->AddUser(AUserName, APassword, AAccess);
  } catch (...) {
    // Closes the bracket on an error too, or the collection would stay in its update state.
    FUsers->EndUpdate();
    throw;
  }
  FUsers->EndUpdate();
  HookAppendUser(user);
}

void TKoCamera::ModifyUser(Integer Index, const std::string& AUserName, const std::string& APassword,
                           TKoUserAccess AAccess) {
  // An index outside the list is ignored without an error: with three users only 0 to 2 are
  // accepted.
  if (Index < 0 || Index >= FUsers->Count()) return;
  TKoCamUser* user = FUsers->Items(Index);
  // One change for the camera: the three values in a bracket, then one
  // hook that still sees the old values beside the new ones.
  FUsers->BeginUpdate();
  user->SetUserName(AUserName);
  user->SetPassword(APassword);
  user->SetAccess(AAccess);
  FUsers->EndUpdate();
  HookModifyUser(user);
  // Only after the hook, because this ends the difference between old and new values that the hook
  // relies on.
  user->CommitOldValues();
}

bool TKoCamera::RefreshUsers() {
  return DeviceType() == kodtIPCamera && TKoIPCameraAPI::GetFromCamera(this, kocpUsers);
}

// Reached in two ways: from the collection's events set in InitCommandBlock, and directly from
// AddUser and ModifyUser once their update bracket is closed.
void TKoCamera::HookAppendUser(TObject* Sender) { ChangeUser(Sender, kocioAdd); }
void TKoCamera::HookModifyUser(TObject* Sender) { ChangeUser(Sender, kocioModify); }
void TKoCamera::HookRemoveUser(TObject* Sender) { ChangeUser(Sender, kocioDelete); }

}  // namespace kelvora
