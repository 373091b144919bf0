/*
 * Finds out which camera answers at an address and loads its configuration, on worker threads. A
 * search checks the connection, runs the brand probes in parallel, and tries the URL-table rows
 * only when no brand matched; after a brand match a preparation thread reads the settings into the
 * camera. The work of each thread runs inside RunBody and ends in FTResult, while Abort passes a
 * stop on to open requests and child threads. Child pointers are shared with the aborting thread
 * under FChildLock. The factories at the end let the camera create these threads and fetch their
 * results through the base type.
 */
#include "camera/fmxZkoSearchCamThreads.h"

#include <algorithm>
#include <exception>

#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "net/fmxZkoInetRtsp.h"
#include "net/fmxZkoURL.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text and its length stay
// as they are.
std::string Lower(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

// The search is case-sensitive: callers that look for markup or keys pass a lowered text and a
// lower-case key.
bool Has(const std::string& Text, std::string_view Key) { return Text.find(Key) != std::string::npos; }

// The text of a reply as the camera's own requests give it.
std::string ReplyText(const std::string& Bytes) {
  std::string text = KoUtf8ToString(Bytes);
  // An empty text from non-empty bytes is taken as a failed UTF-8 conversion, so the bytes are
  // converted again as ANSI; an empty reply stays empty.
  if (text.empty() && !Bytes.empty()) text = KoAnsiStringToString7(Bytes);
  return text;
}

// The brand reads of the control layer take an abort flag they may raise.
bool RunRead(TKoCamAPIGetFunction Read, IKoIPCamValues* Camera, std::atomic<bool>& Abort) {
  if (!Read) return false;
  // The read takes a plain bool, not the atomic flag, so a local one stands in and is copied back
  // afterwards. The copy can raise Abort but does not clear it.
  bool aborted = false;
  const bool ok = Read(Camera, aborted);
  if (aborted) Abort.store(true);
  return ok;
}

}  // namespace

// ---- TKoBaseCamThread ----

TKoBaseCamThread::TKoBaseCamThread(TKoCamera* AOwner, bool CreateSuspended)
    : TKoBaseThread(CreateSuspended), FOwner(AOwner) {}

void TKoBaseCamThread::Abort() {
  // The flag is set before the lock is taken. If the request's handle callback gets the lock
  // first, the signal is found and raised here; if it comes later, it sees the flag and raises the
  // signal itself. With the order reversed an abort could slip between the two.
  FTAbort.store(true);
  TKoBaseThread::Abort();
  TKoxMutexLock lock(FAbortLock);
  if (FInetAbort) FInetAbort->Raise();
}

void TKoBaseCamThread::RunBody(const std::function<void()>& Body) {
  IsState.store(kotsRun);
  // Declared outside the try block, so its destructor runs after a catch has stored False: the
  // result is settled before the finisher acts.
  TKoStateFinisher finish(this);
  SetName();
  try {
    Body();
  } catch (const std::exception&) {
    FTResult.store(false);
  } catch (...) {
    FTResult.store(false);
  }
}

// Starts one GET with the camera's own parameters. It refuses when aborted, without an owner,
// while commands are locked or for a device that is no IP camera, so a caller that holds a store
// bracket gets no reply here.
bool TKoBaseCamThread::BeginRequest(TKoCamRequest& Request, const std::string& URL, TKoTimeOut TimeOut) {
  if (IsAborted() || !FOwner || FOwner->AreCommandsLocked() || FOwner->DeviceType() != kodtIPCamera)
    return false;
  return Request.Get(
      URL, TKoCamRequest::CameraParams(*FOwner, TimeOut), [this] { return IsAborted(); },
      [this](TKoInetAbortRef Ref) {
        TKoxMutexLock lock(FAbortLock);
        FInetAbort = Ref;
        // An abort that came before the handle existed.
        if (FTAbort.load() && Ref) Ref->Raise();
      });
}

// Reads a whole reply in pieces of up to 16384 bytes. A failed request or an abort gives an empty
// string, but a read that fails part way ends the loop like the end of the body, and the bytes
// received so far are returned.
std::string TKoBaseCamThread::Fetch(const std::string& URL) {
  TKoCamRequest request;
  if (!BeginRequest(request, URL, FOwner ? FOwner->SearchHTTPTimeOut() : kotMedium)) return {};
  std::string body;
  std::vector<char> chunk(16384);
  for (;;) {
    Cardinal got = 0;
    if (!request.Read(chunk.data(), static_cast<Cardinal>(chunk.size()), got) || got == 0) break;
    body.append(chunk.data(), got);
    // The last piece may run past the limit, so the body is cut back to exactly kReplyLimit.
    if (body.size() >= kReplyLimit) {
      body.resize(kReplyLimit);
      break;
    }
    if (IsAborted()) return {};
  }
  return IsAborted() ? std::string() : body;
}

// Tests a candidate picture address. It does not read to the end, because an MJPEG stream goes on
// for as long as the connection is open.
bool TKoBaseCamThread::FetchPicture(const std::string& URL) {
  TKoCamRequest request;
  const bool ok = BeginRequest(request, URL, FOwner->MJPEGTimeOut());
  if (!ok) {
    // A busy camera gets a pause before the next candidate.
    if (request.Status() == 504) KoxWaitUntil([this] { return IsAborted(); }, 1000);
    return false;
  }
  // One read: enough of a stream or a snapshot to see a JPEG in it.
  constexpr Cardinal kProbeRead = 1048576;
  // One megabyte for each running row, so ten rows at once hold ten; it is kept on the heap
  // because a thread's stack may not have that room.
  std::vector<char> buffer(kProbeRead);
  Cardinal got = 0;
  if (!request.Read(buffer.data(), kProbeRead, got) || got == 0 || IsAborted()) return false;
  return KoIsMJPEGProbeReply(std::string_view(buffer.data(), got));
}

