#include "engines/fmxZkoFFMPEGObject.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "camera/fmxZkoCamera.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoFFmpegFuncs.h"
#include "foundation/fmxZkoBitmap.h"
#include "net/fmxZkoInetTypes.h"
#include "net/fmxZkoURL.h"
#include "rtl/Streams.h"

// FFmpeg's headers come last: they define names as macros.
#include "engines/fmxZkoFFMpeg5_api.inc"
#include "rtl/Mutex.h"

namespace kelvora::ffm {

namespace {

// Frame duration of a stream in seconds: the decoder's time base times its
// ticks per frame when it has one (5.x's H.264 decoder may report 0/2), else
// one over the stream's frame rate, else the stream's time base.
double FrameDuration(const void* CodecContext, const void* Stream) {
  TAVRational tb;
  GetCodecContextTimeBase(CodecContext, tb);
  if (tb.num > 0 && tb.den > 0) return av_q2d(tb) * GetCodecContextTicksPerFrame(CodecContext);
  GetAVStreamFrameRate(Stream, tb);
  if (tb.num > 0 && tb.den > 0) return 1.0 / av_q2d(tb);
  GetAVStreamTimeBase(Stream, tb);
  return tb.num > 0 && tb.den > 0 ? av_q2d(tb) : 0;
}

double StreamSeconds(Int64 Ts, const void* Stream) {
  if (Ts == KoAV_NOPTS_VALUE) Ts = 0;
  TAVRational tb;
  GetAVStreamTimeBase(Stream, tb);
  return tb.den != 0 ? static_cast<double>(Ts) * av_q2d(tb) : 0;
}

// The largest picture the engine makes a bitmap of: 16384 x 16384 BGRA is
// 1 GiB; FFmpeg's decoders already refuse larger pictures.
constexpr Integer kMaxSide = 16384;

// What a network input may read beyond MaxFrameSize for one packet: a
// part's head and the I/O buffer's read-ahead.
constexpr Int64 kFrameSlack = 1024 * 1024;

bool IsNetworkInput(const std::string& URL) {
  return URLSchemeLength(URL) != 0 && !StartsWithNoCase(URL, "file:");
}

// What a failure names: a network input's host and the port it was asked
// at (the URL's, else its scheme's own: 21 for ftp://), a file's path.
std::string FailureSubject(const std::string& URL, std::string* Host = nullptr) {
  if (!IsNetworkInput(URL)) return StartsWithNoCase(URL, "file:") ? URL.substr(5) : URL;
  std::string host, path;
  Word port = 0;
  ParseURL2(URL, host, path, port, 0);
  if (Host) *Host = host;
  return host + ":" + std::to_string(port);
}

// What the server said before an open failed, read from FFmpeg's log: its
// error codes do not tell a refused login from a server it could not talk to.
struct TKoOpenReply {
  Integer RtspStatus = 0;  // of the last RTSP request that failed
  bool FtpSaid = false;    // an FTP server's line came
  Integer FtpCode = 0;     // the reply code of the last one (0: not FTP's)
  std::string FtpLine;     // that line
};

TKoOpenReply TakeOpenReply() {
  TKoOpenReply reply;
  reply.RtspStatus = KoxFFmpegTakeRtspStatus();
  reply.FtpSaid = KoxFFmpegTakeFtpReply(reply.FtpCode, reply.FtpLine);
  return reply;
}

// A refused login is told only by its own status: HTTP's 401, RTSP's 401
// (which FFmpeg may return as a bare EACCES) and FTP's 530. FFmpeg's FTP
// returns EACCES for any server it could not log in to, one that is no FTP
// server or never spoke included.
bool IsRefusedLogin(Integer Status, const std::string& URL, const TKoOpenReply& Reply) {
  if (Status == AVERROR_HTTP_UNAUTHORIZED) return true;
  if (Status != AVERROR(EACCES)) return false;
  if (StartsWithNoCase(URL, "ftp://")) return Reply.FtpCode == 530;
  return StartsWithNoCase(URL, "rtsp://") && Reply.RtspStatus == 401;
}

// Why opening URL failed with Status, in the camera's words. Silence is
// what the peer's silence was called (kKoxNoAnswer, "connection timed out")
// when nothing came back in time, empty otherwise: FFmpeg's RTSP reports a
// reply it never received as one it could not read. HttpStatus and
// HttpPhrase are the error reply's status line (0 when none came). Proxy
// names the camera's proxy when the input went through it (empty
// otherwise): FFmpeg then talks to the proxy alone, so a connection that
// fails is the proxy's, and so are a 407 and a server error, which the
// proxy answers when it cannot reach or serve the camera.
TKoSourceFailure OpenFailure(Integer Status, const std::string& URL, bool LoginFailed,
                             const std::string& Silence, Integer HttpStatus, const std::string& HttpPhrase,
                             const TKoOpenReply& Reply, const std::string& Proxy, std::string& Text) {
  std::string host;
  const std::string subject = FailureSubject(URL, &host);
  const bool network = IsNetworkInput(URL);
  const std::string said = av_err2str(Status);
  TKoSourceFailure kind = kosfOther;
  std::string detail = said;
  const bool ftp = StartsWithNoCase(URL, "ftp://");
  const std::string protocol = StartsWithNoCase(URL, "rtsp://") ? "RTSP " : "HTTP ";
  // Whom a failure to connect names: the proxy when FFmpeg went through it.
  const auto connectText = [&](const std::string& Detail) {
    return Proxy.empty() ? KoxSourceFailureText(kosfConnect, subject, Detail)
                         : KoxProxyFailureText(KoxSourceFailureText(kosfConnect, Proxy, Detail));
  };
  if (LoginFailed) {
    kind = kosfLogin;
    detail = ftp ? "FTP 530" : protocol + "401";
  } else if (network && !Silence.empty()) {
    Text = connectText(Silence);
    return kosfConnect;
  } else if (Status == AVERROR_PROTOCOL_NOT_FOUND) {
    Text = KoxSchemeNotReadText(URL, "FFmpeg", "this FFmpeg has no such protocol");
    return kosfOther;
  } else if (ftp && Status == AVERROR(EACCES)) {
    // An FTP server's error reply, in its words; else a server of another
    // kind, or one that closed without a word.
    if (Reply.FtpCode >= 100) {
      Text = KoxSourceFailureText(kosfStatus, subject, "FTP " + Reply.FtpLine);
      return kosfStatus;
    }
    Text = KoxSourceFailureText(kosfOther, subject,
                                "not an FTP server (" +
                                    (Reply.FtpSaid ? "it said \"" + Reply.FtpLine + "\""
                                                   : std::string("it closed without a greeting")) +
                                    ")");
    return kosfOther;
  } else if (Status == AVERROR_HTTP_BAD_REQUEST || Status == AVERROR_HTTP_FORBIDDEN ||
             Status == AVERROR_HTTP_NOT_FOUND || Status == AVERROR_HTTP_OTHER_4XX ||
             Status == AVERROR_HTTP_SERVER_ERROR) {
    if (!Proxy.empty() && (HttpStatus == 407 || HttpStatus >= 500)) {
      Text = KoxProxyStatusText(Proxy, HttpStatus, HttpPhrase);
      return HttpStatus == 407 ? kosfLogin : kosfStatus;
    }
    kind = kosfStatus;
    // The status line as the server sent it; else FFmpeg's words ("Server
    // returned 404 Not Found" reads "... answered HTTP 404 Not Found").
    const std::string prefix = "Server returned ";
    detail = HttpStatus != 0 ? KoxHttpStatusText(HttpStatus, HttpPhrase)
                             : protocol + (said.rfind(prefix, 0) == 0 ? said.substr(prefix.size()) : said);
  } else if (network && (Status == AVERROR(ECONNREFUSED) || Status == AVERROR(ETIMEDOUT) ||
                         Status == AVERROR(EHOSTUNREACH) || Status == AVERROR(ENETUNREACH) ||
                         Status == AVERROR(ECONNRESET) || Status == AVERROR_EXIT)) {
    // "Connection refused" reads "no connection to host:port: connection refused".
    std::string d = Status == AVERROR_EXIT ? std::string(kKoxNoAnswer) : said;
    if (!d.empty()) d[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(d[0])));
    Text = connectText(d);
    return kosfConnect;
  } else if (network && Status == AVERROR(EIO)) {
    // FFmpeg reports a name it cannot resolve as an I/O error; through the
    // proxy, the name it resolves is the proxy's.
    const std::string name = Proxy.empty() ? host : Proxy.substr(0, Proxy.rfind(':'));
    if (!name.empty() && LookupName(name) == 0) {
      Text = KoxSourceFailureText(kosfUnknownHost, name);
      if (!Proxy.empty()) Text = KoxProxyFailureText(Text);
      return kosfUnknownHost;
    }
  } else if (Status == AVERROR_INVALIDDATA || Status == AVERROR_DEMUXER_NOT_FOUND) {
    kind = network ? kosfNotVideo : kosfNotMedia;
  } else if (!network &&
             (Status == AVERROR(ENOENT) || Status == AVERROR(EACCES) || Status == AVERROR(EISDIR))) {
    kind = kosfNoFile;
    if (Status == AVERROR(ENOENT)) detail.clear();
  }
  Text = KoxSourceFailureText(kind, subject, detail);
  return kind;
}

}  // namespace

