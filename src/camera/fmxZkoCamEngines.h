// What the camera needs of the media-engine and audio subsystems: the FFmpeg
// engine object, the GStreamer engine thread, the camera sound, and the engine
// option groups the camera owns. The subsystems that build the engines
// register a creator when their module starts; until then (or in a package
// without them) IsSupportedFFmpeg and IsSupportedGStreamer are false and the
// camera uses its own readers. Creators are registered on the main thread,
// before any camera starts a stream.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Settings.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Classes.h"
#include "rtl/Mutex.h"

namespace kelvora {

class TKoxBitmap;
class TKoCamera;

// FFmpeg's end-of-file code (AVERROR_EOF).
inline constexpr Integer KO_AVERROR_EOF = -541478725;

// A record whose fields are read and written under one lock, each access
// whole: a reader on another thread never sees half a string or a torn
// group of fields (Snapshot copies all of them at once).
template <class TRecord>
class TKoxGuardedRecord {
public:
  TRecord Snapshot() const {
    TKoxMutexLock lock(FLock);
    return FRecord;
  }
  template <class T>
  T Get(T TRecord::*Field) const {
    TKoxMutexLock lock(FLock);
    return FRecord.*Field;
  }
  // Stores Value; false (nothing stored) when it equals the stored value.
  template <class T, class V>
  bool Put(T TRecord::*Field, V&& Value) {
    TKoxMutexLock lock(FLock);
    if (FRecord.*Field == Value) return false;
    FRecord.*Field = std::forward<V>(Value);
    return true;
  }
  // Several fields in one step.
  template <class Fn>
  void Update(Fn&& F) {
    TKoxMutexLock lock(FLock);
    F(FRecord);
  }

private:
  mutable TKoxMutex FLock;
  TRecord FRecord KOX_GUARDED_BY(FLock);
};

// Why a source failed, in the same words on every road (the FFmpeg engine,
// the GStreamer engine, the camera's own readers and the file players).
enum TKoSourceFailure : uint8_t {
  kosfNone,
  kosfUnknownHost,    // the host name has no address
  kosfConnect,        // no connection: refused, unreachable, timed out
  kosfLogin,          // the user name or password was refused
  kosfStatus,         // the server answered with an error status
  kosfNotVideo,       // a network reply that is no video the road reads
  kosfNoFile,         // a file that does not exist or cannot be read
  kosfNotMedia,       // a file that is no media the road reads
  kosfNoFileName,     // a file source without a file name
  kosfFrameTooLarge,  // one frame grew past the frame-size limit without its end
  kosfNoFrame,        // a network reply brought bytes, and no frame, before it ended
  kosfOther
};

// The largest frame a network stream road holds, in bytes, unless the
// camera's MaxFrameSize says otherwise: a JPEG (or a multipart stream's part)
// larger than it, or growing past it without its end, is not taken. Far above any
// camera's frame; the largest video block a receiver keeps.
inline constexpr Int64 kKoDefaultMaxFrameSize = 8 * 1024 * 1024;
// What MaxFrameSize may be set to: a limit below a small frame would refuse
// every stream, and the decoding stage keeps at most 16 MiB for one image.
inline constexpr Int64 kKoMinMaxFrameSize = 64 * 1024;
inline constexpr Int64 kKoMaxMaxFrameSize = 16 * 1024 * 1024;

// Why a stream ended when one of its frames grew past Limit bytes without
// ending (Subject: host and port), in the same words on every road.
std::string KoxFrameTooLargeText(const std::string& Subject, Int64 Limit);

// How many connections in a row an HTTP stream spends, on every road, when
// each ends on a frame too large or brings bytes and no frame: after each
// but the last it connects again, with LastError saying why; the last ends
// the stream with status 1 and that reason. A frame within the bound starts
// the count anew.
inline constexpr Integer kKoStreamTries = 3;

// Whether a reply's Content-Type may carry MJPEG: none given, multipart,
// image, video or plain octets. Any other type (a text or an API answer) is
// taken for video only once its body shows a JPEG start marker.
bool KoxIsVideoContentType(const std::string& ContentType);

// The reason a camera gives its host (TKoCamera::LastError): Subject names
// what failed (a host and port, a file; never credentials), Detail adds
// what the road knows ("" for nothing). Empty for kosfNone.
std::string KoxSourceFailureText(TKoSourceFailure Kind, const std::string& Subject,
                                 const std::string& Detail = "");

// What a connection's silence is called on every road: it was made, and
// nothing came back in time ("no connection to host:port: no answer").
inline constexpr const char* kKoxNoAnswer = "no answer";

// Why URL plays on no road because of its address: its port is no TCP port
// ("127.0.0.1:99999: not a port (1 to 65535)"), or it names no host
// ("http://: the URL names no host"); empty otherwise.
std::string KoxURLAddressFailureText(const std::string& URL);

// Why Road (as a reason names it: "FFmpeg", "GStreamer", "the camera's own
// reader") plays no URL of that scheme: "smb://cam/x: GStreamer does not read
// smb:// (Detail)".
std::string KoxSchemeNotReadText(const std::string& URL, const std::string& Road, const std::string& Detail);

// Why GStreamer's network sources are not given URL; empty when they are.
// Its address is refused as above; and souphttpsrc, which takes every scheme
// rtspsrc and udpsrc do not, would ask for any other over HTTP at port 80.
std::string KoxGstURLRefusal(const std::string& URL);

// An HTTP status as reasons give it: "HTTP 404 Not Found" (the reply's own
// phrase; "HTTP 404" without one). Protocol "RTSP" for an RTSP reply's.
std::string KoxHttpStatusText(Integer Status, const std::string& Phrase,
                              const std::string& Protocol = "HTTP");

// The camera's proxy as reasons name it: its host and port (80 when 0).
std::string KoxProxySubject(const std::string& Host, Integer Port);

// A failure of the camera's proxy (Text names the proxy as the server that
// failed): marked as the proxy's, so that the camera is not blamed.
std::string KoxProxyFailureText(const std::string& Text);

// The camera's proxy answered Status instead of passing the stream on: a 407
// is a refused proxy login, anything else its answer ("HTTP 500 Internal
// Server Error"); the reason names the proxy (KoxProxySubject).
std::string KoxProxyStatusText(const std::string& Proxy, Integer Status, const std::string& Phrase);

// Takes a trailing " (HTTP NNN)" or " (RTSP NNN)" off Text (the GStreamer
// engine's note of an error reply's status) and returns NNN, Protocol (when
// given) := "HTTP" or "RTSP"; 0, Text and Protocol unchanged, when none.
Integer KoxTakeHttpStatusNote(std::string& Text, std::string* Protocol = nullptr);

// koffmsNone: FFmpeg is not usable (or the engine is being freed).
enum TKoFFMState : uint8_t {
  koffmsNone,
  koffmsInit,
  koffmsStarting,
  koffmsPlaying,
  koffmsStopping,
  koffmsError
};

using TKoOnLoginEvent = std::function<void(TObject* Sender, const std::string& ARealm, std::string& AUserName,
                                           std::string& APassword, bool& Proceed)>;
using TKoOnLoginFailedEvent = std::function<void(TObject* Sender, const std::string& AURL)>;
using TKoGetMediaStreamIndexEvent =
    std::function<void(TObject* Sender, Integer StreamCount, Integer& StreamIndex)>;
using TKoFFMStateEvent = std::function<void(TObject* Sender, TKoFFMState State)>;
using TKoFFMErrorEvent = std::function<void(TObject* Sender, Integer Code, const std::string& Text)>;
using TKoFFMImageEvent = std::function<void(TObject* Sender, TKoxBitmap* Bmp)>;
// A frame the engine converts straight into a frame the receiver holds:
// Convert fills the Width x Height 32-bit frame it is given. Returns whether
// the receiver took the frame; when not, the engine converts into its own
// frame and raises its image event.
using TKoFFMConvertEvent = std::function<bool(TObject* Sender, Integer Width, Integer Height,
                                              const std::function<void(TKoxBitmap*)>& Convert)>;
// The number of samples the sound output has played so far (-1: unknown).
using TKoFFMGetPositionEvent = std::function<void(TObject* Sender, Int64& Position)>;
using TKoFFMNotifyEvent = std::function<void(TObject* Sender)>;

// The FFmpeg engine object: opens and decodes one input on the thread that
// calls PlayVideo. The stream thread that owns it writes every field before
// PlayVideo (the options through TKoFFMpegProperty::AssignToFFmpegObject);
// the events run on that same thread. Abort may come from any thread.
class TKoxFFMPEG : public TObject {
public:
  TKoxFFMPEG(TObject* AOwner, bool AForEncode) : FOwner(AOwner), FForEncode(AForEncode) {}