// ---- TSetPropertyThread ----

TSetPropertyThread::TSetPropertyThread(TKoCamera* AOwner, const std::string& URL)
    : TKoBaseCamThread(AOwner), CMDURL(URL) {}

void TSetPropertyThread::Execute() {
  RunBody([this] {
    if (!IsAborted()) FTResult.store(FOwner->ExecuteURL(CMDURL));
  });
}

// ---- TPrepareThread ----

TPrepareThread::TPrepareThread(TKoCamera* AOwner, TKoCameraTypes IPCameraTypes,
                               TKoProtocolVersion ProtocolVersion, bool CreateSuspended)
    : TKoBaseCamThread(AOwner, CreateSuspended),
      FIPCameraTypes(IPCameraTypes),
      FProtocolVersion(ProtocolVersion) {}

// Reads the configuration of one brand, the first that matches in this order: a set with both
// Foscam and Axis is read as Foscam. A set with none of the four brands gives False.
void TPrepareThread::Execute() {
  RunBody([this] {
    bool ok = false;
    if (FIPCameraTypes.Contains(koctFoscam))
      ok = FProtocolVersion == kopvVer1_2 ? PrepareFoscamVer1_2() : PrepareFoscam();
    else if (FIPCameraTypes.Contains(koctPanasonic))
      ok = PreparePanasonic();
    else if (FIPCameraTypes.Contains(koctDLink))
      ok = PrepareDLink();
    else if (FIPCameraTypes.Contains(koctAxis))
      ok = PrepareAxis();
    // An abort makes the result False, but values already stored in the camera stay there.
    FTResult.store(ok && !IsAborted());
  });
}

// Fills in picture settings as constants; the setters store and send nothing. A negative
// Brightness keeps the stored one, and Colours false leaves contrast, saturation, sharpness and
// hue untouched, as PrepareAxis asks for.
void TPrepareThread::StoreFixedImageValues(TKoVideoResolution Resolution, Integer Brightness, bool Colours) {
  TKoCamera* cam = FOwner;
  cam->DoSetVideoResolution(Resolution);
  cam->DoSetQuality(qtStandard);
  cam->DoSetFocusType(kocfFocusAuto);
  cam->DoSetFocusDistance(1);
  if (Brightness >= 0) cam->DoSetBrightness(Brightness);
  if (Colours) {
    cam->DoSetContrast(4);
    cam->DoSetSaturation(50);
    cam->DoSetSharpness(50);
    cam->DoSetHue(50);
  }
  cam->DoSetVideoMode(vm50HZ);
  cam->DoSetFlip(0);
}

void TPrepareThread::ClearUsers() {
  TKoCamUserCollection* users = FOwner->Users();
  // Inside an update bracket, so no hook sends the removals to the camera.
  users->BeginUpdate();
  users->Clear();
  users->EndUpdate();
}

bool TPrepareThread::PrepareFoscam() {
  TKoCamera* cam = FOwner;
  // The access level must have been stored before this thread starts; SearchCameraToIP does that
  // before Prepare runs. With uaNone there is nothing the account could read.
  if (IsAborted() || cam->UserAccess() == uaNone) return false;
  RunRead(TKoFoscamAPI_Ver1::GetGetFunc(kocpImageSettings), cam, FTAbort);
  if (IsAborted()) return false;
  // One get_params reply feeds all the parsers below, so the camera is asked once. The lowered
  // copy serves the refusal test alone; the parsers get the original, since names and passwords
  // depend on case.
  const std::string reply = ReplyText(Fetch(TKoFoscamAPI_Ver1::GetCGI(cam, "get_params", "")));
  // Parsers fed a refusal would store their defaults over the tree.
  if (IsAborted() || !TIsFoscamThread::Answered(Lower(reply))) return false;
  TKoFoscamAPI_Ver1::ParseCameraParameters(cam, reply);
  TKoFoscamAPI_Ver1::ParseUsers(cam, reply);
  TKoFoscamAPI_Ver1::ParseNetwork(cam, reply);
  TKoFoscamAPI_Ver1::ParseDateTime(cam, reply);
  TKoFoscamAPI_Ver1::ParseWirelessLan(cam, reply);
  TKoFoscamAPI_Ver1::ParseADSL(cam, reply);
  TKoFoscamAPI_Ver1::ParseMailService(cam, reply);
  TKoFoscamAPI_Ver1::ParseFtpService(cam, reply);
  TKoFoscamAPI_Ver1::ParseAlarmService(cam, reply);
  TKoFoscamAPI_Ver1::ParseDecoder(cam, reply);
  cam->Parameters()->DoSetUPnPtoMapPort(KoKeyValue(reply, "upnp_enable") == "1");
  // Neither this read nor the image settings read above decides the result: once get_params was
  // answered the preparation counts as done.
  RunRead(TKoFoscamAPI_Ver1::GetGetFunc(kocpPTZSettings), cam, FTAbort);
  return true;
}