std::string KoxFFmpegErrorText(Integer Code) {
  switch (Code) {
    case 1:
      return "ffmpeg: Unable to open input file";
    case 2:
      return "ffmpeg: Unable to find stream info";
    case 3:
      return "ffmpeg: Unable to find video stream";
    case 4:
      return "ffmpeg: Unable to open codec";
    case 5:
      return "ffmpeg: Cannot initialize the conversion context";
    case 6:
      return "ffmpeg: Cannot allocate an AVFrame structure";
    case 8:
      return "ffmpeg: Could not allocate video codec context";
    case 10:
      return "ffmpeg: Error encoding frame: %s";
    case 15:
      return "ffmpeg: Error while writing video frame: %s";
    case 16:
      return "ffmpeg: Could not open \"%s\": %s";
    case 17:
      return "ffmpeg: Error occurred when opening output file: %s";
    case 18:
      return "ffmpeg: Could not open the video encoder: %s";
    case 20:
      return "ffmpeg: Could not open the audio encoder: %s";
    case 28:
      return "ffmpeg: Error format context";
    case 29:
      return "ffmpeg: Error writable data";
    case 30:
      return "ffmpeg: Wrong codec type";
    case 31:
      return "ffmpeg: Error on supplying video or audio frame to an encoder";
    case 32:
      return "ffmpeg: Error on Supplying raw packet data to a decoder";
    default:
      return "";
  }
}

TKoxFFMPEG::TKoxFFMPEG(TObject* AOwner, bool AForEncode, TKoFFmpegClock* AClock)
    : kelvora::TKoxFFMPEG(AOwner, AForEncode), FClock(AClock ? AClock : &KoxFFmpegSystemClock()) {
  MaxCountFrame = 0;
  if (AForEncode) FCriticalSection = std::make_unique<TKoCriticalSection>();
  FInterrupt.Clock = FClock;
  FState = IsSupportedFFmpegLibs() ? koffmsInit : koffmsNone;
}

TKoxFFMPEG::~TKoxFFMPEG() {
  // A file still open is finished without asking the owner for more.
  if (FCriticalSection) {
    TKoxSafeLock lock(*FCriticalSection);
    CloseEncoding(false);
  }
  if (State() != koffmsNone) StateChanged(koffmsNone);
  // An owner that did not wait for its playing thread: the queue must not
  // outlive the engine it calls.
  TKoxMutexLock lock(FQueueLock);
  FFrameQueueThread.reset();
}

void TKoxFFMPEG::Abort() {
  FInterrupt.Terminated.store(true, std::memory_order_release);
  FStop.Stop();
  TKoxMutexLock lock(FQueueLock);
  if (FFrameQueueThread) FFrameQueueThread->Terminate();
}

void TKoxFFMPEG::Stamp() { FInterrupt.LastActivity.store(FInterrupt.Ticks(), std::memory_order_release); }

void TKoxFFMPEG::StateChanged(TKoFFMState Value) {
  if (FState.exchange(Value) == Value) return;
  FOnChangeState.Raise(Owner(), Value);
  if (Value == koffmsStopping || Value == koffmsError) FOnStopped.Raise(Owner());
}

