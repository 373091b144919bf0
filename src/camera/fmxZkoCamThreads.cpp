#include "camera/fmxZkoCamThreads.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "imaging/fmxZkoJpegMarkers.h"
#include "net/fmxZkoInet.h"
#include "net/fmxZkoInetHttp.h"
#include "net/fmxZkoInetRtsp.h"
#include "net/fmxZkoNetEdge.h"
#include "net/fmxZkoSocket.h"
#include "net/fmxZkoURL.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace {

constexpr Integer kReadBufferSize = 1048576;
// The longest a chunk waits for the pipeline to take in the bytes before it.
constexpr uint32_t kBacklogWaitMs = 1000;
constexpr Int64 kDecodeErrorWindow = 60000;
constexpr Integer kMaxDecodeErrors = 5;
constexpr Integer kMaxRequestFailures = 5;
// The least pause before reconnecting after a response that ended without a
// byte (a frame's pause when that is longer).
constexpr Integer kEmptyResponsePause = 1000;
// A reply whose type names no video ends once this many of its bytes came
// without a JPEG start marker (a camera that mislabels its stream shows one
// within its first frame).
constexpr Int64 kMaxBytesWithoutJpeg = 1048576;
// Between looks for a free connection while the host's limit is used up.
constexpr Integer kConnectionSlotPause = 500;
// Why the own reader plays no https source.
constexpr const char* kOwnReaderNoTLS =
    "https needs TLS, which the camera's own reader does not have: FFmpeg or GStreamer plays it "
    "(FFMpegProperty UseFFMpeg, GStreamerProperty UseGStreamer)";
// Why it plays no source of another scheme (ftp://, file://, ...).
constexpr const char* kOwnReaderHTTPOnly =
    "it reads http:// only; FFmpeg may play it, FFMpegProperty UseFFMpeg";
// A recorded file's first image is looked for in at most this many bytes.
constexpr int64_t kMaxFirstImageScan = 64 * 1024 * 1024;

// Closes every level of a handle; the variable becomes nil.
void CloseAll(PInet& Handle) {
  for (int i = 0; Handle && i < 5; ++i) InternetCloseHandle(Handle);
}

// Back to the connected state after a request.
void CloseRequest(PInet Handle) {
  if (Handle && Handle->StepConnect >= 3) {
    PInet h = Handle;
    InternetCloseHandle(h);
  }
}

std::string ProxyText(const TKoxFProxyMode Mode, const std::string& Host, Integer Port) {
  if (Mode != koxManualSettings || Host.empty()) return {};
  const std::string host = BracketHost(Host);
  return Port != 0 ? host + ":" + std::to_string(Port) : host;
}

// Why the own reader does not ask for URL (HostPort: where it would), empty
// when it does: it speaks plain HTTP, and any other request would go to an
// HTTP port in the clear.
std::string OwnReaderRefusal(const std::string& URL, const std::string& HostPort) {
  if (IsPlainHTTPURL(URL)) return {};
  if (IsHTTPSURL(URL)) return KoxSourceFailureText(kosfOther, HostPort, kOwnReaderNoTLS);
  return KoxSchemeNotReadText(URL, "the camera's own reader", kOwnReaderHTTPOnly);
}

}  // namespace

// ---- small rules ----

namespace {
std::atomic<Int64 (*)()> gDecodeErrorClock{nullptr};
}  // namespace

void KoxSetDecodeErrorClock(Int64 (*AClock)()) { gDecodeErrorClock = AClock; }

bool TKoDecodeErrorCounter::Add(Int64 Now) {
  if (!FAny || Now - FLast > kDecodeErrorWindow)
    FCount = 0;
  else
    ++FCount;
  FAny = true;
  FLast = Now;
  return FCount > kMaxDecodeErrors;
}

bool KoxGetFirstJpegSize(const Byte* Data, int64_t Size, int64_t From, int64_t& Start, int64_t& Length) {
  if (!Data || From < 0 || Size - From < 2) return false;
  TKoJpegSpan span;
  if (KoxFindNextJpeg(Data, Size, From, span) != TKoJpegNext::Found) return false;
  Start = span.Start;
  Length = span.End - span.Start;
  return true;
}

TKoStreamStatusAction KoxStreamStatusAction(Cardinal Status) {
  switch (Status) {
    case 0:  // no status line the client knows, as some camera servers send
    case 200:
      return TKoStreamStatusAction::Read;
    case 401:
      return TKoStreamStatusAction::Login;
    case 407:
      return TKoStreamStatusAction::ProxyLogin;
    default:
      // An error page, an unfollowed redirect or a time-out is no stream:
      // feeding it to the pipeline and asking again would loop without end.
      return TKoStreamStatusAction::End;
  }
}

namespace {

std::string WinsockText(Integer Error) {
  switch (Error) {
    case 0:
      return "failed";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAETIMEDOUT:
      return "timed out";
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return "host unreachable";
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return "network unreachable";
    default:
      return "socket error " + std::to_string(Error);
  }
}

}  // namespace

std::string KoxConnectFailureText(const std::string& Host, Word Port, Integer WinsockError) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!KoxLookupPeer(Host, Port, address, length)) return KoxSourceFailureText(kosfUnknownHost, Host);
  return KoxSourceFailureText(kosfConnect, Host + ":" + std::to_string(Port), WinsockText(WinsockError));
}