bool TPrepareThread::PrepareFoscamVer1_2() {
  using API = TKoFoscamAPI_Ver1_2;
  TKoCamera* cam = FOwner;
  if (IsAborted() || cam->UserAccess() == uaNone) return false;
  // Once aborted, this answers False without a request, so the remaining reads below fall through
  // quickly.
  const auto read = [&](TKoCamAPIGetFunction Read) { return !IsAborted() && RunRead(Read, cam, FTAbort); };
  // Only this read decides the result; when one of the later groups fails, the others are still
  // read.
  const bool answered = read(&API::GetCameraParameters);
  read(&API::GetDecoderAndVideoResolution);
  read(&API::GetImageSettings);
  if (!IsAborted()) {
    // The bracket holds the command lock, under which no request starts, so its scope must end
    // before the reads that follow.
    TKoStoreBracket store(*cam);
    cam->Parameters()->ADSL()->Init(false, "", "");  // the brand has none
  }
  for (TKoCamAPIGetFunction r :
       {&API::GetUsers, &API::GetNetwork, &API::GetDateTime, &API::GetWirelessLan, &API::GetFtpService,
        &API::GetMailService, &API::GetAlarmService, &API::GetLedSettings, &API::GetPTZSettings})
    read(r);
  return answered;
}

bool TPrepareThread::PreparePanasonic() {
  TKoCamera* cam = FOwner;
  if (IsAborted() || cam->UserAccess() == uaNone) return false;
  // Has to come before the store bracket, whose command lock would stop the request. The fixed
  // values go in even when the read failed, but the result is then False.
  const bool read = RunRead(&TKoPanasonicAPI::GetImageSettings, cam, FTAbort);
  if (IsAborted()) return false;
  // The store bracket holds the commands locked while the values go in.
  TKoStoreBracket store(*cam);
  TKoCameraParameters* params = cam->Parameters();
  params->SetID("");
  params->SetVersion("");
  params->SetAliasFromAPI("Panasonic Camera");
  params->WirelessLan()->Clear();
  // The brightness read stays; the fixed value only stands in for no reply.
  StoreFixedImageValues(ko640_480, read ? -1 : 8, true);
  ClearUsers();
  return read;
}

bool TPrepareThread::PrepareDLink() {
  TKoCamera* cam = FOwner;
  if (IsAborted() || cam->UserAccess() == uaNone) return false;
  // Read before the bracket locks the commands. Here brightness 8 is stored whether or not the
  // camera replied.
  const bool read = RunRead(&TKoDLinkAPI::GetCameraParameters, cam, FTAbort);
  if (IsAborted()) return false;
  // The store bracket holds the commands locked while the values go in.
  TKoStoreBracket store(*cam);
  cam->Parameters()->WirelessLan()->Clear();
  StoreFixedImageValues(ko640_480, 8, true);
  ClearUsers();
  return read;
}

bool TPrepareThread::PrepareAxis() {
  TKoCamera* cam = FOwner;
  if (IsAborted() || cam->UserAccess() == uaNone) return false;
  // Start with "param"; when its list has no "properties", "view/param" is requested and stored
  // instead. The camera thus keeps the name of the script whose list is parsed below.
  cam->DoSetAxisParamScriptName("param");
  std::string reply = ReplyText(Fetch(TKoAxisAPI::GetCGI(cam, "param", "action=list")));
  if (!IsAborted() && !Has(Lower(reply), "properties")) {
    reply = ReplyText(Fetch(TKoAxisAPI::GetCGI(cam, "view/param", "action=list")));
    cam->DoSetAxisParamScriptName("view/param");
  }
  // A reply without the list ends here, before a parser could store anything from it.
  if (IsAborted() || !Has(Lower(reply), "properties")) return false;
  {
    TKoStoreBracket store(*cam);
    TKoAxisAPI::ParseCameraParameters(cam, reply);
    TKoAxisAPI::ParseNetwork(cam, reply);
    TKoAxisAPI::ParseDateTime(cam, reply);
    TKoAxisAPI::ParseMailService(cam, reply);
    TKoAxisAPI::ParseFtpService(cam, reply);
    TKoAxisAPI::ParsePTZSettings(cam, reply);
    TKoCameraParameters* params = cam->Parameters();
    params->WirelessLan()->Clear();
    params->ADSL()->Init(false, "", "");
    params->DoSetUPnPtoMapPort(Lower(KoLineValue(reply, "Network.UPnP.Enabled")) == "yes");
    StoreFixedImageValues(koDefault, 8, false);
  }
  // Runs after the bracket has closed, because it sends a request of its own. Its failure does not
  // change the result.
  if (!IsAborted()) RunRead(&TKoAxisAPI::GetUsers, cam, FTAbort);
  return true;
}

// ---- brand probes ----

TCamThread::TCamThread(TKoCamera* AOwner, const std::string& IP, Word Port)
    : TKoBaseCamThread(AOwner), FIP(IP), FPort(Port) {}

// Creates the probe for one brand, or nullptr for a type without one. The caller owns the thread
// and has to start it.
TCamThread* TCamThread::NewProbe(TKoCameraType Brand, TKoCamera* AOwner, const std::string& IP, Word Port) {
  switch (Brand) {
    case koctFoscam:
      return new TIsFoscamThread(AOwner, IP, Port, true);
    case koctPanasonic:
      return new TIsPanasonicThread(AOwner, IP, Port, true);
    case koctDLink:
      return new TIsDLinkThread(AOwner, IP, Port, true);
    case koctAxis:
      return new TIsAxisThread(AOwner, IP, Port, true);
    default:
      return nullptr;
  }
}

// Reached through the Store callback of the factory. SearchCameraToIP does not call it: it merges
// the levels of its probes and writes the camera once.
void TCamThread::StoreFindings() { FOwner->DoSetUserAccess(FUserAccess.load()); }

// One step of the access ladder. A step that fails or is aborted keeps the level reached before,
// and the callers' && chains then skip the higher requests. Since Level simply overwrites, the
// steps must come in rising order.
bool TCamThread::Rung(bool Condition, TKoUserAccess Level) {
  if (IsAborted() || !Condition) return false;
  FUserAccess.store(Level);
  return true;
}