void TKoxFFMPEG::ShowError(Integer Code, const std::string& Argument, const std::string& Argument2) {
  Err = Code;
  std::string text = KoxFFmpegErrorText(Code);
  size_t at = text.find("%s");
  if (at != std::string::npos) {
    text.replace(at, 2, Argument);
    at = text.find("%s", at + Argument.size());
    if (at != std::string::npos) text.replace(at, 2, Argument2);
  }
  StateChanged(koffmsError);
  FOnError.Raise(Owner(), Code, text);
}

// ---- URLs ----

std::string TKoxFFMPEG::GetUserInfo() const {
  if (UserName.empty()) return "";
  // FFmpeg decodes %XX in the user part: an "@", ":" or "/" of a password
  // must not end it.
  return URLEncodeComponent(UserName) + ":" + URLEncodeComponent(UserPassword) + "@";
}

std::string TKoxFFMPEG::GetPort(const std::string& FileName) const {
  Integer port = 0;
  if (StartsWithNoCase(FileName, "http://"))
    port = HTTPPort;
  else if (StartsWithNoCase(FileName, "rtsp://"))
    port = RTSPPort;
  return port != 0 ? ':' + std::to_string(port) : "";  // a char: gcc 12 falsely warns on ":" + a temporary
}

std::string TKoxFFMPEG::MakeURL(const std::string& URL) {
  if (URLSchemeLength(URL) == 0) return URL;
  std::string scheme, host, path, user, password, port;
  // The camera's ports are its HTTP (https too) and RTSP ones: another
  // scheme keeps its own (21 for ftp://).
  const Integer defPort = StartsWithNoCase(URL, "rtsp://")                      ? RTSPPort
                          : StartsWithNoCase(URL, "http://") || IsHTTPSURL(URL) ? HTTPPort
                                                                                : 0;
  if (defPort != 0) port = std::to_string(defPort);
  ParseURL(URL, scheme, host, path, user, password, port);
  std::string urlUser, urlPassword;
  KoxExtractURLUser(URL, urlUser, urlPassword);
  if (!urlUser.empty()) {
    UserName = urlUser;
    UserPassword = urlPassword;
  }
  return scheme + GetUserInfo() + host + (port.empty() || port == "0" ? "" : ":" + port) + path;
}

// ---- opening ----

Integer TKoxFFMPEG::OpenFile(const std::string& URL) {
  void* dict = nullptr;
  if (UseFFMpegProperty()) {
    if (ProxyMode != koxNoProxy) SetDictHTTPProxy(dict, ProxyHost, ProxyPort, ProxyUsername, ProxyPassword);
    SetDictRTSPTransport(dict, RTSPTransport);
    SetDictRTSPFlags(dict, RTSPFlags);
    SetDictAllowedMediaTypes(dict, IsVideo, IsAudio);
    SetDictMaxDelay(dict, MaxDelay);
    SetDictBufferSize(dict, UdpFifoBufferSize);
    // 5.x has no "stimeout": RTSP's socket time-out is "timeout" (also in
    // microseconds), written unless a time-out of its own is set.
    if (TimeOut != -1)
      SetDictTimeout(dict, TimeOut);
    else if (StartsWithNoCase(URL, "rtsp://") && STimeout > 0)
      SetDictTimeout(dict, STimeout);
    SetDictThreads(dict, CountThreads);
    SetDictRecvBufferSize(dict, RecvBufferSize);
    SetDictTcpNodelay(dict, IsTcpNodelay);
    SetDictBitrate(dict, BitrateValue);
    SetDictBurstBits(dict, BitsValue);
    SetDictPktSize(dict, PktSize);
    SetDictOverrunNonfatal(dict, IsOverrunNonfatal);
    SetDictProbeSize(dict, ProbeSize);
    if (CustomProperties()) SetDictProperties(dict, CustomProperties());
  }
  Stamp();
  auto* ctx = static_cast<AVFormatContext*>(FormatContext);
  auto* options = static_cast<AVDictionary*>(dict);
  const Integer status = KOFF(avformat_open_input)(&ctx, URL.c_str(), nullptr, &options);
  KOFF(av_dict_free)(&options);
  FormatContext = ctx;  // nil after a failure: FFmpeg freed it
  return status;
}

// The socket time-out FFmpeg applies to an input's reads, in microseconds;
// 0 when none is set.
Int64 TKoxFFMPEG::SocketTimeOutUs(const std::string& URL) const {
  if (!UseFFMpegProperty()) return 0;
  if (TimeOut != -1) return std::max<Int64>(TimeOut, 0);
  return StartsWithNoCase(URL, "rtsp://") && STimeout > 0 ? STimeout : 0;
}

// The camera's proxy as failures name it when URL goes through it (FFmpeg's
// http_proxy serves HTTP inputs), empty otherwise.
std::string TKoxFFMPEG::ProxySubjectFor(const std::string& URL) const {
  if (!UseFFMpegProperty() || ProxyMode == koxNoProxy || ProxyHost.empty()) return {};
  if (!StartsWithNoCase(URL, "http://") && !StartsWithNoCase(URL, "https://")) return {};
  return KoxProxySubject(ProxyHost, ProxyPort);
}