  // Blocks while the input plays; the outcome is in Err (0, or
  // KO_AVERROR_EOF when the input ended).
  virtual void PlayVideo(const std::string& FileName) = 0;
  // Any thread: a running PlayVideo returns soon after.
  virtual void Abort() = 0;
  // Name=Value lines passed to FFmpeg as extra options when an input is
  // opened: the lines of Value are copied into the engine's own list (made on
  // first use); the caller keeps Value. Nil changes nothing.
  virtual void SetCustomProperties(TStringList* Value) {
    if (Value == nullptr) return;
    if (!FCustomProperties) FCustomProperties = std::make_unique<TStringList>();
    FCustomProperties->Assign(Value);
  }
  // The engine's list, nil until lines were given.
  TStringList* CustomProperties() const { return FCustomProperties.get(); }
  // Whether the options below are passed to FFmpeg at all.
  bool UseFFMpegProperty() const { return FUseFFMpegProperty; }
  virtual void SetUseFFMpegProperty(bool Value) { FUseFFMpegProperty = Value; }

  TObject* Owner() const { return FOwner; }
  bool ForEncode() const { return FForEncode; }

  std::string UserName, UserPassword;
  Word HTTPPort = 0, RTSPPort = 0;
  TKoxFProxyMode ProxyMode = koxNoProxy;
  std::string ProxyHost;
  Integer ProxyPort = 0;
  std::string ProxyUsername, ProxyPassword;
  Integer MaxCountFrame = 1;
  std::atomic<Integer> Err{0};
  // Why the last PlayVideo failed (kosfNone when it opened its input and
  // found its video) and the reason in words (KoxSourceFailureText).
  // Written on the playing thread, read there after PlayVideo.
  TKoSourceFailure Failure = kosfNone;
  std::string FailureText;
  // The packets the last PlayVideo read (none larger than MaxFrameSize);
  // written on the playing thread, read there after PlayVideo.
  Integer PacketsRead = 0;

  // Input options, read when an input is opened.
  Integer CountThreads = 0;
  TKoProtocolsEx RTSPTransport{kopeTCP, kopeUDP};
  TKoRTSPFlags RTSPFlags{kofPreferTCP};
  Integer TimeOut = -1;  // -1: not passed
  bool IsVideo = true, IsAudio = true;
  Integer MaxDelay = 0;
  Integer STimeout = 0;
  Integer RecvBufferSize = 65535;
  bool IsTcpNodelay = false;
  Integer UdpFifoBufferSize = 1000000;
  bool IsOverrunNonfatal = true;
  bool UseVideoScale = false;
  Integer VideoWidth = 0, VideoHeight = 0;
  TKoFFMpegFilter VideoFilter = koffBilinear;
  Int64 ProbeSize = 5000000;
  // The largest packet (one frame) a network input read as a byte stream
  // (HTTP; not RTSP, whose packets FFmpeg puts together itself) may bring:
  // a larger one, or reading much more while no packet comes (a frame
  // without its end), ends the input (Failure kosfFrameTooLarge).
  Int64 MaxFrameSize = kKoDefaultMaxFrameSize;
  bool FrameDrop = false;
  bool NoDelay = false;
  // Decoder by name; empty: by codec id.
  std::string AudioCodecName, VideoCodecName;