std::string TCamThread::FetchLower(const std::string& URL) { return Lower(Fetch(URL)); }

TIsFoscamThread::TIsFoscamThread(TKoCamera* AOwner, const std::string& IP, Word Port, bool CreateSuspended)
    : TCamThread(AOwner, IP, Port) {
  (void)CreateSuspended;  // started by the caller once it holds the thread
}

bool TIsFoscamThread::Answered(const std::string& LowerReply) {
  // rfind with position 0 compares at the start only, so the text "<html>" further inside a reply
  // does not count as a refusal. The reply must be lowered first, or "<HTML>" would pass as an
  // answer.
  return !LowerReply.empty() && LowerReply.rfind("<html>", 0) != 0;
}

void TIsFoscamThread::StoreFindings() {
  TCamThread::StoreFindings();
  // A probe that found nothing leaves the camera's protocol version as it was.
  if (FTResult.load()) FOwner->DoSetProtocolVersion(FProtocolVersion.load());
}

// Climbs from uaPresent to uaAdmin with one script per level. For a visitor's account
// get_camera_params answers and camera_control is refused: the level stays uaVisitor, get_params
// is not requested, and the camera still counts as found.
bool TIsFoscamThread::ProbeVer1() {
  const std::string user = FOwner->UserName(), pwd = FOwner->UserPassword();
  const auto cgi = [&](const char* Script) {
    return FetchLower(TKoFoscamAPI_Ver1::DoGetCGI(FIP, FPort, Script, user, pwd, "", false));
  };
  if (!Rung(Has(cgi("get_status"), "sys_ver="), uaPresent)) return false;
  FProtocolVersion.store(kopvVer1);
  if (Rung(Answered(cgi("get_camera_params")), uaVisitor) &&
      Rung(Answered(cgi("camera_control")), uaOperator))
    Rung(Answered(cgi("get_params")), uaAdmin);
  return true;
}

// The same ladder for the other protocol. The title of the start page identifies the camera, then
// each command must return its own key word, not just any reply.
bool TIsFoscamThread::ProbeVer1_2() {
  const std::string user = FOwner->UserName(), pwd = FOwner->UserPassword();
  const std::string root = FetchLower("http://" + GetHTTPHost(FIP, FPort) + "/");
  if (!Rung(Has(root, "<title>ipcam client</title>") || Has(root, "<title>foscam</title>"), uaPresent))
    return false;
  FProtocolVersion.store(kopvVer1_2);
  const auto cmd = [&](const char* Cmd) {
    return FetchLower(TKoFoscamAPI_Ver1_2::DoGetCGI(FIP, FPort, Cmd, user, pwd, ""));
  };
  if (Rung(Has(cmd("getDevInfo"), "devname"), uaVisitor) &&
      Rung(Has(cmd("getPTZSpeed"), "speed"), uaOperator))
    Rung(Has(cmd("getIOAlarmConfig"), "alarmlevel"), uaAdmin);
  return true;
}

void TIsFoscamThread::Execute() {
  RunBody([this] {
    bool found = ProbeVer1();
    // The second protocol is tried only when the first found nothing, so a camera of the first
    // kind gets no requests for the other.
    if (!found && !IsAborted()) found = ProbeVer1_2();
    FTResult.store(found && !IsAborted());
  });
}

TIsPanasonicThread::TIsPanasonicThread(TKoCamera* AOwner, const std::string& IP, Word Port,
                                       bool CreateSuspended)
    : TCamThread(AOwner, IP, Port) {
  (void)CreateSuspended;
}

// Reads the level from one lowered control page. With a control name but no "resolution=" it is
// uaPresent; with "resolution=" it is uaVisitor, or uaOperator when the direction link and
// "panleft" are there too. uaAdmin cannot come out of this page.
TKoUserAccess TIsPanasonicThread::LevelOfPage(const std::string& R) {
  if (!Has(R, "<title>nphpantiltcontrol</title>") && !Has(R, "nphcontrolcamera")) return uaNone;
  if (!Has(R, "resolution=")) return uaPresent;
  return Has(R, "nphcontrolcamera?direction") && Has(R, "panleft") ? uaOperator : uaVisitor;
}

void TIsPanasonicThread::Execute() {
  RunBody([this] {
    const std::string r = FetchLower(TKoPanasonicAPI::DoGetCGI(
        FIP, FPort, "nphPanTiltControl", FOwner->UserName(), FOwner->UserPassword(), "Mode=Disp"));
    const TKoUserAccess level = LevelOfPage(r);
    // The level is already known, so Rung serves to store it, unless the page was not recognised
    // or the probe was aborted.
    const bool found = Rung(level != uaNone, level);
    FTResult.store(found && !IsAborted());
  });
}

TIsDLinkThread::TIsDLinkThread(TKoCamera* AOwner, const std::string& IP, Word Port, bool CreateSuspended)
    : TCamThread(AOwner, IP, Port) {
  (void)CreateSuspended;
}

void TIsDLinkThread::StoreFindings() {
  TCamThread::StoreFindings();
  FOwner->DoSetDLinkModelIndex(FModelIndex.load());
}

// Accepts either of two page layouts. Each needs both of its keys, so a foreign page that merely
// says "product" is not taken for this brand.
bool TIsDLinkThread::IsProbePage(const std::string& Reply) {
  const std::string lower = Lower(Reply);
  return (Has(lower, "product") && Has(lower, "cameraname")) ||
         (Has(lower, "system.modelname") && Has(lower, "system.serialnumber"));
}

