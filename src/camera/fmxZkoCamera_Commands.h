// The camera's commands to an IP camera: the command lock, the command thread
// that runs one URL or two, MultiExecute in waiting and non-waiting mode, the
// synchronous request helpers of the control layer, and the queue of
// configuration writes that runs one set-property thread at a time.
//
// Entry points, end handlers and the queue run on the main thread; the
// command and set-property threads and the synchronous helpers' callers run
// their HTTP exchanges on worker threads. The lock is atomic: the control
// layer's parse steps take it on worker threads.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "camera/fmxZkoIPCamList.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Classes.h"
#include "rtl/Mutex.h"

namespace kelvora {

// The command lock: -1 while the camera is built, 0 when ready, above 0
// while a command runs or a reply is being stored; locked for good by the
// camera's destructor (later unlocks cannot open it again). Store brackets
// are counted apart as well: they lock commands like a command does, but
// only they make the configuration tree's applies silent and hold its
// reports back; a command in flight lets a setter report its failure.
class TKoCommandLock {
public:
  // -1 becomes 0; once, at the end of the camera's construction.
  void Ready();
  void Lock() { FCount.fetch_add(1); }
  void Unlock() { FCount.fetch_sub(1); }
  // Tests and takes the lock in one step: 0 becomes 1, else False.
  [[nodiscard]] bool TryTake();
  bool IsLocked() const { return FForGood.load() || FCount.load() != 0; }
  void LockForGood() { FForGood.store(true); }
  Integer Count() const { return FCount.load(); }
  // A reply is being stored (nests; any thread).
  void BeginStore() {
    FStore.fetch_add(1);
    FCount.fetch_add(1);
  }
  void EndStore() {
    FCount.fetch_sub(1);
    FStore.fetch_sub(1);
  }
  // A store bracket is open, or the camera is going.
  bool IsStoring() const { return FForGood.load() || FStore.load() != 0; }

private:
  std::atomic<Integer> FCount{-1};
  std::atomic<Integer> FStore{0};
  std::atomic<bool> FForGood{false};
};

// Called with the host and the size of each chunk read (debug data).
using TKoCamDebugData = std::function<void(const std::string& Host, Cardinal Size)>;

// ---- synchronous helpers (caller's thread) ----

// One GET with the camera's credentials; no body read. False while commands
// are locked, for a camera that is no IP camera, or when the reply is not a
// success (200, or 0 without a status line) after at most one credential
// answer.
[[nodiscard]] bool KoCamExecuteURL(const IKoIPCamValues& Camera, const std::string& URL);
// One GET; the body as text, read in chunks of up to 10240 bytes until the
// end, until SizeLimit is reached (the chunk that reaches it is kept) or
// until "404 not found" (any case) shows. Empty for a refused or failed
// request, and while commands are locked unless IgnoreCommandLock.
std::string KoCamExecuteStr(const IKoIPCamValues& Camera, const std::string& URL, bool IgnoreCommandLock,
                            Cardinal SizeLimit, const TKoCamDebugData& OnDebugData = nullptr);
// One GET with User and Pwd, no lock or device test; the body appended to
// ReceiveStream (when given) and written to ToFileName (when ToFile). The
// file is made only after a successful reply. True when any byte came.
[[nodiscard]] bool KoCamGetFileHTTP(const IKoIPCamValues& Camera, const std::string& URL,
                                    const std::string& User, const std::string& Pwd,
                                    TMemoryStream* ReceiveStream, const std::string& ToFileName, bool ToFile,
                                    const TKoCamDebugData& OnDebugData = nullptr);

// ---- the command thread ----

class TKoCamCommandThread : public TKoBaseThread {
public:
  // Camera is read here, on the creating thread only: the thread keeps its
  // own copy of the proxy and time-out, so it never touches the camera.
  TKoCamCommandThread(const IKoIPCamValues& Camera, const std::string& Agent, const std::string& URL1,
                      const std::string& URL2, const std::string& User, const std::string& Pwd, Word Port,
                      TKoCamCommand CMD);

  bool Result() const { return FResult.load(); }
  TKoCamCommand Command() const { return FCommand; }
  void Abort() override;

protected:
  void Execute() override;

private:
  bool ExecuteURL(const std::string& URL);