bool TKoxFFMPEG::PerformOpenFile(std::string URL) {
  const Integer attempts = std::max<Integer>(1, glLoginAttemptCount.load());
  bool loginFailed = false;
  Int64 openedAt = FClock->Ticks();
  FInterrupt.CutOff.store(false);
  std::string phrase;
  KoxFFmpegClaimLog();
  KoxFFmpegTakeHttpError(phrase);        // an error reply of an earlier open is not this one's
  TKoOpenReply reply = TakeOpenReply();  // what a server said to an earlier open is not this one's
  for (Integer attempt = 1;; ++attempt) {
    FormatContext = MakeFormatContext(&FInterrupt);
    if (!FormatContext) break;
    FInterrupt.CutOff.store(false);
    openedAt = FClock->Ticks();
    Err = OpenFile(URL);
    if (Err.load() >= 0) return true;
    reply = TakeOpenReply();
    loginFailed = IsRefusedLogin(Err.load(), URL, reply);
    if (!loginFailed || attempt >= attempts || !FOnLogin || Terminated()) break;
    bool proceed = false;
    std::string user = UserName, password = UserPassword;
    FOnLogin.Raise(Owner(), DeleteUserFromURL(URL), user, password, proceed);
    if (!proceed) break;
    UserName = user;
    UserPassword = password;
    URL = MakeURL(KoxDeleteURLUser(URL));
  }
  if (FormatContext) {
    auto* ctx = static_cast<AVFormatContext*>(FormatContext);
    KOFF(avformat_close_input)(&ctx);
  }
  FormatContext = nullptr;
  const Integer status = Err.load();
  // Nothing came back: the engine's own guard cut the open, or the open
  // outlasted the socket time-out without any status. RTSP's reply reader
  // turns a socket time-out into "invalid data", FTP's into EACCES.
  std::string silence;
  const Int64 timeOutUs = SocketTimeOutUs(URL);
  const bool mute = (status == AVERROR_INVALIDDATA && StartsWithNoCase(URL, "rtsp://")) ||
                    (status == AVERROR(EACCES) && StartsWithNoCase(URL, "ftp://") && !reply.FtpSaid);
  if (FInterrupt.CutOff.load() && !Terminated())
    silence = kKoxNoAnswer;
  else if (mute && timeOutUs > 0 && (FClock->Ticks() - openedAt + 1) * 1000 >= timeOutUs)
    silence = "connection timed out";
  std::string httpPhrase;
  const Integer httpStatus = KoxFFmpegTakeHttpError(httpPhrase);
  Failure = OpenFailure(status, KoxDeleteURLUser(URL), loginFailed, silence, httpStatus, httpPhrase, reply,
                        ProxySubjectFor(URL), FailureText);
  ShowError(1);
  if (loginFailed) FOnLoginFailed.Raise(Owner(), KoxMaskURL(URL));
  return false;
}

bool TKoxFFMPEG::InitDecode(const std::string& URL) {
  DecVideoStreamIndex = DecAudioStreamIndex = -1;
  IsDecodeStart = false;
  FrameDropCount = 0;
  Packet = AllocPacket();
  FVideoTimerInfo = {};
  FAudioTimerInfo = {};
  FAudioTimerCorrection = 0;
  if (MaxCountFrame < 0) MaxCountFrame = 0;
  if (!Packet) {
    ShowError(6);
    return false;
  }
  FInterrupt.Outgrown.store(false);
  PacketsRead = 0;
  FFrameAllowance = FFrameLimit = 0;
  FReplyType.clear();
  if (!PerformOpenFile(URL)) return false;
  // A peer's frame without its end would be gathered whole: a network input
  // read as a byte stream may read MaxFrameSize (and a little for part heads
  // and read-ahead) while no packet comes, and the stream probe what it
  // probes besides; no packet it returns may be larger than MaxFrameSize.
  // RTSP reads its own sockets (no I/O context): its depacketiser puts the
  // frames together, and it is not bounded so.
  const bool bounded =
      IsNetworkInput(URL) && MaxFrameSize > 0 && GetFormatContextBytesRead(FormatContext) >= 0;
  FFrameAllowance = bounded ? MaxFrameSize + kFrameSlack : 0;
  FFrameLimit = bounded ? MaxFrameSize : 0;
  FFailureSubject = FailureSubject(KoxDeleteURLUser(URL));
  FFrameTooLargeText = bounded ? KoxFrameTooLargeText(FFailureSubject, MaxFrameSize) : "";
  if (bounded) FReplyType = GetFormatContextMimeType(FormatContext);
  // The input opened but holds nothing this engine plays.
  const auto unreadable = [&](Integer Code, const std::string& Detail) {
    const std::string url = KoxDeleteURLUser(URL);
    Failure = IsNetworkInput(url) ? kosfNotVideo : kosfNotMedia;
    FailureText = KoxSourceFailureText(Failure, FailureSubject(url), Detail);
    ShowError(Code);
    return false;
  };
  auto* ctx = static_cast<AVFormatContext*>(FormatContext);
  Stamp();
  Integer found;
  {
    const TKoFFmpegByteBound bound(
        FInterrupt, ctx, FFrameAllowance > 0 ? FFrameAllowance + 2 * GetFormatContextProbeSize(ctx) : 0);
    found = KOFF(avformat_find_stream_info)(ctx, nullptr);
  }
  if (FInterrupt.Outgrown.exchange(false) && !Terminated()) {
    FrameTooLarge();
    ShowError(2);
    return false;
  }
  if (found < 0) return unreadable(2, "no stream information");
  GetFormatContextMediaStream(FormatContext, DecVideoStreamIndex, DecVideoStream, Owner(),
                              FOnGetVideoStreamIndex.Get(), KoAVMEDIA_TYPE_VIDEO);
  if (!DecVideoStream) return unreadable(3, "no video stream");
  if (IsAudio && FOnGetAudio) {
    GetFormatContextMediaStream(FormatContext, DecAudioStreamIndex, DecAudioStream, Owner(),
                                FOnGetAudioStreamIndex.Get(), KoAVMEDIA_TYPE_AUDIO);
  } else {
    DecAudioStreamIndex = -1;
    DecAudioStream = nullptr;
  }
  InitInputCodecContext(DecVideoStream, VideoCodecName, FVideoCodecContext, VideoCodec);
  if (FVideoCodecContext && GetCodecContextCodecType(FVideoCodecContext) != KoAVMEDIA_TYPE_VIDEO)
    return unreadable(30, "the video decoder chosen is not for video");
  if (DecAudioStream) {
    InitInputCodecContext(DecAudioStream, AudioCodecName, FAudioCodecContext, AudioCodec);
    if (FAudioCodecContext) {
      if (GetCodecContextCodecType(FAudioCodecContext) != KoAVMEDIA_TYPE_AUDIO) {
        ShowError(30);
        return false;
      }
      InAudioChannels = GetCodecContextChannels(FAudioCodecContext);
      InAudioSampleFormat = GetCodecContextSampleFormat(FAudioCodecContext);
      InAudioSampleRate = GetCodecContextSampleRate(FAudioCodecContext);
    }
  }
  DecodeShift = 0;
  if (VideoCodec && FVideoCodecContext)
    DecodeShift =
        SetCodecContextReducedDecode(FVideoCodecContext, VideoCodec,
                                     ReducedDecodeShift(GetCodecContextVideoWidth(FVideoCodecContext),
                                                        GetCodecContextVideoHeight(FVideoCodecContext)));
  if (!VideoCodec || !FVideoCodecContext ||
      KOFF(avcodec_open2)(static_cast<AVCodecContext*>(FVideoCodecContext),
                          static_cast<const AVCodec*>(VideoCodec), nullptr) < 0)
    return unreadable(4, "no decoder for its video");
  FDecVideoWithAudio = false;
  if (AudioCodec && FAudioCodecContext &&
      KOFF(avcodec_open2)(static_cast<AVCodecContext*>(FAudioCodecContext),
                          static_cast<const AVCodec*>(AudioCodec), nullptr) >= 0) {
    InAudioChannels = GetCodecContextChannels(FAudioCodecContext);
    InAudioSampleFormat = GetCodecContextSampleFormat(FAudioCodecContext);
    InAudioSampleRate = GetCodecContextSampleRate(FAudioCodecContext);
    FDecVideoWithAudio = InitAudioDecodeConversion();
  }
  FDecFrame = KOFF(av_frame_alloc)();
  if (!FDecFrame) {
    ShowError(6);
    return false;
  }
  StateChanged(koffmsPlaying);
  IsDecodeStart = true;
  FOnStartPlay.Raise(Owner());
  return true;
}