Integer TIsDLinkThread::ModelIndexOfProbePage(const std::string& Reply) {
  // Either probe page names the model its own way.
  return TKoDLinkAPI::GetModelIndex(TKoDLinkAPI::GetModelNameOfProbeReply(Reply));
}

void TIsDLinkThread::Execute() {
  RunBody([this] {
    const std::string base = "http://" + GetHTTPHost(FIP, FPort);
    // Fetched without lowering, because the model name is taken from this same reply below;
    // IsProbePage lowers its own copy.
    std::string reply = Fetch(base + "/eng/admin/st_device.cgi");
    bool found = IsProbePage(reply);
    if (!found && !IsAborted()) {
      reply = Fetch(base + "/cgi-bin/admin/getparam.cgi");
      found = IsProbePage(reply);
    }
    found = Rung(found, uaPresent);
    if (found) {
      const Integer index = ModelIndexOfProbePage(reply);
      // Index 0 stands for a model that was not recognised. The camera is then still found, but
      // stays at uaPresent, since the snapshot address is built from the index.
      if (index != 0) {
        FModelIndex.store(index);
        const std::string user = FOwner->UserName(), pwd = FOwner->UserPassword();
        // Lowering changes the bytes of a picture, which does no harm here: the reply is only
        // tested for being empty and for "<html>".
        const std::string snapshot =
            FetchLower(TKoDLinkAPI::DoGetSnapshopCommand(FIP, FPort, user, pwd, index));
        const auto named = [&](const char* Path) {
          const std::string r = FetchLower(base + Path);
          return Has(r, "<cameraname>") && Has(r, "</cameraname>");
        };
        if (Rung(!snapshot.empty() && !Has(snapshot, "<html>"), uaVisitor) &&
            Rung(named("/eng/admin/adv_lan.cgi"), uaOperator))
          Rung(named("/eng/admin/tools_admin.cgi"), uaAdmin);
      }
    }
    FTResult.store(found && !IsAborted());
  });
}

TIsAxisThread::TIsAxisThread(TKoCamera* AOwner, const std::string& IP, Word Port, bool CreateSuspended)
    : TCamThread(AOwner, IP, Port) {
  (void)CreateSuspended;
}

// Works on a lowered parameter list: "properties." marks the brand, "image." raises the level to
// uaVisitor, and "root.ptz" on top of that to uaOperator.
TKoUserAccess TIsAxisThread::LevelOfList(const std::string& R) {
  if (!Has(R, "properties.")) return uaNone;
  if (!Has(R, "image.")) return uaPresent;
  return Has(R, "root.ptz") ? uaOperator : uaVisitor;
}

void TIsAxisThread::Execute() {
  RunBody([this] {
    const std::string user = FOwner->UserName(), pwd = FOwner->UserPassword();
    const auto cgi = [&](const char* Script, const char* Params) {
      return FetchLower(TKoAxisAPI::DoGetCGI(FIP, FPort, Script, user, pwd, Params));
    };
    std::string r = cgi("view/param", "action=list");
    if (!Has(r, "properties.") && !IsAborted()) r = cgi("param", "action=list");
    const TKoUserAccess level = LevelOfList(r);
    const bool found = Rung(level != uaNone, level);
    // The account list is requested only after uaOperator was reached; a list without "root.ptz"
    // stays at uaVisitor.
    if (found && level == uaOperator) Rung(Has(cgi("pwdgrp", "action=get"), "admin=\""), uaAdmin);
    FTResult.store(found && !IsAborted());
  });
}

// ---- URL-table rows ----

TIsCamDeviceThread::TIsCamDeviceThread(TKoCamera* AOwner, const std::string& AURL)
    : TKoBaseCamThread(AOwner), URL(AURL) {}

void TIsCamDeviceThread::Execute() {
  RunBody([this] {
    // The expanded address replaces the template, so after a hit URL can be played as it is. Other
    // threads read it after WaitFor.
    URL = PrepareURL(static_cast<const IKoIPCamValues&>(*FOwner), URL);
    // The scheme is tested on a lowered copy, while the request uses URL itself, whose path and
    // credentials may depend on case. A row with neither scheme fails without a request.
    const std::string lower = Lower(URL);
    bool ok = false;
    if (Has(lower, "http://"))
      ok = FetchPicture(URL);
    else if (Has(lower, "rtsp://"))
      ok = CheckRTSP_URL(FOwner->Agent(), URL, FOwner->UserName(), FOwner->UserPassword(),
                         FOwner->SearchRTSPTimeOut(), FOwner->RTSPPort());
    FTResult.store(ok && !IsAborted());
  });
}

TIsCamDevicesThread::TIsCamDevicesThread(TKoCamera* AOwner, TKoCameraTypes ACameraTypes,
                                         TKoVideoFormat AVideoFormat, bool CreateSuspended)
    : TKoBaseCamThread(AOwner), CameraTypes(ACameraTypes), VideoFormat(AVideoFormat) {
  (void)CreateSuspended;
}

TIsCamDevicesThread::~TIsCamDevicesThread() {
  // Search empties the slots itself; this catches rows left behind when an exception ended it
  // early.
  for (TIsCamDeviceThread* t : FSlots) delete t;
}

void TIsCamDevicesThread::Abort() {
  // Raises the flag before visiting the slots. Search tests that flag after it fills a slot, so a
  // row added at the same moment is stopped by one side or the other.
  TKoBaseCamThread::Abort();
  AbortSlots();
}

void TIsCamDevicesThread::AbortSlots() {
  TKoxMutexLock lock(FChildLock);
  for (TIsCamDeviceThread* t : FSlots)
    if (t) t->Abort();
}