  // Written by the owning thread before PlayVideo; raised on that thread.
  TKoxGuardedEvent<TKoFFMStateEvent> FOnChangeState;
  TKoxGuardedEvent<TKoFFMErrorEvent> FOnError;
  TKoxGuardedEvent<TKoFFMImageEvent> FOnNewImage;
  // Tried before FOnNewImage for frames that go out at once: a receiver that
  // takes them spares the engine a frame buffer and a copy.
  TKoxGuardedEvent<TKoFFMConvertEvent> FOnConvertImage;
  TKoxGuardedEvent<TKoOnLoginEvent> FOnLogin;
  TKoxGuardedEvent<TKoOnLoginFailedEvent> FOnLoginFailed;
  TKoxGuardedEvent<TKoGetMediaStreamIndexEvent> FOnGetVideoStreamIndex;
  // The audio hooks the camera sound sets: audio is decoded only while
  // FOnGetAudio is assigned; it and the position run on the decoding thread.
  TKoxGuardedEvent<TKoGetMediaStreamIndexEvent> FOnGetAudioStreamIndex;
  TKoxGuardedEvent<TKoAudioEvent> FOnGetAudio;
  TKoxGuardedEvent<TKoFFMNotifyEvent> FOnAborted;
  TKoxGuardedEvent<TKoFFMGetPositionEvent> FOnGetAudioPlayPositon;

private:
  TObject* FOwner;
  bool FForEncode;
  bool FUseFFMpegProperty = false;
  std::unique_ptr<TStringList> FCustomProperties;
};

// ---- the GStreamer engine ----

enum TKoGSourceDevice : uint8_t {
  kogdsWebCam,
  kogdsRTSP,
  kogdsMJPEG,
  kogdsFile,
  kogdsHTTP,
  kogdsUDP,
  kogdsDeviceName,
  kogdsMemory,
  kogdsVideoTest
};
enum TKoGState : uint8_t { kogsStart, kogsPlaying, kogsStopping, kogsPause, kogsError };
enum TKoGFormat : uint8_t {
  kogfRAW,
  kogfRGB,
  kogfYUV,
  kogfJPEG,
  kogfH264,
  kogfAVI_H264,
  kogfAVI_MPEG,
  kogfMP4_MPEG,
  kogfMP4_H264,
  kogfNone
};
enum TKoGVideoScaleMethod : uint8_t { kogvfNearest, kogvfBilinear, kogvf4Tap, kogvfLanzos };
// Raw video format names; the caps text of each is its name without the
// prefix (kogfnNone: none).
enum TKoGFormatName : uint8_t {
  kogfnNone,
  kogfnI420,
  kogfnYV12,
  kogfnYUY2,
  kogfnUYVY,
  kogfnAYUV,
  kogfnRGBx,
  kogfnBGRx,
  kogfnxRGB,
  kogfnxBGR,
  kogfnRGBA,
  kogfnBGRA,
  kogfnARGB,
  kogfnABGR,
  kogfnRGB,
  kogfnBGR,
  kogfnY41B,
  kogfnY42B,
  kogfnYVYU,
  kogfnY444,
  kogfnv210,
  kogfnv216,
  kogfnNV12,
  kogfnNV21,
  kogfnGRAY8,
  kogfnGRAY16_BE,
  kogfnGRAY16_LE,
  kogfnv308,
  kogfnRGB16,
  kogfnBGR16,
  kogfnRGB15,
  kogfnBGR15,
  kogfnUYVP,
  kogfnA420,
  kogfnRGB8P,
  kogfnYUV9,
  kogfnYVU9,
  kogfnIYU1,
  kogfnARGB64,
  kogfnAYUV64,
  kogfnr210,
  kogfnI420_10LE,
  kogfnI420_10BE,
  kogfnI422_10LE,
  kogfnI422_10BE
};

struct TKoGColorMask {
  Integer MaskRed = 255, MaskGreen = 65280, MaskBlue = 16711680;
  bool operator==(const TKoGColorMask&) const = default;
};
// frames per sec seconds; 0/0: not set.
struct TKoGFramerate {
  Integer frames = 0, sec = 0;
  bool operator==(const TKoGFramerate&) const = default;
};
struct TKoGAspect {
  Integer Numerator = 1, Denominator = 1;
  bool operator==(const TKoGAspect&) const = default;
};
struct TKoGVideoFormat {
  TKoGFormat VideoType = kogfRGB;
  TKoGFormatName FormatName = kogfnNone;
  Integer FrameWidth = 0, FrameHeight = 0;
  Integer BPP = 24, Depth = 24;
  TKoGAspect Aspect;
  TKoGColorMask Mask;
  TKoGFramerate framerate;
  bool operator==(const TKoGVideoFormat&) const = default;
};

// What the engine builds its next pipeline from. The values are the
// engine's own defaults; the camera writes its options over them.
struct TKoGSettings {
  TKoGVideoFormat SourceVideoFormat, DestVideoFormat;
  TKoGSourceDevice SourceDevice = kogdsVideoTest;
  std::string SourceName;
  Word SourcePort = 0;
  // Deliver frames through the main thread.
  bool SynchronizeNewImage = false;
  // Used when the URL carries none.
  std::string UserName, UserPassword;
  Integer UDPBufferSize = 524288;  // bytes
  Integer Latency = 100;           // ms
  Integer KBitrate = 2048;         // kbit/s
  Integer Threads = 0;
  // Percent of a frame's duration; 0 to 100 disable dropping.
  Integer DropFrameDelayThreshold = 0;
  bool SlicedThreads = false;
  bool UseVideoScale = false, UseQueue = false, UseKoCameraBuffer = false;
  bool AddBorders = false, Dither = false;
  Double Envelope = 2.0, Sharpen = 0.0, Sharpness = 1.0;
  TKoGVideoScaleMethod Method = kogvfBilinear;
  TKoxFProxyMode ProxyMode = koxNoProxy;
  std::string ProxyHost;
  Integer ProxyPort = 0;
  std::string ProxyUsername, ProxyPassword;
  // Application-supplied pieces of the launch string.
  std::string LaunchString, LaunchStringMiddle;
  // The most an MJPEG stream's frame may grow without its end (bytes).
  Int64 MaxFrameSize = kKoDefaultMaxFrameSize;
  // Stored only: the pipeline is not changed. Bit 0 horizontal, bit 1
  // vertical.
  Byte Flip = 0;
  Integer Brightness = 0, Contrast = 0;
};

using TKoGChangeStateEvent = std::function<void(TObject* Sender, TKoGState State)>;
using TKoGErrorEvent = std::function<void(TObject* Sender, Integer Code, const std::string& Text)>;
using TKoGLogEvent = std::function<void(TObject* Sender, const std::string& Text)>;
using TKoGImageEvent = std::function<void(TObject* Sender, TKoxBitmap* Bmp)>;
// One raw frame, top row first; the bytes are valid during the call only.
using TKoNewImageDataEvent =
    std::function<void(TObject* Sender, const void* Buf, Integer BufSize, Integer BitmapBPP,
                       Integer BitmapWidth, Integer BitmapHeight)>;
using TKoGNewDataEvent =
    std::function<void(TObject* Sender, const void* Data, Integer Height, Integer Width, Integer Size)>;
// Called with nil to learn the size wanted, then with a buffer of that size
// to fill; returns a byte count (0: nothing).
using TKoGNeedData = std::function<Cardinal(TObject* Sender, void* Buffer)>;
using TKoxGStreamerLogEvent = std::function<void(TObject* Sender, const std::string& strLog)>;

// The GStreamer engine thread. The camera (main thread) writes the settings
// and events; the engine reads the settings (Settings(), one consistent
// copy) when it builds its next pipeline and raises the events on its own
// threads. Settings and events are guarded.
class TKoxGstreamer : public TKoBaseThread {
public:
  explicit TKoxGstreamer(bool CreateSuspended, TObject* AOwner = nullptr)
      : TKoBaseThread(CreateSuspended), FOwner(AOwner) {}
  TObject* GetOwner() const { return FOwner; }