bool TKoxFFMPEG::InitAudioDecodeConversion() {
  // A decoder that reports nonsense is not converted (it is played without sound).
  if (InAudioChannels <= 0 || InAudioChannels > 64 || InAudioSampleRate <= 0 || InAudioSampleFormat < 0 ||
      InAudioSampleFormat > KoAV_SAMPLE_FMT_DBLP)
    return false;
  FDecConvertAudio = InAudioSampleFormat != KoAV_SAMPLE_FMT_U8 && InAudioSampleFormat != KoAV_SAMPLE_FMT_S16;
  AudioDecodeSwr = KOFF(swr_alloc)();
  if (!AudioDecodeSwr) return false;
  const bool u8 = InAudioSampleFormat == KoAV_SAMPLE_FMT_U8 || InAudioSampleFormat == KoAV_SAMPLE_FMT_U8P;
  FInSampleFormatConverted = u8 ? KoAV_SAMPLE_FMT_U8 : KoAV_SAMPLE_FMT_S16;
  InAudioChannelsConverted = std::min<Integer>(InAudioChannels, 2);
  InAudioBitsPerSample = u8 ? kobps8 : kobps16;
  uint64_t inLayout = GetCodecContextChannelLayout(FAudioCodecContext);
  if (inLayout == 0 || __builtin_popcountll(inLayout) != InAudioChannels)
    inLayout = ChannelsToChannelLayout(InAudioChannels);
  auto* swr = AudioDecodeSwr;
  auto setInt = [swr](const char* Name, Int64 Value) {
    return KOFF(av_opt_set_int)(swr, Name, Value, 0) >= 0;
  };
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"");
  bool ok =
      setInt("in_channel_count", InAudioChannels) && setInt("in_sample_rate", InAudioSampleRate) &&
      KOFF(av_opt_set_sample_fmt)(swr, "in_sample_fmt", static_cast<AVSampleFormat>(InAudioSampleFormat),
                                  0) >= 0 &&
      setInt("out_channel_count", InAudioChannelsConverted) && setInt("out_sample_rate", InAudioSampleRate) &&
      KOFF(av_opt_set_sample_fmt)(swr, "out_sample_fmt",
                                  static_cast<AVSampleFormat>(FInSampleFormatConverted), 0) >= 0 &&
      KOFF(av_opt_set_channel_layout)(swr, "in_channel_layout", static_cast<Int64>(inLayout), 0) >= 0 &&
      KOFF(av_opt_set_channel_layout)(swr, "out_channel_layout",
                                      static_cast<Int64>(ChannelsToChannelLayout(InAudioChannelsConverted)),
                                      0) >= 0;
  _Pragma("GCC diagnostic pop");
  ok = ok && KOFF(swr_init)(static_cast<SwrContext*>(swr)) == 0;
  if (!ok) return false;
  TKoxMutexLock lock(FQueueLock);
  FFrameQueueThread =
      std::make_unique<TKoFFmpegBitmapQueueThread>(static_cast<TKoFFmpegBitmapQueueOwner*>(this));
  // An Abort that came before the queue existed still stops it.
  if (Terminated()) FFrameQueueThread->Terminate();
  FFrameQueueThread->Start();
  return true;
}

void TKoxFFMPEG::DoneDecode() {
  {
    // At the normal end of the input every frame still queued is shown at
    // its time before the play ends. The queue stays reachable by Abort
    // meanwhile; only this thread frees it.
    TKoFFmpegBitmapQueueThread* draining = nullptr;
    if (Err.load() == KO_AVERROR_EOF && State() == koffmsPlaying && !Terminated()) {
      TKoxMutexLock lock(FQueueLock);
      draining = FFrameQueueThread.get();
    }
    if (draining) draining->FinishAndWait();
    std::unique_ptr<TKoFFmpegBitmapQueueThread> queue;
    {
      TKoxMutexLock lock(FQueueLock);
      queue = std::move(FFrameQueueThread);
    }
    if (queue) {
      queue->TerminateAndWait();
      FQueueDelivered = queue->Delivered();
    }
  }
  if (AudioDecodeSwr) {
    auto* swr = static_cast<SwrContext*>(AudioDecodeSwr);
    KOFF(swr_free)(&swr);
    AudioDecodeSwr = nullptr;
  }
  if (FInAudioConvertArray[0]) KOFF(av_freep)(&FInAudioConvertArray[0]);
  FInAudioConvertBufferSize = 0;
  DoneCodecContext(FVideoCodecContext, DecVideoStream);
  DoneCodecContext(FAudioCodecContext, DecAudioStream);
  if (FormatContext) {
    auto* ctx = static_cast<AVFormatContext*>(FormatContext);
    Stamp();
    KOFF(avformat_close_input)(&ctx);
    FormatContext = nullptr;
  }
  DecVideoStream = DecAudioStream = nullptr;
  VideoCodec = AudioCodec = nullptr;
  if (IsDecodeStart && Err.load() == KO_AVERROR_EOF) {
    Err = KoFFmpegNoDataError;
    // A network reply that opened, and ended before its first packet.
    if (FFrameLimit > 0 && Failure == kosfNone) {
      Failure = kosfNoFrame;
      FailureText = KoxSourceFailureText(kosfNoFrame, FFailureSubject, "");
    }
  }
  if (State() == koffmsPlaying) StateChanged(koffmsStopping);
  if (FDecFrame) {
    auto* frame = static_cast<AVFrame*>(FDecFrame);
    KOFF(av_frame_free)(&frame);
    FDecFrame = nullptr;
  }
  if (DecSwsContext) {
    KOFF(sws_freeContext)(static_cast<SwsContext*>(DecSwsContext));
    DecSwsContext = nullptr;
  }
  FreePacket(Packet);
  img.reset();
  FInPixelFormat = -1;
  InVideoWidth = InVideoHeight = 0;
  MaxCountFrame = 0;
}