void TIsCamDevicesThread::Execute() {
  RunBody([this] {
    Models.clear();
    Search(CameraTypes, Devices, URL, Models);
    FTResult.store(!URL.empty() && !IsAborted());
  });
}

// Waits for Done or an abort in rounds of at most one second, enforcing the time-out of each row.
// With a limit of 3000, a row started at 10000 and the clock at 12400, the round lasts 600 ms and
// the next one aborts the row. A limit of 0 switches the cut-off off.
void TIsCamDevicesThread::WaitSlots(const std::function<bool()>& Done) {
  const Int64 limit = FOwner->CameraSearchTimeOut();
  while (!Done() && !IsAborted()) {
    // Rows past the search time-out are cut off; the next one due bounds
    // this round.
    Int64 wait = 1000;
    if (limit > 0) {
      const Int64 now = KoxSteadyMs();
      // Released before the wait below, otherwise an Abort from another thread would be stuck
      // until the round ends.
      TKoxMutexLock lock(FChildLock);
      for (TIsCamDeviceThread* t : FSlots) {
        if (!t || t->IsFinished() || t->StartTick() == 0) continue;
        const Int64 left = t->StartTick() + limit - now;
        if (left <= 0)
          t->Abort();
        else
          wait = std::min(wait, left);
      }
    }
    KoxWaitUntil([&] { return Done() || IsAborted(); }, static_cast<uint32_t>(std::max<Int64>(wait, 1)));
  }
}

// Empties a slot, waits for its thread and deletes it. The outputs change only when the row
// succeeded.
bool TIsCamDevicesThread::TakeSlot(size_t Index, TKoCameraTypes& Devices, std::string& URL,
                                   std::string& Models) {
  TIsCamDeviceThread* t = nullptr;
  {
    TKoxMutexLock lock(FChildLock);
    // Once the pointer is out of the slot AbortSlots cannot reach the thread, so it can be joined
    // and deleted without holding the lock during a long wait.
    std::swap(t, FSlots[Index]);
  }
  if (!t) return false;
  t->WaitFor();
  const bool ok = t->TResult();
  if (ok) {
    URL = t->URL;
    Models = t->Models;
    Devices = t->Devices;
  }
  delete t;
  return ok;
}

// Waits until some row has finished and frees its slot. True means that row was a hit; False means
// it failed or the wait was aborted, and the caller tells these apart with IsAborted.
bool TIsCamDevicesThread::CollectOne(TKoCameraTypes& Devices, std::string& URL, std::string& Models) {
  // Only this thread changes the slots: reading them here needs no lock.
  const auto finished = [this]() -> size_t {
    for (size_t i = 0; i < FSlots.size(); ++i)
      if (FSlots[i] && FSlots[i]->IsFinished()) return i;
    return FSlots.size();
  };
  WaitSlots([&] { return finished() < FSlots.size(); });
  const size_t i = finished();
  if (i == FSlots.size()) return false;
  return TakeSlot(i, Devices, URL, Models) && !URL.empty();
}

// Runs the matching table rows in order, several at once: with four slots rows 0 to 3 start
// together and the next one waits until a slot is free. The first hit collected stops the search.
// When the table is used up, the rows still running are left to finish and may yet succeed.
void TIsCamDevicesThread::Search(TKoCameraTypes Types, TKoCameraTypes& Devices, std::string& URL,
                                 std::string& Models) {
  URL.clear();
  Models.clear();
  Devices = {};
  // Never more rows at once than the HTTP client lets reach one host.
  const Integer n = std::min<Integer>(FOwner->MaxCameraSearchThreadCount(), glKoInetMaxConnect.load());
  if (n <= 0 || IsAborted()) return;
  {
    TKoxMutexLock lock(FChildLock);
    FSlots.assign(static_cast<size_t>(n), nullptr);
  }
  const bool mjpeg = VideoFormat == kovfMJPEG;
  const TKoCamURL* table = mjpeg ? CamAnyMJPEG : CamAnyH264;
  const Integer last = mjpeg ? KO_CAM_ANY_MJPEG_LAST : KO_CAM_ANY_H264_LAST;
  bool hit = false;
  for (Integer row = 0; row <= last && !hit && !IsAborted(); ++row) {
    const TKoCamURL& entry = table[row];
    // The product is the intersection of the two sets, so a search for Axis tries the rows marked
    // for Axis; koctUnknown among the types lets every row through.
    if ((entry.Device * Types).Empty() && !Types.Contains(koctUnknown)) continue;
    // Repeats for the same row until it has a slot, so a failed row that is collected here does
    // not cost the waiting row its turn.
    for (;;) {
      const auto empty = std::find(FSlots.begin(), FSlots.end(), nullptr);
      if (empty != FSlots.end()) {
        auto* t = new TIsCamDeviceThread(FOwner, entry.URL);
        t->Models = entry.Model;
        t->Devices = entry.Device;
        {
          TKoxMutexLock lock(FChildLock);
          *empty = t;
        }
        // An abort that came before the slot was filled.
        if (FTAbort.load()) t->Abort();
        // At least 1, because WaitSlots reads 0 as not started. Set before the start so that the
        // time-out covers the whole run.
        t->FStartTick.store(std::max<Int64>(KoxSteadyMs(), 1));
        StartThread(t);
        break;
      }
      if (CollectOne(Devices, URL, Models)) {
        hit = true;
        break;
      }
      if (IsAborted()) break;
    }
  }
  if (hit || IsAborted()) AbortSlots();
  for (size_t i = 0; i < FSlots.size(); ++i) {
    if (!FSlots[i]) continue;
    WaitSlots([this, i] { return FSlots[i]->IsFinished(); });
    // Tested again for each slot, since an abort may also have ended the wait above. The results
    // then go into throwaway variables, which keeps a hit already collected from being
    // overwritten.
    if (hit || IsAborted()) {
      TKoCameraTypes d;
      std::string u, m;
      AbortSlots();
      TakeSlot(i, d, u, m);
    } else {
      // The last successful slot in slot order wins.
      TKoCameraTypes d;
      std::string u, m;
      if (TakeSlot(i, d, u, m) && !u.empty()) {
        Devices = d;
        URL = u;
        Models = m;
      }
    }
  }
  TKoxMutexLock lock(FChildLock);
  FSlots.clear();
}

