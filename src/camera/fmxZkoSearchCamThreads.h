// The camera's discovery and preparation threads: the brand probes (which
// brand answers at an address, and at which access level the camera's login
// gets in), the URL-table probe with its row probes, the search that runs
// them in turn, the preparation that reads a brand's configuration into the
// camera, and the thread that sends one configuration write.
//
// The threads run their HTTP exchanges on themselves and read the camera only
// through its guarded getters (IKoIPCamValues). Probes keep what they found
// in their own fields; a probe run alone has it stored by the camera's end
// handler on the main thread (StoreFindings), a search stores the collected
// level, brands and generation once through the camera's guarded setters and
// leaves a URL-table hit to its end handler. Abort may come from any thread:
// the child threads a thread holds are guarded by its FChildLock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "camera/fmxZkoCamera_Commands.h"
#include "foundation/fmxZkoType_Threads.h"
#include "net/fmxZkoInetTypes.h"
#include "rtl/Mutex.h"

namespace kelvora {

class TKoCamera;

// The base of every thread here.
class TKoBaseCamThread : public TKoBaseThread {
public:
  explicit TKoBaseCamThread(TKoCamera* AOwner, bool CreateSuspended = true);
  // Ends the thread's requests at once; any thread.
  void Abort() override;
  bool TResult() const { return FTResult.load(); }
  bool IsAborted() const { return FTAbort.load() || Terminated(); }
  // Stores what the thread found on the camera; main thread, from the
  // camera's end handler, after the thread has ended.
  virtual void StoreFindings() {}
  TKoCamera* Owner() const { return FOwner; }

  // A reply read is cut here: a camera's pages and lists are far smaller,
  // and a hostile peer must not fill the memory.
  static constexpr size_t kReplyLimit = 4u << 20;

protected:
  // Runs Body with the thread's state, name and an exception edge.
  void RunBody(const std::function<void()>& Body);
  // One GET with the camera's agent, proxy and credentials under its search
  // time-out profile, cut short by Abort; the body (raw bytes), empty on
  // failure, while commands are locked or once aborted.
  std::string Fetch(const std::string& URL);
  // Whether URL answers with a picture (the first read of its body), cut
  // short by Abort.
  bool FetchPicture(const std::string& URL);

  TKoCamera* const FOwner;
  std::atomic<bool> FTAbort{false};
  std::atomic<bool> FTResult{false};

private:
  bool BeginRequest(class TKoCamRequest& Request, const std::string& URL, TKoTimeOut TimeOut);
  TKoxMutex FAbortLock;
  TKoInetAbortRef FInetAbort KOX_GUARDED_BY(FAbortLock);
};

// Sends one configuration write.
class TSetPropertyThread : public TKoBaseCamThread {
public:
  TSetPropertyThread(TKoCamera* AOwner, const std::string& URL);
  TKoCamPropertyGroup CameraProperty = kocpNone;  // set by the camera before the start
  const std::string CMDURL;

protected:
  void Execute() override;
};

// Reads the configuration of the brand in IPCameraTypes into the camera.
// TResult: the brand's preparation ran unaborted and its main read answered.
class TPrepareThread : public TKoBaseCamThread {
public:
  TPrepareThread(TKoCamera* AOwner, TKoCameraTypes IPCameraTypes, TKoProtocolVersion ProtocolVersion,
                 bool CreateSuspended);

protected:
  void Execute() override;

private:
  bool PrepareFoscam();
  bool PrepareFoscamVer1_2();
  bool PreparePanasonic();
  bool PrepareDLink();
  bool PrepareAxis();
  // The fixed image values of brands whose settings are not read; Brightness
  // < 0 leaves the brightness as it is.
  void StoreFixedImageValues(TKoVideoResolution Resolution, Integer Brightness, bool Colours);
  void ClearUsers();

  const TKoCameraTypes FIPCameraTypes;
  const TKoProtocolVersion FProtocolVersion;
};

// The base of the brand probes: what the probe found, in its own fields.
class TCamThread : public TKoBaseCamThread {
public:
  TCamThread(TKoCamera* AOwner, const std::string& IP, Word Port);
  // The probe of Brand (Foscam, Panasonic, D-Link, Axis), suspended; nil for
  // another type.
  static TCamThread* NewProbe(TKoCameraType Brand, TKoCamera* AOwner, const std::string& IP, Word Port);
  virtual TKoProtocolVersion GetProtocolVersion() const { return kopvVer1; }
  TKoUserAccess UserAccess() const { return FUserAccess.load(); }
  // Stores the level (and the brand's details) on the camera.
  void StoreFindings() override;

protected:
  // Steps the level up to Level when Condition holds; False (the ladder
  // stops) when it does not or the thread was aborted.
  bool Rung(bool Condition, TKoUserAccess Level);
  // The probe's reply in lower case.
  std::string FetchLower(const std::string& URL);

  const std::string FIP;
  const Word FPort;
  std::atomic<TKoUserAccess> FUserAccess{uaNone};
};

class TIsFoscamThread : public TCamThread {
public:
  TIsFoscamThread(TKoCamera* AOwner, const std::string& IP, Word Port, bool CreateSuspended);
  TKoProtocolVersion GetProtocolVersion() const override { return FProtocolVersion.load(); }
  void StoreFindings() override;