  virtual void CreateVideoDevice() = 0;
  virtual void PlayVideoStream() = 0;
  virtual bool IsPlaying() = 0;
  virtual bool StopAndWaitFor(bool IsWaiting) = 0;
  // Clears the state, image, image-data and data callbacks.
  virtual void ClearCallbacks() {
    OnChangeState = nullptr;
    OnNewImage = nullptr;
    OnNewImageData = nullptr;
    OnNewData = nullptr;
  }
  // ClearCallbacks and every other event: nothing reaches the owner after.
  void ClearEvents() {
    ClearCallbacks();
    OnError = nullptr;
    OnLog = nullptr;
    OnNeedData = nullptr;
    OnLogin = nullptr;
    OnLoginFailed = nullptr;
    OnStartVideoStream = nullptr;
    OnDoneVideoStream = nullptr;
    OnBeginVideoStream = nullptr;
  }

  // The source: stored here; an engine restarts a playing pipeline around
  // the store (it overrides these and calls them).
  virtual void SetSourceDevice(TKoGSourceDevice Value) { Put(&TKoGSettings::SourceDevice, Value); }
  virtual void SetSourceName(const std::string& Value) { Put(&TKoGSettings::SourceName, Value); }
  virtual void SetSourcePort(Word Value) { Put(&TKoGSettings::SourcePort, Value); }
  TKoGSourceDevice SourceDevice() const { return Get(&TKoGSettings::SourceDevice); }
  std::string SourceName() const { return Get(&TKoGSettings::SourceName); }
  Word SourcePort() const { return Get(&TKoGSettings::SourcePort); }

  // Stored only; the pipeline is not changed. Returns True.
  virtual bool SetFlipHorizontallyFlipVertically(bool FlipHorizontally, bool FlipVertically) {
    Put(&TKoGSettings::Flip, Byte((FlipHorizontally ? 1 : 0) | (FlipVertically ? 2 : 0)));
    return true;
  }
  virtual void SetBrightness(Integer Value) { Put(&TKoGSettings::Brightness, Value); }
  virtual void SetContrast(Integer Value) { Put(&TKoGSettings::Contrast, Value); }
  Byte Flip() const { return Get(&TKoGSettings::Flip); }
  Integer Brightness() const { return Get(&TKoGSettings::Brightness); }
  Integer Contrast() const { return Get(&TKoGSettings::Contrast); }

  // One consistent copy of every setting.
  TKoGSettings Settings() const { return FSettings.Snapshot(); }