// ---- TSearchCameraThread ----

TSearchCameraThread::TSearchCameraThread(TKoCamera* AOwner, TKoCameraTypes ACameraTypes,
                                         TKoProtocolVersion AProtocolVersion, TKoVideoFormat AVideoFormat,
                                         bool CreateSuspended)
    : TKoBaseCamThread(AOwner),
      VideoFormat(AVideoFormat),
      CameraTypes(ACameraTypes),
      ProtocolVersion(AProtocolVersion) {
  (void)CreateSuspended;
}

TSearchCameraThread::~TSearchCameraThread() {
  // The slots are normally empty by now; after an exception they may still hold threads, and
  // deleting a null pointer does nothing.
  for (TCamThread* t : FProbes) delete t;
  delete FIsCamDevicesThread;
  delete FPrepareThread;
}

void TSearchCameraThread::Abort() {
  TKoBaseCamThread::Abort();
  // A running preparation is left to finish: it stores a whole configuration.
  TKoxMutexLock lock(FChildLock);
  for (TCamThread* t : FProbes)
    if (t) t->Abort();
  if (FIsCamDevicesThread) FIsCamDevicesThread->Abort();
}

void TSearchCameraThread::StoreFindings() {
  // Only a table hit leaves anything to store here; for a brand match the search has already
  // written the camera.
  if (FTableURL.empty() || !FTResult.load()) return;
  // The camera now plays the row's URL directly.
  FOwner->SetURL(FTableURL);
  FOwner->Parameters()->SetAliasFromAPI(FTableModels);
  FOwner->SetCameraHost("");
  FOwner->SetCameraPort(0);
}

void TSearchCameraThread::Execute() {
  RunBody([this] {
    const bool found = SearchCamera(CameraTypes);
    FTResult.store(found && !IsAborted());
  });
}

// Stores the findings in the order Prepare needs: the access level inside SearchCameraToIP, then
// the types and the version. An empty result is stored too, so a failed search clears the types
// found earlier.
bool TSearchCameraThread::SearchCamera(TKoCameraTypes Types) {
  if (!FOwner) return false;
  TKoProtocolVersion version = ProtocolVersion;
  const TKoCameraTypes found = SearchCameraToIP(Types, FOwner->CameraHost(), FOwner->CameraPort(), version);
  ProtocolVersion = version;
  FOwner->DoSetIPCameraTypes(found);
  if (!found.Empty() && !IsAborted()) {
    FOwner->DoSetProtocolVersion(ProtocolVersion);
    Prepare();
  }
  return !FOwner->IPCameraTypes().Empty();
}

// Returns the brands that answer at the address, or those of the table row that did. Version
// changes only on a brand match; on a table hit the row's URL and model names are kept for
// StoreFindings.
TKoCameraTypes TSearchCameraThread::SearchCameraToIP(TKoCameraTypes Types, const std::string& IP, Word Port,
                                                     TKoProtocolVersion& Version) {
  // The level is written once, when the brands are known: a probe that
  // ends late cannot undo the level of the one that matched.
  if (!CheckConnect(FOwner->Agent(), "http://" + GetHTTPHost(IP, Port), FOwner->UserName(),
                    FOwner->UserPassword(), FOwner->SearchHTTPTimeOut(), Port) ||
      IsAborted()) {
    FOwner->DoSetUserAccess(uaNone);
    return {};
  }
  // An empty set means no restriction: it is filled up to koctUnknown, which also opens the URL
  // table to every row.
  if (Types.Empty())
    for (int t = 0; t <= koctUnknown; ++t) Types.Include(TKoCameraType(t));
  // A brand and its probe share the index i, here and in FProbes; the loops below rely on that.
  static constexpr TKoCameraType kBrands[4] = {koctFoscam, koctPanasonic, koctDLink, koctAxis};
  for (int i = 0; i < 4; ++i) {
    if (!Types.Contains(kBrands[i])) continue;
    TCamThread* probe = TCamThread::NewProbe(kBrands[i], FOwner, IP, Port);
    {
      TKoxMutexLock lock(FChildLock);
      FProbes[i] = probe;
    }
    if (FTAbort.load()) probe->Abort();
    StartThread(probe);
  }
  const auto allEnded = [this] {
    for (TCamThread* t : FProbes)
      if (t && !t->IsFinished()) return false;
    return true;
  };
  while (!allEnded()) {
    KoxWaitUntil([&] { return allEnded() || IsAborted(); }, 1000);
    if (IsAborted()) break;  // Abort has stopped the probes too
  }
  TKoCameraTypes result;
  TKoUserAccess level = uaNone;
  for (int i = 0; i < 4; ++i) {
    TCamThread* t = FProbes[i];
    // After an abort some probes may still be running; they count as no match and are joined
    // below.
    if (!t || !t->IsFinished() || !t->TResult()) continue;
    result.Include(kBrands[i]);
    Version = t->GetProtocolVersion();
    // The highest level wins when several brands match: uaVisitor from one and uaOperator from
    // another gives uaOperator.
    level = std::max(level, t->UserAccess());
  }
  for (int i = 0; i < 4; ++i) {
    TCamThread* t = nullptr;
    {
      TKoxMutexLock lock(FChildLock);
      // Taken out under the lock, so Abort cannot touch a probe that is being deleted. The results
      // had to be read in the loop above, because this one frees the threads.
      std::swap(t, FProbes[i]);
    }
    if (!t) continue;
    t->Terminate();
    t->WaitFor();
    if (kBrands[i] == koctDLink) FOwner->DoSetDLinkModelIndex(static_cast<TIsDLinkThread*>(t)->ModelIndex());
    delete t;
  }
  FOwner->DoSetUserAccess(IsAborted() ? uaNone : level);
  if (!result.Empty() || IsAborted()) return result;
  TKoCameraTypes devices;
  std::string url, models;
  if (!IsCamDevices(Types, devices, url, models)) return {};
  FTableURL = url;
  FTableModels = models;
  return devices;
}