  // A first-generation request was answered: a reply that does not begin
  // with the camera's refusal page.
  static bool Answered(const std::string& LowerReply);

protected:
  void Execute() override;

private:
  bool ProbeVer1();
  bool ProbeVer1_2();
  std::atomic<TKoProtocolVersion> FProtocolVersion{kopvVer1};
};

class TIsPanasonicThread : public TCamThread {
public:
  TIsPanasonicThread(TKoCamera* AOwner, const std::string& IP, Word Port, bool CreateSuspended);
  // The level the pan/tilt page shows (lower case), uaNone for another
  // brand's page.
  static TKoUserAccess LevelOfPage(const std::string& LowerReply);

protected:
  void Execute() override;
};

class TIsDLinkThread : public TCamThread {
public:
  TIsDLinkThread(TKoCamera* AOwner, const std::string& IP, Word Port, bool CreateSuspended);
  // Whether Reply is one of the two probe pages, and the family of the model
  // it names (0 unknown).
  static bool IsProbePage(const std::string& Reply);
  static Integer ModelIndexOfProbePage(const std::string& Reply);
  Integer ModelIndex() const { return FModelIndex.load(); }
  void StoreFindings() override;

protected:
  void Execute() override;

private:
  std::atomic<Integer> FModelIndex{0};
};

class TIsAxisThread : public TCamThread {
public:
  TIsAxisThread(TKoCamera* AOwner, const std::string& IP, Word Port, bool CreateSuspended);
  // The level the parameter list shows (lower case), at most uaOperator;
  // uaNone for no list.
  static TKoUserAccess LevelOfList(const std::string& LowerReply);

protected:
  void Execute() override;
};

// The probe of one URL-table row.
class TIsCamDeviceThread : public TKoBaseCamThread {
public:
  TIsCamDeviceThread(TKoCamera* AOwner, const std::string& URL);
  // The template until the thread runs, then the expanded URL (read after
  // the thread has ended).
  std::string URL;
  std::string Models;
  TKoCameraTypes Devices;
  // Milliseconds of the steady clock when the table probe started the row,
  // 0 before.
  Int64 StartTick() const { return FStartTick.load(); }

protected:
  void Execute() override;

private:
  friend class TIsCamDevicesThread;
  std::atomic<Int64> FStartTick{0};
};

// The URL-table probe: the rows of the table of VideoFormat whose types meet
// CameraTypes, probed in parallel slots.
class TIsCamDevicesThread : public TKoBaseCamThread {
public:
  TIsCamDevicesThread(TKoCamera* AOwner, TKoCameraTypes CameraTypes, TKoVideoFormat VideoFormat,
                      bool CreateSuspended);
  ~TIsCamDevicesThread() override;
  void Abort() override;

  const TKoCameraTypes CameraTypes;
  const TKoVideoFormat VideoFormat;
  // The result, read after the thread has ended.
  std::string URL, Models;
  TKoCameraTypes Devices;

protected:
  void Execute() override;

private:
  void Search(TKoCameraTypes Types, TKoCameraTypes& Devices, std::string& URL, std::string& Models);
  // Collects one finished slot, waiting for one; True when it gave a URL.
  bool CollectOne(TKoCameraTypes& Devices, std::string& URL, std::string& Models);
  // Waits until Done holds or the thread is aborted, aborting the rows
  // that have run longer than the camera's search time-out meanwhile.
  void WaitSlots(const std::function<bool()>& Done);
  // Takes the slot's findings when it succeeded, then frees it.
  bool TakeSlot(size_t Index, TKoCameraTypes& Devices, std::string& URL, std::string& Models);
  void AbortSlots();

  TKoxMutex FChildLock;
  // Written under FChildLock by this thread only, which reads it without:
  // a pattern the analysis cannot follow, so not annotated.
  std::vector<TIsCamDeviceThread*> FSlots;
};

// The search: brand probes in parallel, then the URL table, then the
// preparation.
class TSearchCameraThread : public TKoBaseCamThread {
public:
  TSearchCameraThread(TKoCamera* AOwner, TKoCameraTypes CameraTypes, TKoProtocolVersion ProtocolVersion,
                      TKoVideoFormat VideoFormat, bool CreateSuspended);
  ~TSearchCameraThread() override;
  void Abort() override;
  // A URL-table hit becomes the camera's URL, alias, empty host and port 0.
  void StoreFindings() override;

  const TKoVideoFormat VideoFormat;
  const TKoCameraTypes CameraTypes;
  TKoProtocolVersion ProtocolVersion;  // the search thread's

  bool SearchCamera(TKoCameraTypes Types);
  TKoCameraTypes SearchCameraToIP(TKoCameraTypes Types, const std::string& IP, Word Port,
                                  TKoProtocolVersion& Version);
  void Prepare();

protected:
  void Execute() override;

private:
  bool IsCamDevices(TKoCameraTypes Types, TKoCameraTypes& Devices, std::string& URL, std::string& Models);

  TKoxMutex FChildLock;
  // Foscam, Panasonic, D-Link, Axis. Written under FChildLock by this thread
  // only, which reads them without: not annotated, as FSlots.
  TCamThread* FProbes[4] = {};
  TIsCamDevicesThread* FIsCamDevicesThread KOX_GUARDED_BY(FChildLock) = nullptr;
  TPrepareThread* FPrepareThread KOX_GUARDED_BY(FChildLock) = nullptr;
  // The URL-table hit, stored by the end handler.
  std::string FTableURL, FTableModels;  // this thread's until it has ended
};

// The factories every camera takes when it is made.
void fmxZkoSearchCamThreads_Startup();
void fmxZkoSearchCamThreads_Shutdown();

}  // namespace kelvora