  // Settings the engine uses when it next builds its pipeline.
  TKoGVideoFormat SourceVideoFormat() const { return Get(&TKoGSettings::SourceVideoFormat); }
  void SetSourceVideoFormat(const TKoGVideoFormat& Value) { Put(&TKoGSettings::SourceVideoFormat, Value); }
  TKoGVideoFormat DestVideoFormat() const { return Get(&TKoGSettings::DestVideoFormat); }
  void SetDestVideoFormat(const TKoGVideoFormat& Value) { Put(&TKoGSettings::DestVideoFormat, Value); }
  bool SynchronizeNewImage() const { return Get(&TKoGSettings::SynchronizeNewImage); }
  void SetSynchronizeNewImage(bool Value) { Put(&TKoGSettings::SynchronizeNewImage, Value); }
  std::string UserName() const { return Get(&TKoGSettings::UserName); }
  void SetUserName(const std::string& Value) { Put(&TKoGSettings::UserName, Value); }
  std::string UserPassword() const { return Get(&TKoGSettings::UserPassword); }
  void SetUserPassword(const std::string& Value) { Put(&TKoGSettings::UserPassword, Value); }
  Integer UDPBufferSize() const { return Get(&TKoGSettings::UDPBufferSize); }
  void SetUDPBufferSize(Integer Value) { Put(&TKoGSettings::UDPBufferSize, Value); }
  Integer Latency() const { return Get(&TKoGSettings::Latency); }
  void SetLatency(Integer Value) { Put(&TKoGSettings::Latency, Value); }
  Integer KBitrate() const { return Get(&TKoGSettings::KBitrate); }
  void SetKBitrate(Integer Value) { Put(&TKoGSettings::KBitrate, Value); }
  Integer Threads() const { return Get(&TKoGSettings::Threads); }
  void SetThreads(Integer Value) { Put(&TKoGSettings::Threads, Value); }
  Integer DropFrameDelayThreshold() const { return Get(&TKoGSettings::DropFrameDelayThreshold); }
  void SetDropFrameDelayThreshold(Integer Value) { Put(&TKoGSettings::DropFrameDelayThreshold, Value); }
  bool SlicedThreads() const { return Get(&TKoGSettings::SlicedThreads); }
  void SetSlicedThreads(bool Value) { Put(&TKoGSettings::SlicedThreads, Value); }
  bool UseVideoScale() const { return Get(&TKoGSettings::UseVideoScale); }
  void SetUseVideoScale(bool Value) { Put(&TKoGSettings::UseVideoScale, Value); }
  bool UseQueue() const { return Get(&TKoGSettings::UseQueue); }
  void SetUseQueue(bool Value) { Put(&TKoGSettings::UseQueue, Value); }
  bool UseKoCameraBuffer() const { return Get(&TKoGSettings::UseKoCameraBuffer); }
  void SetUseKoCameraBuffer(bool Value) { Put(&TKoGSettings::UseKoCameraBuffer, Value); }
  bool AddBorders() const { return Get(&TKoGSettings::AddBorders); }
  void SetAddBorders(bool Value) { Put(&TKoGSettings::AddBorders, Value); }
  bool Dither() const { return Get(&TKoGSettings::Dither); }
  void SetDither(bool Value) { Put(&TKoGSettings::Dither, Value); }
  Double Envelope() const { return Get(&TKoGSettings::Envelope); }
  void SetEnvelope(Double Value) { Put(&TKoGSettings::Envelope, Value); }
  Double Sharpen() const { return Get(&TKoGSettings::Sharpen); }
  void SetSharpen(Double Value) { Put(&TKoGSettings::Sharpen, Value); }
  Double Sharpness() const { return Get(&TKoGSettings::Sharpness); }
  void SetSharpness(Double Value) { Put(&TKoGSettings::Sharpness, Value); }
  TKoGVideoScaleMethod Method() const { return Get(&TKoGSettings::Method); }
  void SetMethod(TKoGVideoScaleMethod Value) { Put(&TKoGSettings::Method, Value); }
  TKoxFProxyMode ProxyMode() const { return Get(&TKoGSettings::ProxyMode); }
  void SetProxyMode(TKoxFProxyMode Value) { Put(&TKoGSettings::ProxyMode, Value); }
  std::string ProxyHost() const { return Get(&TKoGSettings::ProxyHost); }
  void SetProxyHost(const std::string& Value) { Put(&TKoGSettings::ProxyHost, Value); }
  Integer ProxyPort() const { return Get(&TKoGSettings::ProxyPort); }
  void SetProxyPort(Integer Value) { Put(&TKoGSettings::ProxyPort, Value); }
  std::string ProxyUsername() const { return Get(&TKoGSettings::ProxyUsername); }
  void SetProxyUsername(const std::string& Value) { Put(&TKoGSettings::ProxyUsername, Value); }
  std::string ProxyPassword() const { return Get(&TKoGSettings::ProxyPassword); }
  void SetProxyPassword(const std::string& Value) { Put(&TKoGSettings::ProxyPassword, Value); }
  Int64 MaxFrameSize() const { return Get(&TKoGSettings::MaxFrameSize); }
  void SetMaxFrameSize(Int64 Value) { Put(&TKoGSettings::MaxFrameSize, Value); }
  // The limit a frame of the last pipeline grew past (0: none); that play
  // ended with an error. Any thread.
  Int64 FrameOutgrew() const { return FFrameOutgrew.load(); }
  // The last pipeline's HTTP source brought bytes and no frame before it
  // ended; that play ended with an error. Any thread.
  bool EndedWithoutFrame() const { return FNoFrame.load(); }
  // The Content-Type of the last pipeline's HTTP reply ("" when it told
  // none). Any thread.
  std::string ReplyType() const {
    TKoxMutexLock lock(FReplyTypeLock);
    return FReplyType;
  }
  std::string LaunchString() const { return Get(&TKoGSettings::LaunchString); }
  void SetLaunchString(const std::string& Value) { Put(&TKoGSettings::LaunchString, Value); }
  std::string LaunchStringMiddle() const { return Get(&TKoGSettings::LaunchStringMiddle); }
  void SetLaunchStringMiddle(const std::string& Value) { Put(&TKoGSettings::LaunchStringMiddle, Value); }