  const std::string FAgent, FURL1, FURL2, FUser, FPwd;
  const TKoCamProxyValues FProxy;
  const TKoTimeOut FTimeOut;
  const TKoCamCommand FCommand;
  Word FPort;  // the worker's only; the port of the last URL, default for the next
  std::atomic<bool> FAborted{false};
  std::atomic<bool> FResult{false};
  TKoxMutex FAbortLock;
  TKoInetAbortRef FInetAbort KOX_GUARDED_BY(FAbortLock);
};

// ---- the camera's command part ----

// What a set-property thread is to the queue: made suspended by Create for
// one write URL, its outcome read by ResultOf once it has ended. The camera
// supplies the thread of the discovery module; tests supply doubles.
struct TKoSetPropertyFactory {
  std::function<TKoBaseThread*(const std::string& URL)> Create;
  std::function<bool(TKoBaseThread* Thread)> ResultOf;
};

// The slots of the discovery and preparation threads: one thread each.
enum TKoCamThreadSlot : uint8_t {
  kctsFoscam,
  kctsPanasonic,
  kctsDLink,
  kctsAxis,
  kctsCamDevices,
  kctsSearch,
  kctsPrepare,
  kctsCount
};

// Makes the discovery module's threads (suspended) and reads their outcome
// once they have ended. The camera supplies the real threads; tests supply
// doubles.
struct TKoCamDiscoveryFactory {
  // Brand is one of koctFoscam, koctPanasonic, koctDLink, koctAxis.
  std::function<TKoBaseThread*(TKoCameraType Brand, const std::string& IP, Word Port)> CreateProbe;
  std::function<TKoBaseThread*(TKoVideoFormat Format, TKoCameraTypes Types)> CreateCamDevices;
  std::function<TKoBaseThread*(TKoProtocolVersion Version, TKoCameraTypes Types)> CreatePrepare;
  std::function<TKoBaseThread*(TKoVideoFormat Format, TKoProtocolVersion Version, TKoCameraTypes Types)>
      CreateSearch;
  std::function<bool(TKoBaseThread* Thread)> ResultOf;
  // The URL-table probe's findings.
  std::function<void(TKoBaseThread* Thread, std::string& URL, std::string& Models, TKoCameraTypes& Devices)>
      CamDevicesOf;
  // Stores what a probe or a search found on the camera; main thread, in
  // the camera's end handler, before the camera's events. May be empty.
  std::function<void(TKoBaseThread* Thread)> Store;
};

// Fills the factories of a camera being made. The discovery module registers
// one at package start; nil removes it (cameras then have no threads until a
// test installs its doubles). Any thread.
class TKoCamera;
using TKoCamDiscoveryCreator = std::function<void(TKoCamera* Camera, TKoCamDiscoveryFactory& Discovery,
                                                  TKoSetPropertyFactory& SetProperty)>;
void KoxRegisterCamDiscoveryCreator(TKoCamDiscoveryCreator Creator);
TKoCamDiscoveryCreator KoxCamDiscoveryCreator();

// The state and operations of the camera's commands, owned by the camera.
// Main thread, apart from the lock.
class TKoCamCommands {
public:
  struct THooks {
    // OnSetProperty's report (0 success, 1 failure); held back while a
    // store bracket is open.
    std::function<void(bool Success)> EndApplyProperties;
    // A configuration write succeeded: the camera re-reads the group.
    std::function<void(TKoCamPropertyGroup Group, TKoBaseThread* Thread)> PropertyWritten;
  };

  explicit TKoCamCommands(const IKoIPCamValues& Camera);
  // Locks for good, stops the command and set-property threads and drops the
  // queued writes without a report.
  ~TKoCamCommands() { Shutdown(); }
  // What the destructor does, for an owner that must stop the threads before
  // its own members go. Idempotent.
  void Shutdown();
  TKoCamCommands(const TKoCamCommands&) = delete;
  TKoCamCommands& operator=(const TKoCamCommands&) = delete;

