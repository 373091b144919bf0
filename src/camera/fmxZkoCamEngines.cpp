/*
 * Connects a camera to the optional FFmpeg and GStreamer engines, words the reasons a source
 * fails, and carries changed options into a stream. Binding modules put creators and probes into
 * globals behind one lock; the support checks and factory functions copy them out and call the
 * copies unlocked. Failure reasons are worded through KoxSourceFailureText, so different roads
 * give the same text. An FFmpeg option change is stored and then restarts the camera's stream,
 * whose engine takes the whole set; a GStreamer change is written into the existing engine,
 * between a stop and a start if it plays. In the Change helpers a value equal to the stored one
 * goes no further.
 */
#include "camera/fmxZkoCamEngines.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "camera/fmxZkoCamera.h"
#include "net/fmxZkoURL.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace {

// Held only while a creator or probe is copied or replaced, not while one runs. A probe may spend
// time loading libraries, and a creator may call back into this module, which would deadlock on a
// lock that is not recursive.
TKoxMutex gCreatorsLock;
TKoFFmpegCreator gFFmpegCreator KOX_GUARDED_BY(gCreatorsLock);
TKoGstreamerCreator gGstreamerCreator KOX_GUARDED_BY(gCreatorsLock);
TKoSupportProbe gFFmpegProbe KOX_GUARDED_BY(gCreatorsLock);
TKoSupportProbe gGstreamerProbe KOX_GUARDED_BY(gCreatorsLock);

// Supported means an engine can be made: its creator is registered and, where
// the binding registered a probe, the libraries load. Without a creator the
// camera must take another road even when the libraries are present.
bool Supported(const TKoSupportProbe& Probe, bool HasCreator) { return HasCreator && (!Probe || Probe()); }

}  // namespace

std::string KoxSourceFailureText(TKoSourceFailure Kind, const std::string& Subject,
                                 const std::string& Detail) {
  // For the kinds where Detail is an addition: kosfLogin with "cam:80" and "HTTP 401" ends in
  // "refused by cam:80 (HTTP 401)". The kinds that build Detail into the sentence test the raw
  // parameter instead and fall back to a fixed word when it is empty.
  const std::string detail = Detail.empty() ? std::string() : " (" + Detail + ")";
  switch (Kind) {
    case kosfNone:
      return {};
    case kosfUnknownHost:
      return "unknown host \"" + Subject + "\"";
    case kosfConnect:
      return "no connection to " + Subject + ": " + (Detail.empty() ? std::string("failed") : Detail);
    case kosfLogin:
      return "user name or password refused by " + Subject + detail;
    case kosfStatus:
      return Subject + " answered " + (Detail.empty() ? std::string("with an error") : Detail);
    case kosfNotVideo:
      return "the reply of " + Subject + " is not video" + detail;
    case kosfNoFile:
      return "no such file: " + Subject + detail;
    case kosfNotMedia:
      return "not a media file: " + Subject + detail;
    case kosfNoFileName:
      return "no file to play: " + Subject;
    case kosfFrameTooLarge:
      return "a frame from " + Subject + " grew past " +
             (Detail.empty() ? std::string("its limit") : Detail) + " without its end (MaxFrameSize)";
    case kosfNoFrame:
      return "the reply of " + Subject + " ended without a frame" + detail;
    case kosfOther:
      break;
  }
  // Joins with a colon only when both parts are there, so an empty Subject or Detail leaves no
  // stray separator.
  return Subject.empty() ? Detail : Detail.empty() ? Subject : Subject + ": " + Detail;
}

std::string KoxURLAddressFailureText(const std::string& URL) {
  // A non-empty result is itself the sign of a bad port. The port is tested before the host, so a
  // URL failing both tests gets the port reason.
  if (const std::string hostPort = URLNoPortHostPort(URL); !hostPort.empty())
    return KoxSourceFailureText(kosfOther, hostPort, "not a port (1 to 65535)");
  if (URLNamesNoHost(URL)) return KoxSourceFailureText(kosfOther, KoxMaskURL(URL), "the URL names no host");
  return {};
}

std::string KoxSchemeNotReadText(const std::string& URL, const std::string& Road, const std::string& Detail) {
  const size_t end = URLSchemeLength(URL);
  std::string scheme = end == 0 ? URL : URL.substr(0, end);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 127 may have.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return KoxSourceFailureText(
      kosfOther, KoxMaskURL(URL),
      Road + " does not read " + scheme + (Detail.empty() ? "" : " (" + Detail + ")"));
}