  // Raised on the engine's threads (OnLogin through the main thread, with
  // the owner as Sender and the source URL as realm).
  TKoxGuardedEvent<TKoGChangeStateEvent> OnChangeState;
  TKoxGuardedEvent<TKoGErrorEvent> OnError;
  TKoxGuardedEvent<TKoGLogEvent> OnLog;
  TKoxGuardedEvent<TKoGImageEvent> OnNewImage;
  TKoxGuardedEvent<TKoNewImageDataEvent> OnNewImageData;
  TKoxGuardedEvent<TKoGNewDataEvent> OnNewData;
  TKoxGuardedEvent<TKoGNeedData> OnNeedData;
  TKoxGuardedEvent<TKoOnLoginEvent> OnLogin;
  TKoxGuardedEvent<TKoOnLoginFailedEvent> OnLoginFailed;
  // Raised through the main thread: the pipeline plays; it ended (Status 0,
  // or the error code); a play begins.
  TKoxGuardedEvent<TNotifyEvent> OnStartVideoStream;
  TKoxGuardedEvent<TKoCamDoneEvent> OnDoneVideoStream;
  TKoxGuardedEvent<TNotifyEvent> OnBeginVideoStream;

protected:
  void SetReplyType(const std::string& Value) {
    TKoxMutexLock lock(FReplyTypeLock);
    FReplyType = Value;
  }

  std::atomic<Int64> FFrameOutgrew{0};
  std::atomic<bool> FNoFrame{false};
  mutable TKoxMutex FReplyTypeLock;
  std::string FReplyType KOX_GUARDED_BY(FReplyTypeLock);

private:
  template <class T>
  T Get(T TKoGSettings::*Field) const {
    return FSettings.Get(Field);
  }
  template <class T, class V>
  void Put(T TKoGSettings::*Field, V&& Value) {
    FSettings.Put(Field, std::forward<V>(Value));
  }

  TObject* const FOwner;
  TKoxGuardedRecord<TKoGSettings> FSettings;
};

using TKoFFmpegCreator = std::function<TKoxFFMPEG*(TObject* AOwner, bool AForEncode)>;
using TKoGstreamerCreator = std::function<TKoxGstreamer*(bool CreateSuspended, TObject* AOwner)>;

// Answers whether the engine's libraries load; the binding modules register
// one at package start, and it loads nothing before its first call.
using TKoSupportProbe = std::function<bool()>;

// Registering an empty creator or probe removes it (tests do).
void KoxRegisterFFmpegCreator(TKoFFmpegCreator Creator);
void KoxRegisterGstreamerCreator(TKoGstreamerCreator Creator);
void KoxRegisterFFmpegSupportProbe(TKoSupportProbe Probe);
void KoxRegisterGstreamerSupportProbe(TKoSupportProbe Probe);
// True when a creator is registered and the registered probe, if any, finds
// the libraries usable (test doubles register only a creator). The probe runs
// outside every lock of this module: a first call may load libraries.
bool IsSupportedFFmpeg();
bool IsSupportedGStreamer();
// Nil when the engine is not supported.
TKoxFFMPEG* KoxCreateFFmpeg(TObject* AOwner, bool AForEncode);
TKoxGstreamer* KoxCreateGstreamer(bool CreateSuspended, TObject* AOwner);

// What the camera knows of its sound (TKoCamSound of the audio folder): an
// audio source that takes its samples from a camera's FFmpeg engine.
class TKoCustomCamSound : public TKoAudioSource {
public:
  using TKoAudioSource::TKoAudioSource;
  // Hooks the engine's audio to this source; called by a stream thread
  // before the engine plays.
  virtual void InitFFmpegObject(TKoxFFMPEG* ffMPEG) = 0;
};

// The camera's FFmpeg options, copied into every FFmpeg engine just before
// it opens an input. Setters run on the main thread; a change while the
// camera's video plays restarts it (unless Lock() holds restarts back), and
// the new stream thread's engine takes the new values. AssignToFFmpegObject
// runs on a stream thread: every value is guarded by one lock, so the engine
// gets one consistent set even while the main thread changes them.
struct TKoFFMpegOptions {
  bool UseFFMpeg = true;
  Integer Threads = 0;
  bool Video = true, Audio = true;
  Integer MaxDelay = 0;
  Integer STimeout = 0;
  Integer RecvBufferSize = 65535;
  bool TcpNodelay = false;
  Integer UdpFifoBufferSize = 1000000;
  TKoRTSPFlags RTSPFlags{kofPreferTCP};
  bool OverrunNonfatal = true;
  bool UseVideoScale = false;
  TKoProtocolsEx RTSPTransport{kopeTCP, kopeUDP};
  Integer TimeOut = -1;
  Integer VideoWidth = 0, VideoHeight = 0;
  TKoFFMpegFilter VideoFilter = koffBilinear;
  Int64 ProbeSize = 5000000;  // at least 32
  bool FrameDrop = false;
  bool UseFFMpegProperty = true;
  std::string DecodeAudioCodecName, DecodeVideoCodecName;
  bool NoDelay = false;
};

class TKoFFMpegProperty : public TPersistent {
public:
  explicit TKoFFMpegProperty(TKoCamera* AOwner = nullptr) : Parent(AOwner) {}

  // Copies every option but the two codec names, and the source's custom
  // lines (none when it has none); restarts nothing.
  void Assign(TPersistent* Source) override;
  // Writes every option into the engine (also when UseFFMpegProperty is
  // off: the engine decides what that means). Any thread.
  void AssignToFFmpegObject(TKoxFFMPEG* AFFmpeg);
  // Restarts the camera's playing video when restarts are allowed, the
  // option object has a camera and FFmpeg is usable.
  void ResetFFMpeg();
  // While locked, setters only store (several changes, one restart later).
  void Lock() { IsCanResetFFMpeg = false; }
  void Unlock() { IsCanResetFFMpeg = true; }

  // All values at once.
  TKoFFMpegOptions Options() const { return FOptions.Snapshot(); }