  TKoCommandLock& CommandLock() { return FLock; }
  void LockCommands() { FLock.Lock(); }
  void UnlockCommands() { FLock.Unlock(); }
  bool AreCommandsLocked() const { return FLock.IsLocked(); }
  void BeginStore() { FLock.BeginStore(); }
  void EndStore() { FLock.EndStore(); }
  bool IsStoring() const { return FLock.IsStoring(); }

  TKoSendMode CommandMode() const { return FMode; }
  // Stores only while commands are not locked.
  void SetSendModeCMD(TKoSendMode Value);
  void SetHooks(THooks Hooks) { FHooks = std::move(Hooks); }
  void SetSetPropertyFactory(TKoSetPropertyFactory Factory) { FFactory = std::move(Factory); }

  // Runs URL (then URL2 when the first succeeded and URL2 is not empty) in
  // the command thread. False at once while commands are locked (another
  // command runs) or for a camera that is no IP camera. kosmNoWait: True, the
  // outcome reaches ThreadDone; kosmWait: the outcome, after ThreadDone ran.
  // ThreadDone (may be empty) runs on the main thread after the lock is
  // released and the result stored; it must not unlock itself.
  bool MultiExecute(const std::string& URL, TKoCamCommand Cmd, TNotifyEvent ThreadDone);
  bool MultiExecute2(const std::string& URL1, const std::string& URL2, TKoCamCommand Cmd,
                     TNotifyEvent ThreadDone);
  // Waits for the command thread in the slot, if any; True.
  bool WaitThreadExecute();
  TKoCamCommandThread* CommandThread() const { return FCommandThread; }
  // The last command's or write's outcome.
  bool ResultFlag() const { return FResult; }

  // Queues a configuration write; the writes run one at a time in the
  // set-property slot, each reported through EndApplyProperties. Nothing for
  // an empty URL or brand set, inside a store bracket or for a camera that
  // is no IP camera; a failure report while a command holds the lock.
  void SetProperty(TKoCamPropertyGroup CameraProperty, const std::string& URL);
  TKoBaseThread* SetPropertyThread() const { return FSetPropertyThread; }
  size_t QueuedProperties() const { return FQueue.size(); }

  // Aborts the running command and write (the queued writes fail, reported
  // with status 1) and the Foscam, Panasonic, prepare and search threads; the
  // D-Link, Axis and URL-table probes are left to finish. True when any of
  // the aborted threads was there.
  bool Abort();

  // Runs Thread (made suspended, not started) in Slot, which must be empty:
  // kosmNoWait returns at once with False and Done reports the outcome;
  // kosmWait waits (Done runs during the wait) and returns the outcome. The
  // thread is freed by itself or here; Done runs on the main thread with the
  // thread still alive. Nothing (False, Done not called) while commands are
  // locked, for a camera that is no IP camera, or without a thread; Started
  // (when given) tells whether the thread was started.
  using TSlotDone = std::function<void(TKoBaseThread* Thread, bool Result)>;
  bool RunInSlot(TKoCamThreadSlot Slot, TKoBaseThread* Thread,
                 const std::function<bool(TKoBaseThread*)>& ResultOf, TSlotDone Done,
                 bool* Started = nullptr);
  TKoBaseThread* SlotThread(TKoCamThreadSlot Slot) const { return FSlots[Slot]; }

private:
  struct TJob {
    TKoCamPropertyGroup Group;
    std::string URL;
  };
  void ThreadExecuteDone(TKoCamCommandThread* Thread, const TNotifyEvent& ThreadDone);
  void StartNextProperty();
  void ThreadDoneSetProperty(TKoBaseThread* Thread, TKoCamPropertyGroup Group);
  void Report(bool Success);

  const IKoIPCamValues& FCamera;
  TKoCommandLock FLock;
  TKoSendMode FMode = kosmWait;
  bool FResult = false;
  bool FDestroying = false;
  THooks FHooks;
  TKoSetPropertyFactory FFactory;
  TKoCamCommandThread* FCommandThread = nullptr;
  TKoBaseThread* FSetPropertyThread = nullptr;
  TKoBaseThread* FSlots[kctsCount] = {};
  std::deque<TJob> FQueue;
};

}  // namespace kelvora