std::string KoxFrameTooLargeText(const std::string& Subject, Int64 Limit) {
  // A limit of 8388608 for "cam:80" reads "a frame from cam:80 grew past 8388608 bytes without its
  // end (MaxFrameSize)".
  return KoxSourceFailureText(kosfFrameTooLarge, Subject, std::to_string(Limit) + " bytes");
}

bool KoxIsVideoContentType(const std::string& ContentType) {
  std::string t;
  for (char c : ContentType) {
    // Parameters are cut off before comparing: "Multipart/X-Mixed-Replace; boundary=b" is tested
    // as "multipart/x-mixed-replace".
    if (c == ';' || c == ' ' || c == '\t') break;
    t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return t.empty() || t.starts_with("multipart/") || t.starts_with("image/") || t.starts_with("video/") ||
         t == "application/octet-stream";
}

std::string KoxGstURLRefusal(const std::string& URL) {
  // The address comes first because a readable scheme does not excuse a bad port or a missing
  // host.
  if (std::string address = KoxURLAddressFailureText(URL); !address.empty()) return address;
  if (IsPlainHTTPURL(URL) || IsHTTPSURL(URL)) return {};
  for (const char* scheme : {"rtsp://", "udp://"})
    if (StartsWithNoCase(URL, scheme)) return {};
  return KoxSchemeNotReadText(URL, "GStreamer",
                              "it reads http://, https://, rtsp:// and udp:// streams only");
}

std::string KoxHttpStatusText(Integer Status, const std::string& Phrase, const std::string& Protocol) {
  // Works on a copy whose trailing white space is cut: "Not Found\r" gives "HTTP 404 Not Found",
  // and a phrase of blanks alone gives "HTTP 404" with no space left at the end.
  std::string phrase = Phrase;
  while (!phrase.empty() && std::isspace(static_cast<unsigned char>(phrase.back()))) phrase.pop_back();
  return Protocol + " " + std::to_string(Status) + (phrase.empty() ? std::string() : " " + phrase);
}

std::string KoxProxySubject(const std::string& Host, Integer Port) {
  return Host + ":" + std::to_string(Port ? Port : 80);
}

std::string KoxProxyFailureText(const std::string& Text) { return Text + " (the camera's proxy)"; }

std::string KoxProxyStatusText(const std::string& Proxy, Integer Status, const std::string& Phrase) {
  // A 407 is worded as a refused login and its phrase is dropped: "p:3128" gives "user name or
  // password refused by p:3128 (HTTP 407) (the camera's proxy)". A 500 keeps its phrase after
  // "p:3128 answered HTTP 500".
  return KoxProxyFailureText(
      Status == 407 ? KoxSourceFailureText(kosfLogin, Proxy, KoxHttpStatusText(407, ""))
                    : KoxSourceFailureText(kosfStatus, Proxy, KoxHttpStatusText(Status, Phrase)));
}

Integer KoxTakeHttpStatusNote(std::string& Text, std::string* Protocol) {
  const std::string mark = " (HTTP ", rtspMark = " (RTSP ";
  // The note is 11 characters: a mark of 7, three digits and the closing bracket. The length test
  // must come first, or the unsigned subtraction below would wrap round. Both marks must stay
  // equally long, since one offset serves them both.
  if (Text.size() < mark.size() + 4 || Text.back() != ')') return 0;
  // For "Not found (HTTP 404)", 20 characters long, this gives 9, the blank before the bracket.
  const size_t at = Text.size() - mark.size() - 4;
  const bool rtsp = Text.compare(at, rtspMark.size(), rtspMark) == 0;
  if (!rtsp && Text.compare(at, mark.size(), mark) != 0) return 0;
  Integer status = 0;
  // Reads exactly the three characters between mark and bracket; in the example, indexes 16 to 18
  // build 4, 40, 404.
  for (size_t i = at + mark.size(); i < Text.size() - 1; ++i) {
    if (Text[i] < '0' || Text[i] > '9') return 0;
    status = status * 10 + (Text[i] - '0');
  }
  // Rejects numbers with a leading zero, such as 099. Text and Protocol are written only after
  // this last test, which is what leaves them unchanged whenever 0 is returned.
  if (status < 100) return 0;
  Text.erase(at);
  if (Protocol) *Protocol = rtsp ? "RTSP" : "HTTP";
  return status;
}

void KoxRegisterFFmpegCreator(TKoFFmpegCreator Creator) {
  TKoxMutexLock lock(gCreatorsLock);
  // A caller that copied the previous creator before this point still runs that one; the
  // replacement counts from the next copy.
  gFFmpegCreator = std::move(Creator);
}

void KoxRegisterGstreamerCreator(TKoGstreamerCreator Creator) {
  TKoxMutexLock lock(gCreatorsLock);
  gGstreamerCreator = std::move(Creator);
}

void KoxRegisterFFmpegSupportProbe(TKoSupportProbe Probe) {
  TKoxMutexLock lock(gCreatorsLock);
  gFFmpegProbe = std::move(Probe);
}

void KoxRegisterGstreamerSupportProbe(TKoSupportProbe Probe) {
  TKoxMutexLock lock(gCreatorsLock);
  gGstreamerProbe = std::move(Probe);
}

bool IsSupportedFFmpeg() {
  TKoSupportProbe probe;
  bool hasCreator;
  {
    TKoxMutexLock lock(gCreatorsLock);
    // Probe and creator are read under one hold of the lock, so they belong to the same moment.
    // The probe itself runs after the block has released it.
    probe = gFFmpegProbe;
    hasCreator = static_cast<bool>(gFFmpegCreator);
  }
  return Supported(probe, hasCreator);
}

bool IsSupportedGStreamer() {
  TKoSupportProbe probe;
  bool hasCreator;
  {
    TKoxMutexLock lock(gCreatorsLock);
    probe = gGstreamerProbe;
    hasCreator = static_cast<bool>(gGstreamerCreator);
  }
  return Supported(probe, hasCreator);
}

TKoxFFMPEG* KoxCreateFFmpeg(TObject* AOwner, bool AForEncode) {
  TKoFFmpegCreator creator;
  {
    TKoxMutexLock lock(gCreatorsLock);
    creator = gFFmpegCreator;
  }
  // Only the creator is consulted here, not the probe. Callers that need to know whether the
  // libraries load ask IsSupportedFFmpeg first.
  return creator ? creator(AOwner, AForEncode) : nullptr;
}

TKoxGstreamer* KoxCreateGstreamer(bool CreateSuspended, TObject* AOwner) {
  TKoGstreamerCreator creator;
  {
    TKoxMutexLock lock(gCreatorsLock);
    creator = gGstreamerCreator;
  }
  return creator ? creator(CreateSuspended, AOwner) : nullptr;
}

// ---- TKoFFMpegProperty ----

void TKoFFMpegProperty::Assign(TPersistent* Source) {
  auto* s = dynamic_cast<TKoFFMpegProperty*>(Source);
  // Covers a null Source as well as an object of another class; the base class decides what
  // happens then.
  if (!s) {
    TPersistent::Assign(Source);
    return;
  }
  if (s == this) return;
  // The copy is taken before this object's lock. Reading the source inside Update would nest two
  // locks, and two objects assigned to each other on two threads could deadlock.
  const TKoFFMpegOptions from = s->Options();
  FOptions.Update([&](TKoFFMpegOptions& o) {
    // The decoders chosen by name are this camera's own.
    const std::string audio = o.DecodeAudioCodecName, video = o.DecodeVideoCodecName;
    o = from;
    o.DecodeAudioCodecName = audio;
    o.DecodeVideoCodecName = video;
  });
  // The lines are copied under the source's lock and moved in under this object's, so again the
  // two are not held together. It stays null when the source has no list.
  std::unique_ptr<TStringList> lines;
  {
    TKoxMutexLock lock(s->FCustomLock);
    if (s->FCustomProperties) {
      lines = std::make_unique<TStringList>();
      lines->Assign(s->FCustomProperties.get());
    }
  }
  TKoxMutexLock lock(FCustomLock);
  // Replaces the list object itself, so a pointer got earlier from GetCustomProperties is no
  // longer valid.
  FCustomProperties = std::move(lines);
}

void TKoFFMpegProperty::AssignToFFmpegObject(TKoxFFMPEG* AFFmpeg) {
  if (!AFFmpeg) return;
  const TKoFFMpegOptions o = Options();
  TStringList lines;
  {
    TKoxMutexLock lock(FCustomLock);
    // Made here so that there is always a list to copy, even an empty one.
    if (!FCustomProperties) FCustomProperties = std::make_unique<TStringList>();
    lines.Assign(FCustomProperties.get());
  }
  // The engine's fields are mostly plain members without a lock, so this has to finish before
  // PlayVideo reads them. UseFFMpeg has no counterpart in the engine. A new option takes effect
  // only once it is also copied here.
  AFFmpeg->CountThreads = o.Threads;
  AFFmpeg->IsVideo = o.Video;
  AFFmpeg->IsAudio = o.Audio;
  AFFmpeg->MaxDelay = o.MaxDelay;
  AFFmpeg->STimeout = o.STimeout;
  AFFmpeg->RecvBufferSize = o.RecvBufferSize;
  AFFmpeg->IsTcpNodelay = o.TcpNodelay;
  AFFmpeg->UdpFifoBufferSize = o.UdpFifoBufferSize;
  AFFmpeg->RTSPFlags = o.RTSPFlags;
  AFFmpeg->IsOverrunNonfatal = o.OverrunNonfatal;
  AFFmpeg->UseVideoScale = o.UseVideoScale;
  AFFmpeg->RTSPTransport = o.RTSPTransport;
  AFFmpeg->TimeOut = o.TimeOut;
  AFFmpeg->VideoWidth = o.VideoWidth;
  AFFmpeg->VideoHeight = o.VideoHeight;
  AFFmpeg->VideoFilter = o.VideoFilter;
  AFFmpeg->ProbeSize = o.ProbeSize;
  AFFmpeg->FrameDrop = o.FrameDrop;
  // An empty list still matters: it clears lines the engine had from before, whereas nil would
  // leave them. The engine copies the lines, so the local list may go at the end of this method.
  AFFmpeg->SetCustomProperties(&lines);
  AFFmpeg->SetUseFFMpegProperty(o.UseFFMpegProperty);
  AFFmpeg->AudioCodecName = o.DecodeAudioCodecName;
  AFFmpeg->VideoCodecName = o.DecodeVideoCodecName;
  AFFmpeg->NoDelay = o.NoDelay;
}

void TKoFFMpegProperty::ResetFFMpeg() {
  // Unlock does not make up for restarts held back meanwhile; whoever changes several options
  // under Lock calls this afterwards. Parent is tested before the calls through it.
  if (!IsCanResetFFMpeg.load() || !Parent || !Parent->IsSupportedFFMPEG() || !Parent->IsVideoPlaying())
    return;
  // The order matters: the old stream is told to stop and waited for, so that the new one does not
  // start beside it.
  Parent->Abort();
  Parent->WaitForVideoStream();
  Parent->PlayVideoStream();
}

void TKoFFMpegProperty::SetProbeSize(Int64 Value) {
  // Raised before the comparison: a value that stores as the current one
  // restarts nothing.
  Change(&TKoFFMpegOptions::ProbeSize, std::max<Int64>(Value, 32));
}

TStringList* TKoFFMpegProperty::GetCustomProperties() {
  // The lock covers creating the list, not what the caller does with the returned pointer.
  TKoxMutexLock lock(FCustomLock);
  if (!FCustomProperties) FCustomProperties = std::make_unique<TStringList>();
  return FCustomProperties.get();
}

void TKoFFMpegProperty::SetCustomProperties(TStrings* Value) {
  TKoxMutexLock lock(FCustomLock);
  if (!Value) {
    FCustomProperties.reset();
    return;
  }
  // Handing back the list got from GetCustomProperties is a no-op, which avoids assigning a list
  // to itself.
  if (Value == FCustomProperties.get()) return;
  if (!FCustomProperties) FCustomProperties = std::make_unique<TStringList>();
  // Copies into the existing list, so pointers to it stay valid, unlike after Assign or a nil
  // Value.
  FCustomProperties->Assign(Value);
}

// ---- TKoGStreamerProperty ----

void TKoGStreamerProperty::Assign(TPersistent* Source) {
  auto* s = dynamic_cast<TKoGStreamerProperty*>(Source);
  if (!s) {
    TPersistent::Assign(Source);
    return;
  }
  if (s == this) return;
  const TKoGStreamerOptions from = s->Options();
  // Goes through Update rather than the Change helpers, which is why no engine is stopped or
  // written.
  FOptions.Update([&](TKoGStreamerOptions& o) { o = from; });
}

TKoxGstreamer* TKoGStreamerProperty::Engine() const {
  // A non-null result implies a non-null Parent, and the helpers below rely on that when they use
  // Parent without a test.
  if (!Parent || !Parent->IsSupportedGStreamer()) return nullptr;
  return Parent->GStreamerEngine();
}

// Write is a plain function pointer, so the lambdas passed to it must not capture anything.
// Callers spell out T because a lambda is not converted to a function pointer while T is being
// deduced.
template <class T>
void TKoGStreamerProperty::Change(T TKoGStreamerOptions::*Field, const T& Value,
                                  void (*Write)(TKoxGstreamer*, const T&)) {
  if (!FOptions.Put(Field, Value)) return;
  TKoxGstreamer* engine = Engine();
  // Without an engine the value waits for the camera to make one.
  if (!engine) return;
  // Remembered before the stop, since afterwards the engine could no longer tell whether to start
  // again.
  const bool playing = engine->IsPlaying();
  if (playing) engine->StopAndWaitFor(true);
  Write(engine, Value);
  Parent->ClearVideo();
  if (playing) engine->PlayVideoStream();
}

template <class T>
void TKoGStreamerProperty::ChangeText(T TKoGStreamerOptions::*Field, const T& Value,
                                      void (*Write)(TKoxGstreamer*, const T&)) {
  if (!FOptions.Put(Field, Value)) return;
  TKoxGstreamer* engine = Engine();
  if (!engine) return;
  const TKoDeviceType type = Parent->GetDeviceType();
  // For other source types a playing engine is left running, and the new text waits in its
  // settings for the next pipeline. The picture is not cleared in either case.
  const bool stopped = (type == kodtRTSP || type == kodtHTTP) && engine->IsPlaying();
  if (stopped) engine->StopAndWaitFor(true);
  Write(engine, Value);
  if (stopped) engine->PlayVideoStream();
}

void TKoGStreamerProperty::SetUseGStreamer(bool Value) {
  // The result is ignored on purpose: setting the same value again still tears the engine down or
  // checks the libraries.
  FOptions.Put(&TKoGStreamerOptions::UseGStreamer, Value);
  if (!Parent) return;
  if (!Value)
    Parent->DestroyGStreamer();
  else
    (void)Parent->IsSupportedGStreamer();  // loads the libraries on first use
}

void TKoGStreamerProperty::SetBufferSize(Integer Value) {
  Change<Integer>(&TKoGStreamerOptions::BufferSize, Value,
                  [](TKoxGstreamer* E, const Integer& V) { E->SetUDPBufferSize(V); });
}

void TKoGStreamerProperty::SetLatency(Integer Value) {
  Change<Integer>(&TKoGStreamerOptions::Latency, Value,
                  [](TKoxGstreamer* E, const Integer& V) { E->SetLatency(V); });
}

void TKoGStreamerProperty::SetKBitrate(Integer Value) {
  // Limited before the comparison: 200000 stores 102400, and setting 200000 again restarts
  // nothing.
  Change<Integer>(&TKoGStreamerOptions::KBitrate, std::clamp<Integer>(Value, 0, 102400),
                  [](TKoxGstreamer* E, const Integer& V) { E->SetKBitrate(V); });
}

void TKoGStreamerProperty::SetThreads(Integer Value) {
  Change<Integer>(&TKoGStreamerOptions::Threads, std::clamp<Integer>(Value, 0, 4),
                  [](TKoxGstreamer* E, const Integer& V) { E->SetThreads(V); });
}

void TKoGStreamerProperty::SetSlicedThreads(bool Value) {
  Change<bool>(&TKoGStreamerOptions::SlicedThreads, Value,
               [](TKoxGstreamer* E, const bool& V) { E->SetSlicedThreads(V); });
}

void TKoGStreamerProperty::SetUseVideoScale(bool Value) {
  Change<bool>(&TKoGStreamerOptions::UseVideoScale, Value,
               [](TKoxGstreamer* E, const bool& V) { E->SetUseVideoScale(V); });
}

void TKoGStreamerProperty::SetUseQueue(bool Value) {
  Change<bool>(&TKoGStreamerOptions::UseQueue, Value,
               [](TKoxGstreamer* E, const bool& V) { E->SetUseQueue(V); });
}

void TKoGStreamerProperty::SetDropFrameDelayThreshold(Integer Value) {
  Change<Integer>(&TKoGStreamerOptions::DropFrameDelayThreshold, Value,
                  [](TKoxGstreamer* E, const Integer& V) { E->SetDropFrameDelayThreshold(V); });
}

void TKoGStreamerProperty::SetUseKoCameraBuffer(bool Value) {
  Change<bool>(&TKoGStreamerOptions::UseKoCameraBuffer, Value,
               [](TKoxGstreamer* E, const bool& V) { E->SetUseKoCameraBuffer(V); });
}

void TKoGStreamerProperty::SetAddBorders(bool Value) {
  Change<bool>(&TKoGStreamerOptions::AddBorders, Value,
               [](TKoxGstreamer* E, const bool& V) { E->SetAddBorders(V); });
}

void TKoGStreamerProperty::SetDither(bool Value) {
  Change<bool>(&TKoGStreamerOptions::Dither, Value, [](TKoxGstreamer* E, const bool& V) { E->SetDither(V); });
}

void TKoGStreamerProperty::SetEnvelope(Integer Value) {
  // Stored as a whole percentage, handed over as a factor: 250 becomes 2.5, and 600 is limited to
  // 500, or 5.0. Dividing by 100.0 rather than 100 keeps the fraction.
  Change<Integer>(&TKoGStreamerOptions::Envelope, std::clamp<Integer>(Value, 100, 500),
                  [](TKoxGstreamer* E, const Integer& V) { E->SetEnvelope(V / 100.0); });
}

void TKoGStreamerProperty::SetSharpen(Integer Value) {
  Change<Integer>(&TKoGStreamerOptions::Sharpen, std::clamp<Integer>(Value, 0, 100),
                  [](TKoxGstreamer* E, const Integer& V) { E->SetSharpen(V / 100.0); });
}

void TKoGStreamerProperty::SetSharpness(Integer Value) {
  // The engine gets 0.5 to 1.5, with 100 giving 1.0.
  Change<Integer>(&TKoGStreamerOptions::Sharpness, std::clamp<Integer>(Value, 50, 150),
                  [](TKoxGstreamer* E, const Integer& V) { E->SetSharpness(V / 100.0); });
}

void TKoGStreamerProperty::SetMethod(TKoGVideoScaleMethod Value) {
  Change<TKoGVideoScaleMethod>(&TKoGStreamerOptions::Method, Value,
                               [](TKoxGstreamer* E, const TKoGVideoScaleMethod& V) { E->SetMethod(V); });
}

void TKoGStreamerProperty::SetVideoWidth(Integer Value) {
  // The engine takes the source format as a whole, so it is read, changed in one field and written
  // back, which keeps the height and the rest. Reading and writing are separate locked steps, so
  // this depends on the setters staying on one thread. Setting width and then height on a playing
  // engine restarts it twice.
  Change<Integer>(&TKoGStreamerOptions::VideoWidth, Value, [](TKoxGstreamer* E, const Integer& V) {
    TKoGVideoFormat f = E->SourceVideoFormat();
    f.FrameWidth = V;
    E->SetSourceVideoFormat(f);
  });
}

void TKoGStreamerProperty::SetVideoHeight(Integer Value) {
  Change<Integer>(&TKoGStreamerOptions::VideoHeight, Value, [](TKoxGstreamer* E, const Integer& V) {
    TKoGVideoFormat f = E->SourceVideoFormat();
    f.FrameHeight = V;
    E->SetSourceVideoFormat(f);
  });
}

void TKoGStreamerProperty::SetLaunchString(const std::string& Value) {
  // Uses ChangeText, so only a playing RTSP or HTTP source is restarted for the new text.
  ChangeText<std::string>(&TKoGStreamerOptions::LaunchString, Value,
                          [](TKoxGstreamer* E, const std::string& V) { E->SetLaunchString(V); });
}

void TKoGStreamerProperty::SetLaunchStringMiddle(const std::string& Value) {
  ChangeText<std::string>(&TKoGStreamerOptions::LaunchStringMiddle, Value,
                          [](TKoxGstreamer* E, const std::string& V) { E->SetLaunchStringMiddle(V); });
}

}  // namespace kelvora