  bool UseFFMpeg() const { return FOptions.Get(&TKoFFMpegOptions::UseFFMpeg); }
  void SetUseFFMpeg(bool Value) { Change(&TKoFFMpegOptions::UseFFMpeg, Value); }
  Integer Threads() const { return FOptions.Get(&TKoFFMpegOptions::Threads); }
  void SetThreads(Integer Value) { Change(&TKoFFMpegOptions::Threads, Value); }
  bool Video() const { return FOptions.Get(&TKoFFMpegOptions::Video); }
  void SetVideo(bool Value) { Change(&TKoFFMpegOptions::Video, Value); }
  bool Audio() const { return FOptions.Get(&TKoFFMpegOptions::Audio); }
  void SetAudio(bool Value) { Change(&TKoFFMpegOptions::Audio, Value); }
  Integer MaxDelay() const { return FOptions.Get(&TKoFFMpegOptions::MaxDelay); }
  void SetMaxDelay(Integer Value) { Change(&TKoFFMpegOptions::MaxDelay, Value); }
  Integer STimeout() const { return FOptions.Get(&TKoFFMpegOptions::STimeout); }
  void SetSTimeout(Integer Value) { Change(&TKoFFMpegOptions::STimeout, Value); }
  Integer RecvBufferSize() const { return FOptions.Get(&TKoFFMpegOptions::RecvBufferSize); }
  void SetRecvBufferSize(Integer Value) { Change(&TKoFFMpegOptions::RecvBufferSize, Value); }
  bool TcpNodelay() const { return FOptions.Get(&TKoFFMpegOptions::TcpNodelay); }
  void SetTcpNodelay(bool Value) { Change(&TKoFFMpegOptions::TcpNodelay, Value); }
  Integer UdpFifoBufferSize() const { return FOptions.Get(&TKoFFMpegOptions::UdpFifoBufferSize); }
  void SetUdpFifoBufferSize(Integer Value) { Change(&TKoFFMpegOptions::UdpFifoBufferSize, Value); }
  TKoRTSPFlags RTSPFlags() const { return FOptions.Get(&TKoFFMpegOptions::RTSPFlags); }
  void SetRTSPFlags(TKoRTSPFlags Value) { Change(&TKoFFMpegOptions::RTSPFlags, Value); }
  bool OverrunNonfatal() const { return FOptions.Get(&TKoFFMpegOptions::OverrunNonfatal); }
  void SetOverrunNonfatal(bool Value) { Change(&TKoFFMpegOptions::OverrunNonfatal, Value); }
  bool UseVideoScale() const { return FOptions.Get(&TKoFFMpegOptions::UseVideoScale); }
  void SetUseVideoScale(bool Value) { Change(&TKoFFMpegOptions::UseVideoScale, Value); }
  TKoProtocolsEx RTSPTransport() const { return FOptions.Get(&TKoFFMpegOptions::RTSPTransport); }
  void SetRTSPTransport(TKoProtocolsEx Value) { Change(&TKoFFMpegOptions::RTSPTransport, Value); }
  Integer TimeOut() const { return FOptions.Get(&TKoFFMpegOptions::TimeOut); }
  void SetTimeOut(Integer Value) { Change(&TKoFFMpegOptions::TimeOut, Value); }
  Integer VideoWidth() const { return FOptions.Get(&TKoFFMpegOptions::VideoWidth); }
  void SetVideoWidth(Integer Value) { Change(&TKoFFMpegOptions::VideoWidth, Value); }
  Integer VideoHeight() const { return FOptions.Get(&TKoFFMpegOptions::VideoHeight); }
  void SetVideoHeight(Integer Value) { Change(&TKoFFMpegOptions::VideoHeight, Value); }
  TKoFFMpegFilter VideoFilter() const { return FOptions.Get(&TKoFFMpegOptions::VideoFilter); }
  void SetVideoFilter(TKoFFMpegFilter Value) { Change(&TKoFFMpegOptions::VideoFilter, Value); }
  Int64 ProbeSize() const { return FOptions.Get(&TKoFFMpegOptions::ProbeSize); }
  // Below 32 stores 32.
  void SetProbeSize(Int64 Value);
  bool FrameDrop() const { return FOptions.Get(&TKoFFMpegOptions::FrameDrop); }
  void SetFrameDrop(bool Value) { Change(&TKoFFMpegOptions::FrameDrop, Value); }
  bool UseFFMpegProperty() const { return FOptions.Get(&TKoFFMpegOptions::UseFFMpegProperty); }
  void SetUseFFMpegProperty(bool Value) { Change(&TKoFFMpegOptions::UseFFMpegProperty, Value); }
  std::string DecodeAudioCodecName() const { return FOptions.Get(&TKoFFMpegOptions::DecodeAudioCodecName); }
  void SetDecodeAudioCodecName(const std::string& Value) {
    Change(&TKoFFMpegOptions::DecodeAudioCodecName, Value);
  }
  std::string DecodeVideoCodecName() const { return FOptions.Get(&TKoFFMpegOptions::DecodeVideoCodecName); }
  void SetDecodeVideoCodecName(const std::string& Value) {
    Change(&TKoFFMpegOptions::DecodeVideoCodecName, Value);
  }
  bool NoDelay() const { return FOptions.Get(&TKoFFMpegOptions::NoDelay); }
  void SetNoDelay(bool Value) { Change(&TKoFFMpegOptions::NoDelay, Value); }

  // The extra Name=Value options, created empty on first use (main thread;
  // edit it only while no stream is starting, or hand a new list to
  // SetCustomProperties).
  TStringList* GetCustomProperties();
  // Copies Value's lines (no restart); nil drops the list.
  void SetCustomProperties(TStrings* Value);