// ---- playing ----

void TKoxFFMPEG::PlayVideo(const std::string& FileName) {
  if (!IsSupportedFFmpegLibs() || State() != koffmsInit) return;
  Err = 0;
  Failure = kosfNone;
  FailureText.clear();
  std::error_code ec;
  FActiveNoDelay = NoDelay && !std::filesystem::is_regular_file(FileName, ec);
  StateChanged(koffmsStarting);
  DoPlayVideo(MakeURL(FileName));
  StateChanged(koffmsInit);
}

void TKoxFFMPEG::DoPlayVideo(const std::string& URL) {
  if (InitDecode(URL)) {
    const bool withSound = FDecVideoWithAudio;
    while (State() == koffmsPlaying && !Terminated() && ReadAndProcessVideoFrame(withSound)) {
    }
  }
  DoneDecode();
  if (Terminated()) FOnAborted.Raise(Owner());
}

bool TKoxFFMPEG::ReadAndProcessVideoFrame(bool WithSound) {
  if (WithSound) {
    bool full;
    {
      TKoxMutexLock lock(FQueueLock);
      full = FFrameQueueThread && FFrameQueueThread->IsFull();
    }
    if (full) return Clock().Sleep(10, FStop);
  }
  Stamp();
  auto* packet = static_cast<AVPacket*>(Packet);
  {
    const TKoFFmpegByteBound bound(FInterrupt, FormatContext, FFrameAllowance);
    Err = KOFF(av_read_frame)(static_cast<AVFormatContext*>(FormatContext), packet);
  }
  if (Err.load() < 0) {
    if (FInterrupt.Outgrown.exchange(false) && !Terminated()) {
      // The frame is lost with the input; its owner decides whether to open
      // it again (at the start of a part).
      FrameTooLarge();
    } else if (Err.load() == KO_AVERROR_EOF && IsDecodeStart && ReplyNotVideo()) {
      // A page (an error text, a login form) that made no packet.
      Failure = kosfNotVideo;
      FailureText = KoxSourceFailureText(kosfNotVideo, FFailureSubject, FReplyType);
      Err = AVERROR_INVALIDDATA;
    } else if (Err.load() == KO_AVERROR_EOF) {
      Drain(WithSound);
    }
    return false;
  }
  if (FFrameLimit > 0 && packet->size > FFrameLimit) {
    // A frame that ended, but past the bound: caught by any amount.
    UnrefPacket(packet);
    FrameTooLarge();
    return false;
  }
  ++PacketsRead;
  IsDecodeStart = false;
  bool go = true;
  const Integer index = GetPacketStreamIndex(packet);
  if (index == DecVideoStreamIndex) {
    go = DecodeVideoPacket(packet, WithSound);
  } else if (WithSound && index == DecAudioStreamIndex) {
    go = FOnGetAudio ? DecodeAudioPacket(packet) : false;
  }
  UnrefPacket(packet);
  return go;
}

void TKoxFFMPEG::FrameTooLarge() {
  if (ReplyNotVideo()) {
    Failure = kosfNotVideo;
    FailureText = KoxSourceFailureText(kosfNotVideo, FFailureSubject, FReplyType);
    Err = AVERROR_INVALIDDATA;
    return;
  }
  Failure = kosfFrameTooLarge;
  FailureText = FFrameTooLargeText;
  // The input ends as any input ends; its owner counts the tries.
  Err = KO_AVERROR_EOF;
}

bool TKoxFFMPEG::ReplyNotVideo() const {
  return PacketsRead == 0 && !FReplyType.empty() && !KoxIsVideoContentType(FReplyType);
}

// At the end of the input the decoders still hold frames: the empty packet
// makes them hand those out. Err stays the end-of-file status.
void TKoxFFMPEG::Drain(bool WithSound) {
  const Integer status = Err.load();
  if (!IsDecodeStart) {
    DecodeVideoPacket(nullptr, WithSound);
    if (WithSound && FOnGetAudio) DecodeAudioPacket(nullptr);
  }
  if (State() == koffmsPlaying) Err = status;
}

bool TKoxFFMPEG::DecodeVideoPacket(void* APacket, bool WithSound) {
  return DecodePacket(FVideoCodecContext, APacket, [&] { return ProcessVideoFrame(WithSound); });
}

// One packet (nil: the end) into the decoder, then every frame it gives into
// FDecFrame and OnFrame (false ends playing).
template <class TOnFrame>
bool TKoxFFMPEG::DecodePacket(void* CodecContext, void* APacket, TOnFrame&& OnFrame) {
  auto* ctx = static_cast<AVCodecContext*>(CodecContext);
  const Integer sent = KOFF(avcodec_send_packet)(ctx, static_cast<AVPacket*>(APacket));
  // A damaged packet costs its picture or its sound, not the stream.
  if (sent == AVERROR_INVALIDDATA) return true;
  if (sent < 0 && !(APacket == nullptr && sent == AVERROR_EOF)) {
    ShowError(32);
    return false;
  }
  auto* frame = static_cast<AVFrame*>(FDecFrame);
  // EAGAIN and EOF: nothing more for now; other failures: a frame the
  // decoder could not make.
  while (KOFF(avcodec_receive_frame)(ctx, frame) >= 0)
    if (!OnFrame()) return false;
  return true;
}

void TKoxFFMPEG::UpdateVideoClock() {
  FVideoTimerInfo.Pts = StreamSeconds(GetFrameBestEffortTimestamp(FDecFrame), DecVideoStream);
  if (FVideoTimerInfo.Pts != 0)
    FVideoTimerInfo.VideoClock = FVideoTimerInfo.Pts;
  else
    FVideoTimerInfo.Pts = FVideoTimerInfo.VideoClock;
  FVideoTimerInfo.VideoClock +=
      FrameDuration(FVideoCodecContext, DecVideoStream) * (1 + GetFrameRepeatPict(FDecFrame) * 0.5);
}