// Runs the table search as a thread of its own and waits for it, so that Abort can reach it
// through FIsCamDevicesThread. The outputs are filled only on success.
bool TSearchCameraThread::IsCamDevices(TKoCameraTypes Types, TKoCameraTypes& Devices, std::string& URL,
                                       std::string& Models) {
  auto* t = new TIsCamDevicesThread(FOwner, Types, VideoFormat, true);
  {
    TKoxMutexLock lock(FChildLock);
    FIsCamDevicesThread = t;
  }
  if (FTAbort.load()) t->Abort();
  StartThread(t);
  t->WaitFor();
  {
    TKoxMutexLock lock(FChildLock);
    // Cleared under the lock before the delete below, so Abort finds either a live thread or null.
    FIsCamDevicesThread = nullptr;
  }
  const bool ok = t->TResult();
  if (ok) {
    URL = t->URL;
    Models = t->Models;
    Devices = t->Devices;
  }
  delete t;
  return ok && !URL.empty();
}

void TSearchCameraThread::Prepare() {
  // Not after a URL-table hit: the camera then plays that URL, without host.
  if (FOwner->CameraHost().empty() || !FTableURL.empty()) return;
  auto* t = new TPrepareThread(FOwner, FOwner->IPCameraTypes(), ProtocolVersion, true);
  {
    TKoxMutexLock lock(FChildLock);
    FPrepareThread = t;
  }
  StartThread(t);
  // The outcome is not looked at: a camera that was found stays found even if its settings could
  // not be read.
  t->WaitFor();
  {
    TKoxMutexLock lock(FChildLock);
    FPrepareThread = nullptr;
  }
  delete t;
}

// ---- the factories ----

namespace {

bool ResultOf(TKoBaseThread* Thread) {
  // A null pointer or a thread of another class makes the cast yield null, which counts as False.
  auto* t = dynamic_cast<TKoBaseCamThread*>(Thread);
  return t && t->TResult();
}

// Fills the callbacks for one camera. They capture the bare Camera pointer, so they must not be
// called after the camera is gone, and the threads they create belong to the caller.
void MakeFactories(TKoCamera* Camera, TKoCamDiscoveryFactory& Discovery, TKoSetPropertyFactory& SetProperty) {
  Discovery.CreateProbe = [Camera](TKoCameraType Brand, const std::string& IP, Word Port) -> TKoBaseThread* {
    return TCamThread::NewProbe(Brand, Camera, IP, Port);
  };
  Discovery.CreateCamDevices = [Camera](TKoVideoFormat Format, TKoCameraTypes Types) -> TKoBaseThread* {
    return new TIsCamDevicesThread(Camera, Types, Format, true);
  };
  Discovery.CreatePrepare = [Camera](TKoProtocolVersion Version, TKoCameraTypes Types) -> TKoBaseThread* {
    return new TPrepareThread(Camera, Types, Version, true);
  };
  Discovery.CreateSearch = [Camera](TKoVideoFormat Format, TKoProtocolVersion Version,
                                    TKoCameraTypes Types) -> TKoBaseThread* {
    return new TSearchCameraThread(Camera, Types, Version, Format, true);
  };
  Discovery.ResultOf = &ResultOf;
  Discovery.CamDevicesOf = [](TKoBaseThread* Thread, std::string& URL, std::string& Models,
                              TKoCameraTypes& Devices) {
    // For any other thread the outputs stay untouched. The fields are read without a lock, so the
    // thread must have ended.
    if (auto* t = dynamic_cast<TIsCamDevicesThread*>(Thread)) {
      URL = t->URL;
      Models = t->Models;
      Devices = t->Devices;
    }
  };
  Discovery.Store = [](TKoBaseThread* Thread) {
    // Calls the override of the actual class, so each kind of thread writes its own findings.
    if (auto* t = dynamic_cast<TKoBaseCamThread*>(Thread)) t->StoreFindings();
  };
  SetProperty.Create = [Camera](const std::string& URL) -> TKoBaseThread* {
    return new TSetPropertyThread(Camera, URL);
  };
  SetProperty.ResultOf = &ResultOf;
}

}  // namespace

// Registers the function, not finished factories: MakeFactories builds a set for the camera it is
// given.
void fmxZkoSearchCamThreads_Startup() { KoxRegisterCamDiscoveryCreator(&MakeFactories); }
void fmxZkoSearchCamThreads_Shutdown() { KoxRegisterCamDiscoveryCreator(nullptr); }

}  // namespace kelvora