  TKoCamera* const Parent;
  std::atomic<bool> IsCanResetFFMpeg{true};

private:
  template <class T>
  void Change(T TKoFFMpegOptions::*Field, const T& Value) {
    if (FOptions.Put(Field, Value)) ResetFFMpeg();
  }

  TKoxGuardedRecord<TKoFFMpegOptions> FOptions;
  TKoxMutex FCustomLock;
  std::unique_ptr<TStringList> FCustomProperties;  // guarded by FCustomLock
};

// The camera's GStreamer options, written into the camera's GStreamer engine
// when they change (a playing engine is stopped around the write and started
// again). Main thread.
struct TKoGStreamerOptions {
  bool UseGStreamer = true;
  Integer BufferSize = 524288;
  Integer Latency = 2000;
  Integer KBitrate = 2048;  // 0 to 102400
  Integer Threads = 0;      // 0 to 4
  bool SlicedThreads = false;
  bool UseVideoScale = false;
  bool UseQueue = false;
  Integer DropFrameDelayThreshold = 0;
  bool UseKoCameraBuffer = false;
  bool AddBorders = false;
  bool Dither = false;
  Integer Envelope = 200;   // 100 to 500, engine value / 100
  Integer Sharpen = 0;      // 0 to 100, engine value / 100
  Integer Sharpness = 100;  // 50 to 150, engine value / 100
  TKoGVideoScaleMethod Method = kogvfBilinear;
  Integer VideoWidth = 0, VideoHeight = 0;
  std::string LaunchString, LaunchStringMiddle;
};

class TKoGStreamerProperty : public TPersistent {
public:
  explicit TKoGStreamerProperty(TKoCamera* AOwner = nullptr) : Parent(AOwner) {}

  // Copies every value from another option object; no engine is touched.
  void Assign(TPersistent* Source) override;
  TKoGStreamerOptions Options() const { return FOptions.Snapshot(); }

  bool UseGStreamer() const { return FOptions.Get(&TKoGStreamerOptions::UseGStreamer); }
  // False tears the camera's engine down; True only checks that GStreamer
  // loads: the next start of an RTSP or HTTP source may use it.
  void SetUseGStreamer(bool Value);
  Integer BufferSize() const { return FOptions.Get(&TKoGStreamerOptions::BufferSize); }
  void SetBufferSize(Integer Value);
  Integer Latency() const { return FOptions.Get(&TKoGStreamerOptions::Latency); }
  void SetLatency(Integer Value);
  Integer KBitrate() const { return FOptions.Get(&TKoGStreamerOptions::KBitrate); }
  void SetKBitrate(Integer Value);
  Integer Threads() const { return FOptions.Get(&TKoGStreamerOptions::Threads); }
  void SetThreads(Integer Value);
  bool SlicedThreads() const { return FOptions.Get(&TKoGStreamerOptions::SlicedThreads); }
  void SetSlicedThreads(bool Value);
  bool UseVideoScale() const { return FOptions.Get(&TKoGStreamerOptions::UseVideoScale); }
  void SetUseVideoScale(bool Value);
  bool UseQueue() const { return FOptions.Get(&TKoGStreamerOptions::UseQueue); }
  void SetUseQueue(bool Value);
  Integer DropFrameDelayThreshold() const {
    return FOptions.Get(&TKoGStreamerOptions::DropFrameDelayThreshold);
  }
  void SetDropFrameDelayThreshold(Integer Value);
  bool UseKoCameraBuffer() const { return FOptions.Get(&TKoGStreamerOptions::UseKoCameraBuffer); }
  void SetUseKoCameraBuffer(bool Value);
  bool AddBorders() const { return FOptions.Get(&TKoGStreamerOptions::AddBorders); }
  void SetAddBorders(bool Value);
  bool Dither() const { return FOptions.Get(&TKoGStreamerOptions::Dither); }
  void SetDither(bool Value);
  Integer Envelope() const { return FOptions.Get(&TKoGStreamerOptions::Envelope); }
  void SetEnvelope(Integer Value);
  Integer Sharpen() const { return FOptions.Get(&TKoGStreamerOptions::Sharpen); }
  void SetSharpen(Integer Value);
  Integer Sharpness() const { return FOptions.Get(&TKoGStreamerOptions::Sharpness); }
  void SetSharpness(Integer Value);
  TKoGVideoScaleMethod Method() const { return FOptions.Get(&TKoGStreamerOptions::Method); }
  void SetMethod(TKoGVideoScaleMethod Value);
  Integer VideoWidth() const { return FOptions.Get(&TKoGStreamerOptions::VideoWidth); }
  void SetVideoWidth(Integer Value);
  Integer VideoHeight() const { return FOptions.Get(&TKoGStreamerOptions::VideoHeight); }
  void SetVideoHeight(Integer Value);
  // Stored only when not empty in a form; a change restarts a playing RTSP
  // or HTTP engine without clearing the picture.
  std::string LaunchString() const { return FOptions.Get(&TKoGStreamerOptions::LaunchString); }
  void SetLaunchString(const std::string& Value);
  std::string LaunchStringMiddle() const { return FOptions.Get(&TKoGStreamerOptions::LaunchStringMiddle); }
  void SetLaunchStringMiddle(const std::string& Value);

  TKoCamera* const Parent;

private:
  // Stores Value (already limited); when it changed and the camera has an
  // engine, writes it there with Write, stopping a playing engine around
  // the write and clearing the picture.
  template <class T>
  void Change(T TKoGStreamerOptions::*Field, const T& Value, void (*Write)(TKoxGstreamer*, const T&));
  template <class T>
  void ChangeText(T TKoGStreamerOptions::*Field, const T& Value, void (*Write)(TKoxGstreamer*, const T&));
  // The camera's engine when GStreamer is usable, else nil.
  TKoxGstreamer* Engine() const;

  TKoxGuardedRecord<TKoGStreamerOptions> FOptions;
};

}  // namespace kelvora