double TKoxFFMPEG::ComputeVideoFrameDelay(double APts) {
  TKoxVideoTimerInfo& t = FVideoTimerInfo;
  double delay = APts - t.LastPts;
  if (delay <= 0 || delay >= 1) delay = t.LastDelay;
  t.LastPts = APts;
  t.LastDelay = delay;
  double now = static_cast<double>(Clock().Microseconds()) / 1000000.0;
  if (FDecVideoWithAudio) now -= FAudioTimerCorrection.load() / 1000.0;
  if (t.Timer == 0)
    t.Timer = now;
  else
    t.Timer += delay;
  return t.Timer - now;
}

bool TKoxFFMPEG::ShouldDropFrame(double& ADelay, bool AIsFirstFrame) {
  if (ADelay >= 0.01) return false;
  if (FrameDrop) return !AIsFirstFrame;
  if (!AIsFirstFrame) ADelay = 0.01;
  return false;
}

bool TKoxFFMPEG::DoOnDropFrame(bool ADropIt) {
  if (ADropIt && ++FrameDropCount <= 5) return true;
  FrameDropCount = 0;
  return false;
}

void TKoxFFMPEG::ComputeOutputSize(Integer InWidth, Integer InHeight, Integer& OutWidth,
                                   Integer& OutHeight) const {
  OutWidth = InWidth;
  OutHeight = InHeight;
  if (!UseVideoScale || (VideoWidth <= 0 && VideoHeight <= 0)) return;
  OutWidth = VideoWidth;
  OutHeight = VideoHeight;
  if (OutWidth < 1) OutWidth = static_cast<Integer>(std::nearbyint(double(OutHeight) * InWidth / InHeight));
  if (OutHeight < 1) OutHeight = static_cast<Integer>(std::nearbyint(double(OutWidth) * InHeight / InWidth));
  OutWidth = std::clamp<Integer>(OutWidth, 1, kMaxSide);
  OutHeight = std::clamp<Integer>(OutHeight, 1, kMaxSide);
}

Integer TKoxFFMPEG::ReducedDecodeShift(Integer InWidth, Integer InHeight) const {
  if (!UseVideoScale || InWidth <= 0 || InHeight <= 0) return 0;
  Integer ow, oh;
  ComputeOutputSize(InWidth, InHeight, ow, oh);
  Integer shift = 0;
  auto reduced = [](Integer Side, Integer Shift) { return (Side + (1 << Shift) - 1) >> Shift; };
  while (shift < 3 && reduced(InWidth, shift + 1) >= ow && reduced(InHeight, shift + 1) >= oh) ++shift;
  return shift;
}

// Checked for every frame: a stream may change its size or pixel format,
// and a scaler made for the old planes would read past the new ones.
bool TKoxFFMPEG::InitOutputPictureForDecode() {
  Integer w = GetFrameWidth(FDecFrame), h = GetFrameHeight(FDecFrame), fmt = GetFrameFormat(FDecFrame);
  if (w <= 0 || h <= 0 || fmt < 0 || w > kMaxSide || h > kMaxSide) {
    ShowError(4);
    return false;
  }
  if (DecSwsContext && w == InVideoWidth && h == InVideoHeight && fmt == FInPixelFormat) return true;
  // A reduced decode keeps the output size the full picture asks for (a
  // side left to the aspect ratio would otherwise round differently).
  Integer fullW = w, fullH = h;
  if (DecodeShift > 0) {
    const Integer cw = GetCodecContextCodedWidth(FVideoCodecContext);
    const Integer ch = GetCodecContextCodedHeight(FVideoCodecContext);
    if (cw > 0 && ch > 0) {
      fullW = cw;
      fullH = ch;
    }
  }
  Integer ow, oh;
  ComputeOutputSize(fullW, fullH, ow, oh);
  DecSwsContext = KOFF(sws_getCachedContext)(static_cast<SwsContext*>(DecSwsContext), w, h,
                                             static_cast<AVPixelFormat>(fmt), ow, oh,
                                             static_cast<AVPixelFormat>(GetAV_PIX_FMT_BGRA()),
                                             GetFlagFilter(VideoFilter), nullptr, nullptr, nullptr);
  if (!DecSwsContext) {
    InVideoWidth = InVideoHeight = 0;
    ShowError(5);
    return false;
  }
  InVideoWidth = w;
  InVideoHeight = h;
  FInPixelFormat = fmt;
  ScaledVideoWidth = ow;
  ScaledVideoHeight = oh;
  return true;
}

void TKoxFFMPEG::ScaleFrame() {
  if (!img || img->Width() != ScaledVideoWidth || img->Height() != ScaledVideoHeight)
    img = std::make_unique<TKoxBitmap>(ScaledVideoWidth, ScaledVideoHeight);
  ScaleFrameInto(img.get());
}

void TKoxFFMPEG::ScaleFrameInto(TKoxBitmap* Target) {
  // The scaler writes whole rows of the scaled size: any other frame would
  // be written past its end.
  if (Target->Width() != ScaledVideoWidth || Target->Height() != ScaledVideoHeight) return;
  // The scaler's vector code stores blocks of pixels and runs past a row
  // that does not end on an aligned boundary (a 424-pixel row takes 8 more).
  // Such a frame is scaled into padded rows and copied; an aligned one is
  // written in place, its last row's overrun landing in the buffer's tail room.
  const size_t rowBytes = size_t(Target->Width()) * 4;
  auto* pixels = reinterpret_cast<uint8_t*>(Target->ScanLine(0));
  TKoAVPicture picture;
  if (rowBytes % kKoxPixelAlign == 0 && reinterpret_cast<uintptr_t>(pixels) % kKoxPixelAlign == 0) {
    picture.data[0] = pixels;
    picture.linesize[0] = static_cast<Integer>(rowBytes);
    SwsScale(DecSwsContext, FDecFrame, &picture, InVideoHeight);
  } else {
    const size_t stride = (rowBytes + kKoxPixelAlign - 1) / kKoxPixelAlign * kKoxPixelAlign;
    const size_t rows = size_t(Target->Height());
    FScaleRows.resize(stride / 4 * rows);
    picture.data[0] = reinterpret_cast<uint8_t*>(FScaleRows.data());
    picture.linesize[0] = static_cast<Integer>(stride);
    SwsScale(DecSwsContext, FDecFrame, &picture, InVideoHeight);
    for (size_t y = 0; y < rows; ++y)
      std::memcpy(pixels + y * rowBytes, picture.data[0] + y * stride, rowBytes);
  }
  Target->ModifiedData = true;
}