std::string KoxDiagnoseConnection(const std::string& Host, Word Port, Integer TimeOutMs) {
  sockaddr_storage target{};
  socklen_t length = 0;
  if (!KoxLookupPeer(Host, Port, target, length)) return KoxSourceFailureText(kosfUnknownHost, Host);
  TKoSocket socket = KoxSocket(target.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (socket == KO_INVALID_SOCKET) return {};
  int error = 0;
  const bool connected = KoxConnectWithDeadline(socket, target, length, TimeOutMs, TKoStopTest(), &error);
  KoxCloseSocket(socket);
  if (connected) return {};
  return KoxSourceFailureText(kosfConnect, Host + ":" + std::to_string(Port),
                              WinsockText(KoxErrnoToWinsock(error)));
}

namespace {

// Whether Data holds a JPEG start marker, the pair possibly split from a
// byte FF that ended the previous block (PrevFF, updated).
bool HasJpegStart(const Byte* Data, Cardinal Count, bool& PrevFF) {
  if (Count == 0) return false;
  const bool found = (PrevFF && Data[0] == kKoJpegSOI) || KoxJpegFindPair(Data, Count, 0, kKoJpegSOI) >= 0;
  PrevFF = Data[Count - 1] == 0xFF;
  return found;
}

}  // namespace

// ---- the shared stream thread ----

TKoCamThreadWithFFMPEG::TKoCamThreadWithFFMPEG(TKoCamera* ACamera, const std::string& AAgent,
                                               const std::string& AURL, Word AHTTPPort, Word ARTSPPort,
                                               const std::string& AUserName, const std::string& APassword,
                                               TKoCamProgressEvent AOnProgress, Double AFramePerSec)
    : TKoStageThread(true),
      FCamera(ACamera),
      FAgent(AAgent),
      FURL(AURL),
      FOnProgress(std::move(AOnProgress)),
      FHTTPPort(AHTTPPort),
      FRTSPPort(ARTSPPort),
      FMaxFrameSize(ACamera->MaxFrameSize()),
      FUserName(AUserName),
      FPassword(APassword) {
  // The whole stream is one pass, run as soon as the thread starts.
  Wake();
  SetFreeOnTerminate(true);
  SetFramePerSec(AFramePerSec);
  // The proxy as it is now (the main thread's property), for the engine.
  TKoProxyProperty* proxy = ACamera->ProxyProperty();
  FProxyMode = proxy->ProxyMode();
  FProxyHost = proxy->Host();
  FProxyPort = proxy->Port();
  FProxyUserName = proxy->Username();
  FProxyPassword = proxy->Password();
}

TKoCamThreadWithFFMPEG::~TKoCamThreadWithFFMPEG() = default;

void TKoCamThreadWithFFMPEG::SetFramePerSec(Double Value) {
  FPause = KoxPauseForRate(Value);
  // Chunks are paced a whole pause apart (the rounded one, as every pause).
  Pacer().SetRate(1000.0 / FPause.load());
}

void TKoCamThreadWithFFMPEG::SetAbortRef(TKoInetAbortRef Ref) {
  TKoxMutexLock lock(FAbortLock);
  FAbortRef = std::move(Ref);
  // An abort that came before the connection existed still reaches it.
  if (FAbortRef && Stopping()) FAbortRef->Raise();
}

void TKoCamThreadWithFFMPEG::Notice(Int64 Value, const std::string& Text) {
  KoPostMessageDebug(FCamera, Value, FHostName + ": " + Text);
}

void TKoCamThreadWithFFMPEG::Abort() {
  FAbortFlag = true;
  TKoStageThread::Abort();
}

void TKoCamThreadWithFFMPEG::TerminatedSet() {
  TKoStageThread::TerminatedSet();
  {
    TKoxMutexLock lock(FAbortLock);
    if (FAbortRef) FAbortRef->Raise();
  }
  if (FEngine) FEngine->Abort();
}

void TKoCamThreadWithFFMPEG::AbortBySource() {
  FAbortedBySource = true;
  Abort();
}

void TKoCamThreadWithFFMPEG::GiveUp() {
  FAbortFlag = true;
  Terminate();
}

void TKoCamThreadWithFFMPEG::Fail(const std::string& Reason, bool Notify) {
  FFailure.Set(Reason);
  // The notice names the host itself.
  if (Notify && !Stopping()) KoPostMessageDebug(FCamera, 1, Reason);
}

std::string TKoCamThreadWithFFMPEG::FailureReason() const { return FFailure.Get(); }

bool TKoCamThreadWithFFMPEG::FailedTry(const std::string& Reason) {
  if (++FFailedTries >= kKoStreamTries) {
    FResult = false;
    Fail(Reason, true);
    return false;
  }
  // The host reads why while the stream connects again.
  FCamera->NoteReconnect(Reason);
  KoPostMessageDebug(FCamera, 0,
                     Reason + "; connecting again (try " + std::to_string(FFailedTries + 1) + " of " +
                         std::to_string(kKoStreamTries) + ")");
  return true;
}

bool TKoCamThreadWithFFMPEG::Pass() {
  // A port that is no TCP port would be read as none (the default port) by
  // one road and wrap around by another, and a URL without a host would go
  // to none or to this machine: no road connects.
  if (const std::string address = KoxURLAddressFailureText(FURL); !address.empty()) {
    Fail(address, true);
    return false;
  }
  if (!FEngine) {
    Run();
    return false;
  }
  RunFFmpeg();
  if (Stopping() || FEngine->Err.load() == 0) return false;
  // One road plays a source: the own reader follows only for what the
  // engine cannot serve, so a refused login, an error status or a refused
  // connection is asked for, and reported, once.
  const std::string said = FEngine->FailureText;
  if (FEngine->Failure == kosfFrameTooLarge || FFailedTries >= kKoStreamTries) {
    // The last of the tries fails the stream, whatever came before it;
    // FailedTry gave the reason.
    FResult = false;
  } else if (OwnReaderTakesOver()) {
    KoPostMessageDebug(
        FCamera, 0,
        "FFmpeg" + (said.empty() ? std::string() : ": " + said) + "; the camera's own reader takes over");
    Run();
  } else if (!FResult.load()) {
    Fail(said.empty() ? KoxSourceFailureText(kosfOther, KoxMaskURL(FURL), "FFmpeg could not play it") : said,
         true);
  }
  return false;
}

void TKoCamThreadWithFFMPEG::CreateFFmpegObject() {
  FEngine.reset(KoxCreateFFmpeg(FCamera, false));
  if (!FEngine) return;
  FCamera->FFMpegProperty()->AssignToFFmpegObject(FEngine.get());
  PrepareEngineSettings();
}

void TKoCamThreadWithFFMPEG::PrepareEngineSettings() {
  TKoxFFMPEG* e = FEngine.get();
  e->UserName = FUserName;
  e->UserPassword = FPassword;
  e->HTTPPort = FHTTPPort;
  e->RTSPPort = FRTSPPort;
  e->ProxyMode = FProxyMode;
  e->ProxyHost = FProxyHost;
  e->ProxyPort = FProxyPort;
  e->ProxyUsername = FProxyUserName;
  e->ProxyPassword = FProxyPassword;
  e->MaxCountFrame = std::max<Integer>(1, FCamera->GetFramePerSecInt());
  e->MaxFrameSize = FMaxFrameSize;
}

// The settings again, then the callbacks and the camera sound, on the thread
// that plays.
void TKoCamThreadWithFFMPEG::PrepareRunFFmpeg() {
  PrepareEngineSettings();
  TKoxFFMPEG* e = FEngine.get();
  e->FOnChangeState = [this](TObject* Sender, TKoFFMState State) { ffMPEG_ChangeState(Sender, State); };
  e->FOnError = [](TObject*, Integer, const std::string&) {};
  SetImageEvents();
  if (FCamera->LoginPrompt())
    e->FOnLogin = [this](TObject* Sender, const std::string& Realm, std::string& User, std::string& Pw,
                         bool& Proceed) { DoGetLogin(Sender, Realm, User, Pw, Proceed); };
  else
    e->FOnLogin = nullptr;
  e->FOnLoginFailed = FCamera->OnLoginFailed();
  e->FOnGetVideoStreamIndex = FCamera->OnGetVideoStreamIndex.Get();
  if (FCamera->FFMpegProperty()->Audio())
    if (auto* sound = dynamic_cast<TKoCustomCamSound*>(FCamera->CamSound())) sound->InitFFmpegObject(e);
}

void TKoCamThreadWithFFMPEG::RunFFmpeg() {
  if (FURL.empty()) return;
  FFFmpegRunning = true;
  struct TOff {
    std::atomic<bool>& F;
    ~TOff() { F = false; }
  } off{FFFmpegRunning};
  PrepareRunFFmpeg();
  if (Stopping()) return;
  FEngine->Err = KO_AVERROR_EOF;
  bool played = false;  // a packet came on an earlier connection
  while (!Stopping() && FEngine->Err.load() == KO_AVERROR_EOF) {
    const Integer before = FTotalFrames.load();
    FEngine->PlayVideo(PrepareURL(FCamera, FURL));
    if (Stopping()) break;
    if (FEngine->PacketsRead > 0) {
      played = true;
      FFailedTries = 0;
    }
    // A frame too large, or (once packets had come) a connection that
    // opened and brought none: a try; the last fails the stream, in Pass.
    const TKoSourceFailure failure = FEngine->Failure;
    if (failure == kosfFrameTooLarge || (played && failure == kosfNoFrame)) {
      if (!FailedTry(FEngine->FailureText)) break;
      FEngine->Err = KO_AVERROR_EOF;
    }
    if (FEngine->Err.load() == KO_AVERROR_EOF) {
      SetImageEvents();
      // An input that ends before its first frame is not opened again at once.
      if (FTotalFrames.load() == before) SleepCut(FPause.load());
    }
  }
}

void TKoCamThreadWithFFMPEG::ffMPEG_ChangeState(TObject*, TKoFFMState State) {
  switch (State) {
    case koffmsPlaying:
      // Told on the main thread, where Abort and the free run: FFmpeg may
      // finish opening after either, and a start they withdrew is not told.
      if (FDebugAssigned.load() || KoxDebugToStderr() || FCamera->OnStartVideoStream())
        Synchronize([this] {
          if (Stopping()) return;
          if (FDebugAssigned.load() || KoxDebugToStderr())
            KoPostMessageDebug(FCamera, 0, "FFmpeg plays " + KoxMaskURL(FURL));
          FCamera->DoOnStartVideoStream();
        });
      break;
    case koffmsStopping:
    case koffmsError:
      if (FEngine) {
        FEngine->FOnConvertImage = nullptr;
        FEngine->FOnNewImage = nullptr;
      }
      break;
    default:
      break;
  }
}

void TKoCamThreadWithFFMPEG::SetImageEvents() {
  FEngine->FOnNewImage = [this](TObject* Sender, TKoxBitmap* Bmp) { ffMPEG_NewImage(Sender, Bmp); };
  FEngine->FOnConvertImage = [this](TObject* Sender, Integer Width, Integer Height,
                                    const std::function<void(TKoxBitmap*)>& Convert) {
    return ffMPEG_ConvertImage(Sender, Width, Height, Convert);
  };
}

bool TKoCamThreadWithFFMPEG::ffMPEG_ConvertImage(TObject*, Integer Width, Integer Height,
                                                 const std::function<void(TKoxBitmap*)>& Convert) {
  // Dropped as ffMPEG_NewImage would drop it, before the conversion.
  if (Stopping() || !FCamera->GetData() || !FCamera->HasFrameConsumers()) return true;
  bool taken = true;
  try {
    taken = FCamera->CamConvertImage(Width, Height, Convert);
  } catch (...) {
  }
  if (taken) FrameDelivered();
  return taken;
}

void TKoCamThreadWithFFMPEG::ffMPEG_NewImage(TObject*, TKoxBitmap* Bmp) {
  if (Stopping() || !FCamera->GetData()) return;
  // Nobody would take the frame: drop it before any work. A recorder counts.
  if (!FCamera->HasFrameConsumers()) return;
  try {
    FCamera->CamDrawImage(Bmp);
  } catch (...) {
  }
  FrameDelivered();
}

void TKoCamThreadWithFFMPEG::FrameDelivered() {
  ++FTotalFrames;
  FResult = true;
  if (FOnProgress) Synchronize([this] { Progress(); });
}

void TKoCamThreadWithFFMPEG::Progress() {
  try {
    if (FOnProgress) FOnProgress(this, FTotalBytes.load());
  } catch (...) {
  }
}

void TKoCamThreadWithFFMPEG::DoGetLogin(TObject* Sender, const std::string& ARealm, std::string& AUserName,
                                        std::string& APassword, bool& Proceed) {
  FCamera->DoGetLogin(Sender, ARealm, AUserName, APassword, Proceed);
}

// ---- HTTP ----

TKoCamHTTPGetThread::TKoCamHTTPGetThread(TKoCamera* ACamera, const std::string& AAgent,
                                         const std::string& AURL, Word APort, const std::string& AUserName,
                                         const std::string& APassword, TKoCamProgressEvent AOnProgress,
                                         Double AFramePerSec, bool ACycleVideoImages)
    : TKoCamThreadWithFFMPEG(ACamera, AAgent, AURL, APort, ACamera->RTSPPort(), AUserName, APassword,
                             std::move(AOnProgress), AFramePerSec),
      FCycleVideoImages(ACycleVideoImages) {
  TKoProxyProperty* proxy = ACamera->ProxyProperty();
  FProxy = ProxyText(proxy->ProxyMode(), proxy->Host(), proxy->Port());
  if (!FCycleVideoImages && IsSupportedFFmpeg() && ACamera->FFMpegProperty()->UseFFMpeg())
    CreateFFmpegObject();
}

void TKoCamHTTPGetThread::Abort() {
  OnChangeURLIndex = nullptr;
  TKoCamThreadWithFFMPEG::Abort();
}

bool TKoCamHTTPGetThread::OwnReaderTakesOver() const {
  // The own reader speaks plain HTTP only: an https source, or one of
  // another scheme, stays the engine's and ends with its reason.
  if (!FEngine || FCamera->VideoFormat() != kovfMJPEG || !IsPlainHTTPURL(FURL)) return false;
  // A reply the engine cannot read (a camera's odd multipart, a body without
  // a status line), or a stream that broke off after it opened: the reader
  // asks again its way. What it would only meet again (an unknown host, a
  // refused connection, login or status) and files it does not read stay
  // the engine's.
  switch (FEngine->Failure) {
    case kosfNone:
    case kosfNotVideo:
    case kosfNoFrame:
    case kosfOther:
      return true;
    default:
      return false;
  }
}

void TKoCamHTTPGetThread::Run() {
  std::string host, path;
  Word port = 0;
  ParseURL2(FURL, host, path, port, FHTTPPort);
  FHostName = host;
  if (FURL.empty() || host.empty()) return;
  if (const std::string refusal = OwnReaderRefusal(FURL, host + ":" + std::to_string(port));
      !refusal.empty()) {
    // The request, credentials and all, would go in the clear to an HTTP
    // port: nothing is sent.
    Fail(refusal, true);
    return;
  }

  const auto fullAttempts = [] { return std::max<Integer>(1, glLoginAttemptCount.load()); };
  Integer attempts = fullAttempts();
  Integer failures = 0;
  const std::string basePath = path;
  std::vector<Byte> buffer;
  bool reconnect;
  do {
    reconnect = false;
    bool emptyResponse = false;
    TKoDecodeErrorCounter decodeErrors;
    PInet h = InternetOpen(FAgent.empty() ? nullptr : FAgent.c_str(), 0,
                           FProxy.empty() ? nullptr : FProxy.c_str(), nullptr, 0);
    PInet conn = nullptr;
    if (h && !Stopping()) {
      SetAbortRef(KoInternetAbortRef(h));
      SetInetTimeOut(h, FCamera->MJPEGTimeOut());
      // A redirect may lead to another host with the camera's credentials.
      h->FollowRedirects = false;
      if (!FProxyUserName.empty()) {
        InternetSetOption(h, INTERNET_OPTION_PROXY_USERNAME, FProxyUserName, Cardinal(FProxyUserName.size()));
        InternetSetOption(h, INTERNET_OPTION_PROXY_PASSWORD, FProxyPassword, Cardinal(FProxyPassword.size()));
      }
      conn = InternetConnect(h, host, port, FUserName.c_str(), FPassword.c_str(), 3);
      // Every connection the client allows to this host is taken (the
      // channels of one video recorder share its address): wait for one to
      // come free, and say so.
      bool told = false;
      while (!conn && !Stopping() && GetAllowedNumberConnections(h) <= 0) {
        if (!told) {
          const Integer limit = GetHostMaxConnectCount(h);
          Notice(limit, "waiting for a free connection: all " + std::to_string(limit) + " to port " +
                            std::to_string(port) + " are in use (glKoInetMaxConnect)");
          told = true;
        }
        if (!SleepCut(kConnectionSlotPause)) break;
        conn = InternetConnect(h, host, port, FUserName.c_str(), FPassword.c_str(), 3);
      }
      if (!conn && !Stopping()) {
        const bool proxy = !FProxyHost.empty() && FProxyMode == koxManualSettings;
        Fail(proxy ? KoxProxyFailureText(KoxConnectFailureText(FProxyHost, Word(FProxyPort ? FProxyPort : 80),
                                                               h->ConnectError))
                   : KoxConnectFailureText(host, port, h->ConnectError),
             true);
      }
    }
    while (conn && !Stopping() && !reconnect) {
      std::string p = basePath;
      if (FCycleVideoImages) {
        const std::vector<std::string> list = FCamera->VideoImagesURLs();
        if (!list.empty()) {
          Integer i = VideoImageIndex.load();
          if (i < 0 || i >= Integer(list.size())) i = 0;
          p = basePath + list[size_t(i)];
          VideoImageIndex = (i + 1) % Integer(list.size());
        }
        Synchronize([this] { OnChangeURLIndex.Raise(this); });
      }
      HttpOpenRequest(conn, "GET", p, nullptr, nullptr, nullptr, 0x4400000);
      Cardinal status = 0, reserved = 0;
      bool leave = false;
      const bool sent = HttpSendRequest(conn);
      const bool queried = sent && HttpQueryInfo(conn, 0x20000013, status, reserved);
      // The client reports some answers as a failed query with the status
      // kept: a refused answer to a challenge, a 503, a redirect it does not
      // follow. 504 without a query is its own time-out, 0 no reply.
      if (sent && (queried || (status != 0 && status != 504))) {
        failures = 0;
        switch (KoxStreamStatusAction(status)) {
          case TKoStreamStatusAction::End: {
            if (!Stopping()) Notice(status, "the server answered HTTP " + std::to_string(status));
            std::string detail = KoxHttpStatusText(Integer(status), KoStatusLinePhrase(conn->Header));
            const std::string location = KoHeaderValue(conn->Header, "Location");
            if (status >= 300 && status < 400 && !location.empty())
              detail += ", a redirect to " + KoxMaskURL(location) + " that a stream does not follow";
            Fail(KoxSourceFailureText(kosfStatus, host + ":" + std::to_string(port), detail), false);
            GiveUp();
            break;
          }
          case TKoStreamStatusAction::Login:
          case TKoStreamStatusAction::ProxyLogin: {
            const bool proxyLogin = status == 407;
            bool proceed = proxyLogin && static_cast<bool>(FCamera->OnLogin);
            if (FCamera->LoginPrompt()) {
              const std::string realm = proxyLogin ? conn->ProxyInfo.realm : conn->AuthInfo.realm;
              if (proxyLogin)
                FCamera->DoGetLogin(FCamera, realm, FProxyUserName, FProxyPassword, proceed);
              else
                FCamera->DoGetLogin(FCamera, realm, FUserName, FPassword, proceed);
            } else {
              proceed = false;
            }
            if (attempts > 0 && proceed && !Stopping()) {
              --attempts;
              if (proxyLogin) {
                InternetSetOption(conn, INTERNET_OPTION_PROXY_USERNAME, FProxyUserName,
                                  Cardinal(FProxyUserName.size()));
                InternetSetOption(conn, INTERNET_OPTION_PROXY_PASSWORD, FProxyPassword,
                                  Cardinal(FProxyPassword.size()));
                conn->ProxyInfo.TryCount = 0;
              } else {
                InternetSetOption(conn, INTERNET_OPTION_USERNAME, FUserName, Cardinal(FUserName.size()));
                InternetSetOption(conn, INTERNET_OPTION_PASSWORD, FPassword, Cardinal(FPassword.size()));
                conn->AuthInfo.TryCount = 0;
              }
            } else {
              if (!Stopping()) {
                // A 407 is the camera's proxy refusing its login; without a
                // proxy, the server's answer, as on the engines' roads.
                const std::string who = host + ":" + std::to_string(port);
                const bool proxied = !FProxyHost.empty() && FProxyMode == koxManualSettings;
                Fail(!proxyLogin
                         ? KoxSourceFailureText(kosfLogin, who, KoxHttpStatusText(Integer(status), ""))
                     : proxied
                         ? KoxProxyStatusText(KoxProxySubject(FProxyHost, FProxyPort), 407, "")
                         : KoxSourceFailureText(kosfStatus, who,
                                                KoxHttpStatusText(407, KoStatusLinePhrase(conn->Header))),
                     true);
                // OnLoginFailed is the camera's login; a refused proxy login
                // is only its reason, as on the engines' roads.
                if (!proxyLogin)
                  if (TKoOnLoginFailedEvent failed = FCamera->OnLoginFailed())
                    failed(FCamera, KoxMaskURL(FURL));
              }
              leave = true;
            }
            break;
          }
          case TKoStreamStatusAction::Read: {
            attempts = fullAttempts();
            if (Stopping()) break;
            Integer bytes = 0;
            FTotalBytes = 0;  // progress counts the bytes of this response
            if (buffer.empty()) buffer.resize(kReadBufferSize);
            // A reply whose type names no video (an error text, a login page
            // answered with 200) is not a stream until a JPEG shows in it;
            // asking again would only fetch the same text for ever.
            const std::string type = KoHeaderValue(conn->Header, "Content-Type");
            bool unproven = !KoxIsVideoContentType(type);
            bool prevFF = false;
            TKoJpegRunWatch frameWatch(FMaxFrameSize);
            const std::string who = host + ":" + std::to_string(port);
            // A connection that ends on a frame too large, or brings bytes
            // and no frame: connect again, or end at the last try.
            const auto failedTry = [&](const std::string& Why) {
              if (FailedTry(Why)) {
                reconnect = true;
              } else {
                GiveUp();
                FResult = false;
              }
            };
            const auto notVideo = [&] {
              if (!Stopping()) Notice(bytes, "the reply is " + type + ", not a video stream");
              Fail(KoxSourceFailureText(kosfNotVideo, host + ":" + std::to_string(port),
                                        type.empty() ? std::string("no JPEG in it") : type),
                   false);
              GiveUp();
              FResult = false;
            };
            while (!Stopping()) {
              Cardinal count = 0;
              if (!InternetReadFile(conn, buffer.data(), Cardinal(buffer.size()), count)) break;
              if (count == 0) {
                if (unproven) {
                  notVideo();
                  break;
                }
                if (bytes > 0 && frameWatch.Frames() == 0 && !Stopping()) {
                  failedTry(KoxSourceFailureText(kosfNoFrame, who, ""));
                  break;
                }
                reconnect = true;
                emptyResponse = bytes == 0;
                break;
              }
              frameWatch.Add(buffer.data(), count);
              // A frame within the bound starts the tries anew.
              if (frameWatch.Frames() > 0) FFailedTries = 0;
              if (frameWatch.Over()) {
                // A page that never showed a JPEG is no frame at all; else
                // the frame goes with its connection, and a new one starts
                // at a part.
                if (unproven && !HasJpegStart(buffer.data(), count, prevFF))
                  notVideo();
                else if (!Stopping())
                  failedTry(KoxFrameTooLargeText(who, FMaxFrameSize));
                break;
              }
              if (unproven && HasJpegStart(buffer.data(), count, prevFF)) unproven = false;
              if (unproven && bytes + Int64(count) > kMaxBytesWithoutJpeg) {
                notVideo();
                break;
              }
              if (FDebugAssigned.load() || KoxDebugToStderr()) KoPostMessageDebug(FCamera, count, FHostName);
              // Chunk i is due a pause after chunk i - 1 was due, across
              // responses too (one image each when cycling): the time each
              // chunk takes is not added to every interval, so a camera
              // sending at the frame rate keeps it. A late chunk is not made
              // up; one a whole pause late starts the schedule anew.
              (void)PaceFrame();
              if (Stopping()) break;
              TKoGetData* data = FCamera->GetData();
              if (data) {
                data->CopyFromBuffer(buffer.data(), Integer(count));
                // A camera faster than the decoder waits in its socket instead
                // of piling bytes up in the pipeline: until the stages have
                // taken them in (each wakes the wait as it does), Abort, or
                // a second at most.
                KoxWaitUntil([&] { return Stopping() || !data->HasBacklog(); }, kBacklogWaitMs);
              }
              if (data && data->Decode() && data->Decode()->IsImgError.exchange(false)) {
                Int64 (*const clock)() = gDecodeErrorClock.load();
                if (decodeErrors.Add(clock ? clock() : KoxGetTickCount())) {
                  reconnect = true;
                  break;
                }
              }
              bytes += Integer(count);
              FTotalBytes += Integer(count);
              if (!unproven) FResult = true;
              if (FOnProgress) Synchronize([this] { Progress(); });
            }
            break;
          }
        }
      } else if (conn->TunnelStatus != 0 || ++failures >= kMaxRequestFailures) {
        // A proxy that refused the tunnel said why; the camera was never
        // asked. Asking again would only send the refused login again.
        if (!Stopping())
          Fail(conn->TunnelStatus != 0 ? KoxProxyStatusText(KoxProxySubject(FProxyHost, FProxyPort),
                                                            conn->TunnelStatus, conn->TunnelPhrase)
                                       : KoxSourceFailureText(kosfConnect, host + ":" + std::to_string(port),
                                                              status == 504 ? kKoxNoAnswer : "no reply"),
               true);
        leave = true;
      }
      CloseRequest(conn);
      if (leave) break;
    }
    SetAbortRef(nullptr);
    CloseAll(h);
    // A server that answers with an empty body is not asked again at once.
    if (reconnect && emptyResponse) SleepCut(std::max(kEmptyResponsePause, FPause.load()));
  } while (reconnect && !Stopping());
}

// ---- RTSP ----

TKoCamRTSPGetThread::TKoCamRTSPGetThread(TKoCamera* ACamera, const std::string& AAgent,
                                         const std::string& AURL, Word APort, const std::string& AUserName,
                                         const std::string& APassword, TKoCamProgressEvent AOnProgress,
                                         Double AFramePerSec)
    : TKoCamThreadWithFFMPEG(ACamera, AAgent, AURL, ACamera->CameraPort(), APort, AUserName, APassword,
                             std::move(AOnProgress), AFramePerSec) {
  // The camera's proxy is an HTTP proxy, which does not carry RTSP: an RTSP
  // stream goes to the camera directly on every road.
  if (IsSupportedFFmpeg() && ACamera->FFMpegProperty()->UseFFMpeg()) CreateFFmpegObject();
}

TKoCamRTSPGetThread::~TKoCamRTSPGetThread() {
  // A body cut short between PLAY and TEARDOWN leaves its channel thread.
  KoxFreeThread(FChannelThread);
  Event = nullptr;
}

bool TKoCamRTSPGetThread::StartRTSPServer(PInet Handle, Integer Index, TKoRTSPTypeMedia Media) {
  Handle->CurChannel = Index;
  bool success = false;
  if (SendRTSPCmd(Handle, "PLAY") && Media == kortspVideo) {
    KoxFreeThread(FChannelThread);
    FChannelThread = new TKoCamRTSPChannelThread(FCamera, Handle->ChannelRTSP[size_t(Index)]);
    StartThread(FChannelThread);
    FChannelPlaying = true;
    success = true;
  }
  Handle->ChannelRTSP[size_t(Index)].IsPlay = success;
  if (!success) (void)SendRTSPCmd(Handle, "TEARDOWN");
  return success;
}

void TKoCamRTSPGetThread::StopRTSPServer(PInet Handle, Integer Index, TKoRTSPTypeMedia Media) {
  Handle->CurChannel = Index;
  (void)SendRTSPCmd(Handle, "TEARDOWN");
  Handle->ChannelRTSP[size_t(Index)].IsPlay = false;
  if (Media == kortspVideo) {
    KoxFreeThread(FChannelThread);
    FChannelPlaying = false;
  }
}

void TKoCamRTSPGetThread::Run() {
  const Word defPort = FRTSPPort != 0 ? FRTSPPort : 554;
  std::string host, path;
  Word port = 0;
  ParseURL2(FURL, host, path, port, defPort);
  FHostName = host;
  if (FURL.empty() || host.empty()) return;
  PInet h = KoInternetOpen(FAgent.empty() ? nullptr : FAgent.c_str(), 0,
                           FProxy.empty() ? nullptr : FProxy.c_str(), nullptr, 0);
  PInet conn = nullptr;
  if (h && !Stopping()) {
    SetAbortRef(KoInternetAbortRef(h));
    SetInetTimeOut(h, FCamera->SearchRTSPTimeOut());
    conn = RtspInternetConnect(h, host, port, path, FUserName.c_str(), FPassword.c_str());
    if (!conn && !Stopping()) Fail(KoxConnectFailureText(host, port, h->ConnectError), true);
  }
  Integer failures = 0;
  while (conn && !Stopping()) {
    if (SendRTSPCmd(conn, "OPTIONS") && SendRTSPCmd(conn, "DESCRIBE")) {
      const Integer count = std::min<Integer>(conn->ChannelCount, Integer(conn->ChannelRTSP.size()));
      Integer videoNo = 0, audioNo = 0;
      for (Integer i = 0; i < count && !Stopping(); ++i) {
        conn->CurChannel = i;
        TKoxChannelRTSP& ch = conn->ChannelRTSP[size_t(i)];
        if (ch.TypeMedia == "video") {
          ch.ClientPort = FVideoClientPort;
          ch.Index = videoNo++;
        } else if (ch.TypeMedia == "audio") {
          ch.ClientPort = FAudioClientPort;
          ch.Index = audioNo++;
        } else {
          ch.ClientPort = 0;
          ch.Index = -1;
        }
        if (ch.ClientPort != 0) (void)SendRTSPCmd(conn, "SETUP");
      }
      bool started = false;
      for (Integer i = 0; i < count && !Stopping(); ++i) {
        const TKoxChannelRTSP& ch = conn->ChannelRTSP[size_t(i)];
        if (ch.ClientPort == 0) continue;
        if (ch.TypeMedia == "video" && ch.Index == FVideoChannel)
          started = StartRTSPServer(conn, i, kortspVideo) || started;
        else if (ch.TypeMedia == "audio" && ch.Index == FAudioChannel)
          started = StartRTSPServer(conn, i, kortspAudio) || started;
      }
      if (started) {
        // No frame will come of it: the host hears why, and the stream
        // stays as it is until the camera stops it.
        KoPostMessageDebug(FCamera, 0,
                           host + ":" + std::to_string(port) +
                               " plays, but the camera's own RTSP reader receives no media: an RTSP stream "
                               "plays through FFmpeg (FFMpegProperty.UseFFMpeg) or GStreamer (DeviceType "
                               "kodtRTSP)");
        // Played until the camera stops the stream. The stop raised the
        // connection's abort signal (for good), which would keep the
        // TEARDOWN that follows from going out: it gets a fresh one, and a
        // short time-out bounds it.
        KoxWaitUntil([this] { return Stopping(); }, INFINITE);
        SetAbortRef(nullptr);
        conn->Abort = std::make_shared<TKoInetAbort>();
        SetInetTimeOut(conn, kotShort);
        for (Integer i = 0; i < count; ++i)
          if (conn->ChannelRTSP[size_t(i)].IsPlay) StopRTSPServer(conn, i, kortspVideo);
      }
      // This reader receives no media (no RTP receiver): without a channel
      // to play, asking again would only repeat the exchange. The end is
      // reported as a failure.
      if (!Stopping())
        Fail(KoxSourceFailureText(
                 kosfOther, host + ":" + std::to_string(port),
                 "an RTSP stream plays through FFmpeg (FFMpegProperty.UseFFMpeg); the camera's "
                 "own RTSP reader receives no media"),
             true);
      break;
    }
    if (++failures >= kMaxRequestFailures) {
      const std::string who = host + ":" + std::to_string(port);
      const Integer status = conn->Status;
      if (!Stopping())
        Fail(status == 401 ? KoxSourceFailureText(kosfLogin, who, "RTSP 401")
             : status == 0 ? KoxSourceFailureText(kosfConnect, who, "no reply")
                           : KoxSourceFailureText(kosfStatus, who, "RTSP " + std::to_string(status)),
             true);
      break;
    }
    if (!SleepCut(FPause.load())) break;
  }
  SetAbortRef(nullptr);
  CloseAll(h);
}

// ---- RTSP channel ----

TKoCamRTSPChannelThread::TKoCamRTSPChannelThread(TKoCamera* ACamera, const TKoxChannelRTSP& AChannel)
    : TKoStageThread(true), FCamera(ACamera), FChannel(AChannel) {
  Wake();
}

// ---- MJPEG file ----

TKoMJPEGMedia::TKoMJPEGMedia(TKoCamera* ACamera, bool CreateSuspended)
    : TKoStageThread(CreateSuspended), FCamera(ACamera) {
  // The whole file is one pass, run as soon as the thread starts.
  Wake();
  SetFreeOnTerminate(true);
}

void TKoMJPEGMedia::Abort() {
  FAbortFlag = true;
  TKoStageThread::Abort();
}

void TKoMJPEGMedia::AbortBySource() {
  FAbortedBySource = true;
  Abort();
}

bool TKoMJPEGMedia::PassFailed(const std::string& What) {
  Fail(KoxSourceFailureText(kosfOther, FileName, What));
  FResult = false;
  return false;
}

void TKoMJPEGMedia::Fail(const std::string& Reason) {
  FFailure.Set(Reason);
  if (!Stopping()) KoPostMessageDebug(FCamera, 1, Reason);
}

std::string TKoMJPEGMedia::FailureReason() const { return FFailure.Get(); }

bool TKoMJPEGMedia::Pass() {
  struct TDetach {
    TKoCamera* Camera;
    ~TDetach() {
      if (TKoGetData* data = Camera->GetData()) data->SetOnEndFileDecode(nullptr);
    }
  } detach{FCamera};
  std::unique_ptr<TFileStream> file;
  try {
    file = std::make_unique<TFileStream>(FileName, fmOpenRead);
  } catch (const std::exception&) {
    std::error_code ec;
    Fail(KoxSourceFailureText(kosfNoFile, FileName,
                              std::filesystem::exists(FileName, ec) ? "it cannot be read" : ""));
    FResult = false;
    return false;
  }
  PlayFile(file.get());
  // The file ends for the camera when its last frame has been decoded.
  auto done = FDecodeDone;
  while (FResult.load() && !KoxApplicationTerminating() && !Stopping() && !done->load())
    KoxWaitUntil([&] { return Stopping() || done->load(); }, 500);
  return false;
}

void TKoMJPEGMedia::PlayFile(TStream* Stream) {
  if (OnStartVideoFile) Synchronize([this] { OnStartVideoFile(FCamera); });
  const Integer pause = Pause();
  TKoGetData* data = FCamera->GetData();
  // The first image's size sets the piece size.
  int64_t start = 0, length = 0;
  bool found = false;
  {
    std::vector<Byte> head;
    Stream->SetPosition(0);
    const int64_t total = Stream->Size();
    while (!found && !Stopping() && int64_t(head.size()) < std::min(total, kMaxFirstImageScan)) {
      const size_t old = head.size();
      // Each read doubles what is held, so the scans of a file without an
      // image add up to a few passes over it, not one per 64 KiB.
      const int64_t want = std::min<int64_t>(std::max<int64_t>(65536, int64_t(old)),
                                             std::min(total, kMaxFirstImageScan) - int64_t(old));
      head.resize(old + size_t(want));
      const int64_t got = Stream->Read(head.data() + old, want);
      head.resize(old + size_t(std::max<int64_t>(got, 0)));
      if (got <= 0) break;
      found = KoxGetFirstJpegSize(head.data(), int64_t(head.size()), 0, start, length);
    }
  }
  if (!data || !found) {
    if (!found && !Stopping())
      Fail(KoxSourceFailureText(kosfNotMedia, FileName, "no complete JPEG image in it"));
    FResult = false;
    return;
  }
  auto done = FDecodeDone;
  data->SetOnEndFileDecode([done](TObject*) {
    done->store(true);
    KoxWakeWaiters();
  });
  data->SetFileMode(true);
  struct TFileModeOff {
    TKoGetData* D;
    ~TFileModeOff() { D->SetFileMode(false); }
  } off{data};
  Stream->SetPosition(0);
  const int64_t size = Stream->Size();
  while (Stream->Position() < size && !Stopping()) {
    const Integer piece = Integer(std::min<int64_t>(length, size - Stream->Position()));
    data->CopyFrom(Stream, piece);
    if (FDebugAssigned.load() || KoxDebugToStderr()) KoPostMessageDebug(FCamera, piece, FileName);
    (void)SleepCut(pause);
  }
  FResult = !FAbortFlag.load();
}

}  // namespace kelvora