bool TKoxFFMPEG::ProcessVideoFrame(bool WithSound) {
  UpdateVideoClock();
  if (WithSound) {
    if (!InitOutputPictureForDecode()) return false;
    ScaleFrame();
    TKoxMutexLock lock(FQueueLock);
    if (FFrameQueueThread) FFrameQueueThread->AddBitmap(img.get(), FVideoTimerInfo.Pts);
    return true;
  }
  const bool first = FVideoTimerInfo.Timer == 0;
  double delay = ComputeVideoFrameDelay(FVideoTimerInfo.Pts);
  const bool drop = ShouldDropFrame(delay, first);
  if (!InitOutputPictureForDecode()) return false;
  if (DoOnDropFrame(drop)) return true;
  const Int64 ms = KoxFFmpegDelayMs(delay);
  if (!FActiveNoDelay && ms > 1 && !Clock().Sleep(ms, FStop)) return false;
  // A receiver that takes the frame has it converted into its own buffer:
  // the engine then keeps no frame of its own.
  const TKoFFMConvertEvent convert = FOnConvertImage.Get();
  if (convert && convert(Owner(), ScaledVideoWidth, ScaledVideoHeight,
                         [this](TKoxBitmap* Target) { ScaleFrameInto(Target); }))
    return true;
  ScaleFrame();
  FOnNewImage.Raise(Owner(), img.get());
  return true;
}

void TKoxFFMPEG::DeliverQueuedImage(TKoxBitmap* ABitmap) { FOnNewImage.Raise(this, ABitmap); }

// ---- sound ----

bool TKoxFFMPEG::DecodeAudioPacket(void* APacket) {
  return DecodePacket(FAudioCodecContext, APacket, [this] {
    DeliverAudioFrame();
    return true;
  });
}

void TKoxFFMPEG::DeliverAudioFrame() {
  const Integer samples = GetFrameNbSamples(FDecFrame);
  // The conversion was set up for one layout: a frame of another (a stream
  // that changed) would be read past its planes.
  if (samples <= 0 || GetFrameFormat(FDecFrame) != InAudioSampleFormat ||
      GetFrameChannels(FDecFrame) != InAudioChannels || GetFrameSampleRate(FDecFrame) != InAudioSampleRate)
    return;
  const bool planar = KOFF(av_sample_fmt_is_planar)(static_cast<AVSampleFormat>(InAudioSampleFormat)) != 0;
  if (planar && InAudioChannels > 8) return;  // planes past the eighth are not in data[]
  TMemoryStream stream;
  Integer size = 0, channels = InAudioChannels;
  if (FDecConvertAudio) {
    const Integer bytes =
        KOFF(av_get_bytes_per_sample)(static_cast<AVSampleFormat>(FInSampleFormatConverted));
    const Integer needed = samples * bytes * InAudioChannelsConverted;
    if (FInAudioConvertArray[0]) KOFF(av_freep)(&FInAudioConvertArray[0]);
    FInAudioConvertArray[0] = static_cast<uint8_t*>(KOFF(av_malloc)(static_cast<size_t>(needed)));
    FInAudioConvertBufferSize = FInAudioConvertArray[0] ? needed : 0;
    if (!FInAudioConvertArray[0]) return;
    const Integer converted = SwrConvert(AudioDecodeSwr, const_cast<const uint8_t**>(GetFrameData(FDecFrame)),
                                         FInAudioConvertArray, samples, samples);
    if (converted <= 0) return;
    size = converted * bytes * InAudioChannelsConverted;
    stream.Write(FInAudioConvertArray[0], size);
    channels = InAudioChannelsConverted;
  } else {
    size = KOFF(av_samples_get_buffer_size)(nullptr, InAudioChannels, samples,
                                            static_cast<AVSampleFormat>(InAudioSampleFormat), 1);
    if (size <= 0) return;
    stream.Write(GetFrameFirstData(FDecFrame), size);
  }
  stream.Seek(0, soBeginning);
  Int64 start = 0;
  Cardinal duration = 0;
  Integer rate = InAudioSampleRate;
  TKoBitsPerSample bits = InAudioBitsPerSample;
  FOnGetAudio.Raise(this, &stream, size, Word(0), start, duration, rate, bits, channels);
  UpdateAudioClock(samples);
}

void TKoxFFMPEG::UpdateAudioClock(Integer NbSamples) {
  TKoxAudioTimerInfo& a = FAudioTimerInfo;
  const double now = static_cast<double>(Clock().Microseconds()) / 1000000.0;
  double pts = StreamSeconds(GetFramePts(FDecFrame), DecAudioStream);
  if (!a.Started) {
    a.Started = true;
    a.PtsStart = a.PtsNext = pts;
    a.TimerStart = now;
  } else if (pts <= 0 || pts < a.PtsNext) {
    pts = a.PtsNext;
  }
  a.Pts = pts;
  Int64 position = -1;
  if (FOnGetAudioPlayPositon) FOnGetAudioPlayPositon.Raise(Owner(), position);
  if (position >= 0) {
    a.PlaybackTimer = static_cast<double>(position) / InAudioSampleRate;
    // The position when the sound began is the base, even 0 (a device
    // opened by this sound): a base taken at the first position past 0
    // would count the sound played until then as lag.
    if (!a.PlaybackStarted) {
      a.PlaybackStarted = true;
      a.PlaybackTimerStart = a.PlaybackTimer;
    } else {
      FAudioTimerCorrection = static_cast<Integer>(
          std::nearbyint((now - a.TimerStart - (a.PlaybackTimer - a.PlaybackTimerStart)) * 1000));
    }
  }
  a.Timer = now;
  a.PtsNext = a.Pts + static_cast<double>(NbSamples) / InAudioSampleRate;
}

// ---- registration ----

void fmxZkoFFMPEGObject_Startup() {
  KoxRegisterFFmpegCreator([](TObject* AOwner, bool AForEncode) -> kelvora::TKoxFFMPEG* {
    return new TKoxFFMPEG(AOwner, AForEncode);
  });
}

void fmxZkoFFMPEGObject_Shutdown() { KoxRegisterFFmpegCreator(nullptr); }

}  // namespace kelvora::ffm
