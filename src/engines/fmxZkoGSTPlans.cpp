/*
 * Turns camera settings into a description of a GStreamer pipeline without calling GStreamer
 * itself. BuildElementPlan fills a list of elements, properties and links: the source goes in
 * first, the device and source format then select a decoding chain, and the sink side is added
 * before the links that lead to it. Links name elements by their index in the list, so the list
 * order need not be the order of data flow. BuildLaunch writes a launch text instead and keeps the
 * address and login beside it as properties for the named source. Both routes read the address
 * through SplitURL, and each property or link can carry the engine code that belongs to its
 * failure.
 */
#include "engines/fmxZkoGSTPlans.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "net/fmxZkoURL.h"

namespace kelvora::gst {

namespace {

// Indexed directly by the TKoGFormatName value, so the order must match the enum exactly. The
// texts go unchanged into the format field of the caps.
constexpr const char* kFormatNames[] = {
    "",     "I420",  "YV12",   "YUY2",   "UYVY",  "AYUV",      "RGBx",      "BGRx",      "xRGB",
    "xBGR", "RGBA",  "BGRA",   "ARGB",   "ABGR",  "RGB",       "BGR",       "Y41B",      "Y42B",
    "YVYU", "Y444",  "v210",   "v216",   "NV12",  "NV21",      "GRAY8",     "GRAY16_BE", "GRAY16_LE",
    "v308", "RGB16", "BGR16",  "RGB15",  "BGR15", "UYVP",      "A420",      "RGB8P",     "YUV9",
    "YVU9", "IYU1",  "ARGB64", "AYUV64", "r210",  "I420_10LE", "I420_10BE", "I422_10LE", "I422_10BE",
};
// Catches an entry added or dropped on one side only. It compares sizes, so two swapped names
// would still compile.
static_assert(std::size(kFormatNames) == kogfnI422_10BE + 1);

std::string Lower(std::string S) {
  for (char& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

// Absolute tolerance, meant for small option values: 2.000001 counts as 2, while 2.0001 does not.
bool SameReal(double A, double B) { return std::fabs(A - B) < 0.00001; }

// The URL split as the engine reads it: credentials and port from the
// settings when the URL has none.
struct TKoGstURL {
  // Scheme keeps its "://", so Location can join the parts as they are. Port is text, and empty
  // means no port.
  std::string Scheme, Host, Path, User, Password, Port;
};

// The login is taken as a pair: the settings' name and password are used only when the URL has
// neither. A URL with just a user name therefore keeps an empty password, even if the settings
// hold one.
TKoGstURL SplitURL(const TKoGstSettings& S) {
  TKoGstURL url;
  // Set before ParseURL so that the settings' port is there when the URL names none. Port 0
  // becomes an empty text, which keeps ":0" out of the address.
  url.Port = S.SourcePort ? std::to_string(S.SourcePort) : std::string();
  ParseURL(S.SourceName, url.Scheme, url.Host, url.Path, url.User, url.Password, url.Port);
  if (url.User.empty() && url.Password.empty()) {
    url.User = S.UserName;
    url.Password = S.UserPassword;
  } else {
    // A URL's credentials are percent-encoded; user-id and user-pw take them
    // as they are sent, and neither rtspsrc nor souphttpsrc decodes them.
    url.User = PercentDecode(url.User);
    url.Password = PercentDecode(url.Password);
  }
  return url;
}

std::string Location(const TKoGstURL& Url) {
  return Url.Scheme + Url.Host + (Url.Port.empty() ? "" : ":" + Url.Port) + Url.Path;
}

// Host and port 8080 give "host:8080"; port 0 gives the host alone.
std::string ProxyValue(const TKoGstSettings& S) {
  return S.ProxyHost + (S.ProxyPort ? ":" + std::to_string(S.ProxyPort) : std::string());
}

// Both are needed: a host left in the settings has no effect while the mode is koxNoProxy, and a
// mode without a host has none either.
bool HasProxy(const TKoGstSettings& S) { return S.ProxyMode != koxNoProxy && !S.ProxyHost.empty(); }

// A range test, so it depends on the enum order: a format inserted between these two values is
// counted as encoded here, and Build then leaves the caps off the link to the sink.
bool IsH264OrMpeg4(TKoGFormat F) { return F >= kogfH264 && F <= kogfMP4_H264; }

// Code is the engine code tied to setting this property. OnlyIfPresent marks a property that the
// element may lack in some versions.
TKoGstProperty Prop(std::string Name, TKoGstValue Value, int Code, bool OnlyIfPresent = false) {
  return {std::move(Name), std::move(Value), Code, OnlyIfPresent};
}

// The camera's HTTP proxy, with its login, on an HTTP source.
void AppendProxy(std::vector<TKoGstProperty>& Props, const TKoGstSettings& S) {
  // Without a usable proxy nothing is appended, so callers need no test of their own.
  if (!HasProxy(S)) return;
  Props.push_back(Prop("proxy", TKoGstValue::OfString(ProxyValue(S)), 4109));
  // Name and password are tested separately, and an empty one is left out. All three properties
  // share one code, which therefore does not tell which of them failed.
  if (!S.ProxyUsername.empty())
    Props.push_back(Prop("proxy-id", TKoGstValue::OfString(S.ProxyUsername), 4109));
  if (!S.ProxyPassword.empty())
    Props.push_back(Prop("proxy-pw", TKoGstValue::OfString(S.ProxyPassword), 4109));
}

// Builds one plan; elements are added in order, links refer to them by index.
class TKoGstPlanBuilder {
public:
  // The settings are held by reference and must outlive the builder.
  TKoGstPlanBuilder(const TKoGstSettings& S, bool Gst010) : S(S), Gst010(Gst010) {}

  TKoGstPlan Build();

private:
  // Returns the index that links use. Elements are only ever appended, so an index stays valid for
  // the life of the plan.
  int Add(std::string Factory, std::string Name = {}, std::vector<TKoGstProperty> Properties = {}) {
    Plan.Elements.push_back({std::move(Factory), std::move(Name), std::move(Properties)});
    return static_cast<int>(Plan.Elements.size()) - 1;
  }
  // A link between two elements without naming pads. Caps, when not empty, is the caps text that
  // goes with this link.
  void Link(int From, int To, int Code, std::string Caps = {}) {
    Plan.Links.push_back({TKoGstLinkPlan::kStatic, From, To, {}, {}, std::move(Caps), Code});
  }
  // For elements where the pads are named explicitly, such as a file source into a demuxer. It
  // takes no caps.
  void LinkPads(int From, const char* FromPad, int To, const char* ToPad, int Code) {
    Plan.Links.push_back({TKoGstLinkPlan::kStatic, From, To, FromPad, ToPad, {}, Code});
  }
  // For sources, demuxers and decodebin whose output pads appear only once the stream is known:
  // the plan records the wish, and the link can be made only when the pad arrives. There is no
  // code, as nothing is linked at build time.
  void OnPadAdded(int From, int To, TKoGstLinkPlan::TKind Kind) {
    Plan.Links.push_back({Kind, From, To, {}, {}, {}, 0});
  }
  // Returns false so that a caller can record the failure and leave in one statement.
  bool Fail(int Code, std::string Reason) {
    Plan.FailCode = Code;
    Plan.FailReason = std::move(Reason);
    return false;
  }

  const char* Converter() const { return Gst010 ? "ffmpegcolorspace" : "videoconvert"; }
  // Only the 0.10 converter has a name. An unnamed element shows up in Text() as factory and
  // index, for example "videoconvert#2".
  std::string ConverterName() const { return Gst010 ? "image_filter" : ""; }
  const char* Decoder(bool H264) const {
    if (Gst010) return H264 ? "ffdec_h264" : "ffdec_mpeg4";
    return H264 ? "avdec_h264" : "avdec_mpeg4";
  }

  bool CreateVideoSource();
  bool CreateSink();
  bool CreateEncode();
  void Tail(int From, bool WithCaps);
  // Tests the device as well as the name, so an RTSP address ending in ".sdp" does not get an
  // sdpdemux.
  bool Sdp() const {
    return (S.SourceDevice == kogdsFile || S.SourceDevice == kogdsHTTP) && IsSdpName(S.SourceName);
  }
  // Under 1.0 an SDP description plays through sdpdemux, whose pads are
  // decoded by decodebin into the converter.
  void SdpChain10(int Converter);

  const TKoGstSettings& S;
  const bool Gst010;
  // Moved out by Build, so a builder serves for one plan.
  TKoGstPlan Plan;
  // Indices into Plan.Elements, where -1 means the element is not part of this plan. CreateSink
  // and CreateEncode set them and Tail reads them, so Tail must come after CreateSink.
  int Encoder = -1, Mux = -1, Scaler = -1, SinkIdx = -1;
  bool NeedsConverter = true;
  // Set by CreateVideoSource, and only for an SDP description. Build picks its chain by testing
  // them against -1.
  int SdpApp = -1, SdpDemux = -1, JitterBuffer = -1;
};

// Adds the source and, for an SDP description, the elements that unpack it. It must run first,
// because Build links from Plan.Source and looks at the SDP indices. It fails only for a device
// that has no element form.
bool TKoGstPlanBuilder::CreateVideoSource() {
  TKoGstURL url = SplitURL(S);
  std::vector<TKoGstProperty> credentials;
  // The user name decides: with a name the password is sent too, even when empty, and without one
  // neither property is set.
  if (!url.User.empty()) {
    credentials.push_back(Prop("user-id", TKoGstValue::OfString(url.User), 4115));
    credentials.push_back(Prop("user-pw", TKoGstValue::OfString(url.Password), 4116));
  }
  const auto append = [](std::vector<TKoGstProperty>& To, const std::vector<TKoGstProperty>& From) {
    To.insert(To.end(), From.begin(), From.end());
  };
  std::vector<TKoGstProperty> p;
  switch (S.SourceDevice) {
    case kogdsWebCam:
      // 0.10's ksvideosrc takes the bare number, while v4l2src wants a device path: index 2
      // becomes "/dev/video2".
      if (Gst010)
        p.push_back(Prop("device-index", TKoGstValue::OfInt(S.DeviceIndex), 4104));
      else
        p.push_back(
            Prop("device", TKoGstValue::OfString("/dev/video" + std::to_string(S.DeviceIndex)), 4104));
      Plan.Source = Add(Gst010 ? "ksvideosrc" : "v4l2src", "videosrc", std::move(p));
      return true;
    case kogdsRTSP:
      // The location carries no credentials (rtspsrc does not percent-decode
      // them); user-id and user-pw do. uri, url and do-timestamp exist only in
      // some rtspsrc versions.
      p.push_back(Prop("location", TKoGstValue::OfString(Location(url)), 4106));
      // The last argument marks the property as optional, so an rtspsrc without it is not treated
      // as a failure.
      p.push_back(Prop("uri", TKoGstValue::OfString(S.SourceName), 4111, true));
      p.push_back(Prop("url", TKoGstValue::OfString(S.SourceName), 4112, true));
      p.push_back(Prop("do-timestamp", TKoGstValue::OfBool(true), 4114, true));
      p.push_back(Prop("do-rtsp-keep-alive", TKoGstValue::OfBool(true), 4113));
      p.push_back(Prop("udp-buffer-size", TKoGstValue::OfInt(S.UDPBufferSize), 4127));
      p.push_back(Prop("latency", TKoGstValue::OfInt(S.Latency), 4105));
      // No proxy: rtspsrc would send its RTSP requests into the camera's
      // HTTP proxy, which does not carry them.
      append(p, credentials);
      Plan.Source = Add("rtspsrc", "rtsp-source", std::move(p));
      return true;
    case kogdsMJPEG:
      p.push_back(Prop("location", TKoGstValue::OfString(S.SourceName), 4106));
      // souphttpsrc counts this in seconds, unlike rtspsrc's latency, which is in milliseconds
      // though it shares the code.
      p.push_back(Prop("timeout", TKoGstValue::OfInt(5), 4105));
      p.push_back(Prop("automatic-redirect", TKoGstValue::OfBool(S.AutoRedirectURL), 4107));
      p.push_back(Prop("is-live", TKoGstValue::OfBool(true), 4113));
      p.push_back(Prop("do-timestamp", TKoGstValue::OfBool(true), 4114));
      append(p, credentials);
      Plan.Source = Add("souphttpsrc", "souphttpsrc", std::move(p));
      return true;
    case kogdsFile:
      p.push_back(Prop("location", TKoGstValue::OfString(S.SourceName), 4106));
      p.push_back(Prop("typefind", TKoGstValue::OfBool(true), 4110));
      Plan.Source = Add("filesrc", "filesrc", std::move(p));
      if (Sdp()) {
        SdpDemux = Add("sdpdemux", "sdpdemux");
        if (Gst010) JitterBuffer = Add("rtpjitterbuffer", "rtpjitterbuffer");
      }
      return true;
    case kogdsHTTP:
      p.push_back(Prop("location", TKoGstValue::OfString(S.SourceName), 4106));
      p.push_back(Prop("automatic-redirect", TKoGstValue::OfBool(S.AutoRedirectURL), 4107));
      // Left unset when empty, so that souphttpsrc keeps its own user agent.
      if (!S.UserAgent.empty()) p.push_back(Prop("user-agent", TKoGstValue::OfString(S.UserAgent), 4108));
      AppendProxy(p, S);
      p.push_back(Prop("typefind", TKoGstValue::OfBool(true), 4110));
      append(p, credentials);
      Plan.Source = Add("souphttpsrc", "souphttpsrc", std::move(p));
      if (Sdp()) {
        if (Gst010) SdpApp = Add("application/sdp", "application/sdp");
        SdpDemux = Add("sdpdemux", "sdpdemux");
        if (Gst010) JitterBuffer = Add("rtpjitterbuffer", "rtpjitterbuffer");
      }
      return true;
    case kogdsDeviceName:
      p.push_back(Prop(Gst010 ? "device-name" : "device", TKoGstValue::OfString(S.DeviceName), 4117));
      p.push_back(Prop("typefind", TKoGstValue::OfBool(true), 4110));
      Plan.Source = Add(Gst010 ? "dshowvideosrc" : "v4l2src", "videosrc", std::move(p));
      return true;
    case kogdsMemory:
      p.push_back(Prop("typefind", TKoGstValue::OfBool(true), 4110));
      // What the application pushes: without caps nothing downstream could
      // negotiate.
      p.push_back(Prop("caps", TKoGstValue::OfCaps(FormatCaps(S.SourceVideoFormat, true, Gst010)), 0));
      // The same index goes in both places: AppSrc tells the caller which element to push frames
      // into, and stays unset for the other devices.
      Plan.Source = Plan.AppSrc = Add("appsrc", "appsrc", std::move(p));
      return true;
    case kogdsVideoTest:
      Plan.Source = Add("videotestsrc", "videosrc");
      return true;
    case kogdsUDP:
      break;
  }
  // Nothing has been added at this point, so the plan that comes back holds no elements, just the
  // code and the reason. BuildLaunch does handle UDP.
  return Fail(4103, "udp sources have no element pipeline: use the launch text");
}

// Adds the encoder for the destination format and, for files, the muxer. A format without an
// encoder adds nothing and still succeeds: Encoder stays -1 and Tail passes the frames on as they
// are.
bool TKoGstPlanBuilder::CreateEncode() {
  const TKoGFormat format = S.DestVideoFormat.VideoType;
  const bool file = S.DestDevice == kogddFile;
  switch (format) {
    case kogfJPEG: {
      std::vector<TKoGstProperty> p;
      // A quality outside 1 to 100, such as 0 for unset, is not passed on, and jpegenc keeps its
      // default.
      if (S.JPEGQuality >= 1 && S.JPEGQuality <= 100)
        p.push_back(Prop("quality", TKoGstValue::OfInt(S.JPEGQuality), 0));
      Encoder = Add("jpegenc", "encode", std::move(p));
      return true;
    }
    case kogfH264:
    case kogfAVI_H264:
    case kogfMP4_H264:
      // x264enc takes its bitrate in kilobits per second, so the setting is passed unscaled.
      Encoder = Add("x264enc", "encode",
                    {Prop("bitrate", TKoGstValue::OfInt(S.KBitrate), 4129),
                     Prop("threads", TKoGstValue::OfInt(S.Threads), 4130),
                     Prop("sliced-threads", TKoGstValue::OfBool(S.SlicedThreads), 4131)});
      // qtdemux cannot multiplex: MP4 files are written by mp4mux.
      if (file) Mux = Add(format == kogfMP4_H264 ? "mp4mux" : "avimux", "mux");
      return true;
    case kogfAVI_MPEG:
    case kogfMP4_MPEG:
      Encoder = Add(Gst010 ? "ffenc_mpeg4" : "avenc_mpeg4", "encode",
                    {Prop("bitrate", TKoGstValue::OfInt(S.KBitrate), 4129)});
      if (file) Mux = Add("avimux", "mux");
      return true;
    default:
      return true;
  }
}

// Adds the scaler, the sink and whatever encoder the destination needs, but links none of them.
// Tail does that later from the indices left here.
bool TKoGstPlanBuilder::CreateSink() {
  if (S.UseVideoScale) {
    // 0.10's dither is a switch; 1.0's is a method, on by default (bayer).
    const TKoGstValue dither = Gst010 ? TKoGstValue::OfBool(S.Dither) : TKoGstValue::OfInt(S.Dither ? 2 : 0);
    Scaler = Add("videoscale", "scale",
                 {Prop("add-borders", TKoGstValue::OfBool(S.AddBorders), 4132), Prop("dither", dither, 4133),
                  Prop("envelope", TKoGstValue::OfDouble(S.Envelope), 4134),
                  Prop("sharpen", TKoGstValue::OfDouble(S.Sharpen), 4135),
                  Prop("sharpness", TKoGstValue::OfDouble(S.Sharpness), 4136),
                  Prop("method", TKoGstValue::OfInt(S.Method), 4137)});
  }
  // The sink for both network destinations. For tcpserversink the host is the address to listen
  // on, for udpsink it is the receiver. With sync off, buffers go out as they arrive instead of
  // waiting for their time on the clock.
  const auto networkSink = [&] {
    const bool tcp = S.DestProtocol == kogpTCP;
    return Add(
        tcp ? "tcpserversink" : "udpsink", tcp ? "tcpsink" : "udpsink",
        {Prop("host", TKoGstValue::OfString(S.DestHost), 0), Prop("port", TKoGstValue::OfInt(S.DestPort), 0),
         Prop("sync", TKoGstValue::OfBool(false), 0)});
  };
  switch (S.DestDevice) {
    case kogddWindow:
      // The window is handed over when the pipeline is made (video overlay).
      SinkIdx = Add(Gst010 ? "autovideosink" : "ximagesink", "sink");
      break;
    case kogddGrabber:
    case kogddMemory:
      SinkIdx = Add("appsink", "appsink");
      // Grabber and memory get encoded data when the destination format has an encoder, and plain
      // frames otherwise.
      CreateEncode();
      break;
    case kogddFile:
      SinkIdx = Add("filesink", "filesink", {Prop("location", TKoGstValue::OfString(S.DestFile), 4106)});
      CreateEncode();
      NeedsConverter = false;
      break;
    case kogddRTSP:
      Encoder = Add("x264enc", "encode");
      // The payloader takes the muxer's place, so Tail links encoder, payloader and sink without a
      // case of its own.
      Mux = Add("rtph264pay", "pay");
      SinkIdx = networkSink();
      NeedsConverter = false;
      break;
    case kogddMJPEG: {
      std::vector<TKoGstProperty> p;
      if (S.JPEGQuality >= 1 && S.JPEGQuality <= 100)
        p.push_back(Prop("quality", TKoGstValue::OfInt(S.JPEGQuality), 0));
      Encoder = Add("jpegenc", "encode", std::move(p));
      SinkIdx = networkSink();
      break;
    }
    case kogddTV_OUT:
      Add("dmaiaccel", "accel");
      SinkIdx = Add("TIDmaiVideoSink", "sink",
                    {Prop("videoStd", TKoGstValue::OfString("D1_PAL"), 0),
                     Prop("videoOutput", TKoGstValue::OfString("composite"), 0),
                     Prop("accelFrameCopy", TKoGstValue::OfBool(false), 0),
                     Prop("sync", TKoGstValue::OfBool(false), 0)});
      break;
  }
  Plan.Sink = SinkIdx;
  return true;
}

// Links From to the sink through those of encoder, muxer and scaler that are present. CreateSink
// must have run, since an index still at -1 counts as absent. The codes tell the stages apart:
// 4097 into the encoder, 4098 into the muxer, 4099 into the last stretch after an encoder, muxer
// or scaler, and 4100 when From goes on without any of them.
void TKoGstPlanBuilder::Tail(int From, bool WithCaps) {
  // The size is asked for only when a scaler is there. Without one nothing in the chain could
  // change the frame size, and a differing size would make negotiation fail.
  const std::string caps = WithCaps ? FormatCaps(S.DestVideoFormat, Scaler >= 0, Gst010) : std::string();
  // 1.0's window sink takes only the display's formats: a converter goes
  // just before it.
  int last = SinkIdx;
  if (!Gst010 && S.DestDevice == kogddWindow) last = Add("videoconvert", "sink_convert");
  // The caps sit on the link into last, so they come after the scaler and describe what it has to
  // produce. When sink_convert is in use, one more link without caps leads from it to the window.
  const auto toSink = [&](int X, int Code) {
    if (Scaler >= 0) {
      Link(X, Scaler, Code);
      Link(Scaler, last, Code, caps);
    } else {
      Link(X, last, Code, caps);
    }
    if (last != SinkIdx) Link(last, SinkIdx, Code);
  };
  if (Mux >= 0 && Encoder >= 0) {
    Link(From, Encoder, 4097);
    Link(Encoder, Mux, 4098);
    toSink(Mux, 4099);
  } else if (Encoder >= 0) {
    Link(From, Encoder, 4097);
    toSink(Encoder, 4099);
  } else if (Scaler >= 0) {
    toSink(From, 4099);
  } else {
    toSink(From, 4100);
  }
}

// Needs the converter and the SDP demuxer to be in the plan already. Both later links wait for
// pads: sdpdemux shows its streams after reading the description, and decodebin's first video pad
// goes to the converter, so sound is not linked to it.
void TKoGstPlanBuilder::SdpChain10(int ConverterIdx) {
  LinkPads(Plan.Source, "src", SdpDemux, "sink", 4125);
  const int decode = Add("decodebin", "decode");
  OnPadAdded(SdpDemux, decode, TKoGstLinkPlan::kPadAdded);
  OnPadAdded(decode, ConverterIdx, TKoGstLinkPlan::kFirstVideo);
}

// Runs in fixed steps: the source, the choice of a chain, the decoding elements, CreateSink, and
// then the links with Tail. In each chain CreateSink comes before Tail. Plan is a member, so it is
// moved out explicitly; a plain return would copy it.
TKoGstPlan TKoGstPlanBuilder::Build() {
  if (!CreateVideoSource()) return std::move(Plan);
  const TKoGFormat format = S.SourceVideoFormat.VideoType;
  const bool rtsp = S.SourceDevice == kogdsRTSP;
  const std::string sourceCaps = FormatCaps(S.SourceVideoFormat, true, Gst010);
  enum { kWebCam, kDeviceName, kVideoTest, kMemory, kMJPEG, kH264, kMPEG4, kFile } builder;
  // These five devices fix the chain by themselves, whatever the source format says. The others,
  // such as RTSP, HTTP and memory, are sorted by format below.
  switch (S.SourceDevice) {
    case kogdsWebCam:
      builder = kWebCam;
      break;
    case kogdsMJPEG:
      builder = kMJPEG;
      break;
    case kogdsFile:
      builder = kFile;
      break;
    case kogdsDeviceName:
      builder = kDeviceName;
      break;
    case kogdsVideoTest:
      builder = kVideoTest;
      break;
    default:
      // Relies on the enum order: everything up to kogfYUV counts as frames that need no decoder.
      // An RTSP source with kogfH264 goes on to kH264, and formats not named here end up in
      // kMPEG4.
      if (format <= kogfYUV)
        builder = kMemory;
      else if (format == kogfJPEG)
        builder = kMJPEG;
      else if (format == kogfH264)
        builder = kH264;
      else if (format == kogfNone)
        builder = kFile;
      else
        builder = kMPEG4;
  }
  switch (builder) {
    // Example for 1.0 with a window and no scaler: 0 source, 1 capsfilter, 2 converter, 3 sink, 4
    // sink_convert. The links run 0 to 1, 1 to 2, 2 to 4 and 4 to 3, so the element added last is
    // not the last in the flow.
    case kWebCam:
    case kDeviceName: {
      const int caps = Add("capsfilter", "", {Prop("caps", TKoGstValue::OfCaps(sourceCaps), 0)});
      const int conv = Add(Converter(), ConverterName());
      CreateSink();
      Link(Plan.Source, caps, 4118);
      Link(caps, conv, 4119);
      Tail(conv, true);
      break;
    }
    // No converter is needed here: videotestsrc produces raw frames in the format that the
    // capsfilter asks for.
    case kVideoTest: {
      const int caps = Add("capsfilter", "", {Prop("caps", TKoGstValue::OfCaps(sourceCaps), 0)});
      CreateSink();
      Link(Plan.Source, caps, 4118);
      Tail(caps, true);
      break;
    }
    // There is no capsfilter, because an appsrc already carries the caps as a property of its own.
    case kMemory: {
      const int conv = Add(Converter(), ConverterName());
      CreateSink();
      Link(Plan.Source, conv, 4124);
      Tail(conv, true);
      break;
    }
    case kMJPEG: {
      const int dec = Add("jpegdec", "decode");
      const int conv = Add(Converter(), ConverterName());
      if (rtsp) {
        const int depay = Add("rtpjpegdepay", "jpeg-depay");
        const int queue = Add("queue", "queue");
        CreateSink();
        // rtspsrc has no output pad until the camera has answered, so this link waits for the pad.
        // The queue can be linked onward at once and also lets the decoding run on a thread of its
        // own.
        OnPadAdded(Plan.Source, queue, TKoGstLinkPlan::kPadAdded);
        Link(queue, depay, 4120);
        Link(depay, dec, 4121);
      } else {
        CreateSink();
        Link(Plan.Source, dec, 4126);
      }
      Link(dec, conv, 4124);
      Tail(conv, true);
      break;
    }
    case kH264: {
      const int conv = Add(Converter(), ConverterName());
      // decodebin takes over parsing and decoding here. Leaving before the parser and decoder are
      // added keeps unlinked elements out of the plan.
      if (SdpDemux >= 0 && !Gst010) {
        CreateSink();
        SdpChain10(conv);
        // No caps are put before the sink when the destination itself is H.264 or MPEG-4.
        Tail(conv, !IsH264OrMpeg4(S.DestVideoFormat.VideoType));
        break;
      }
      // No caps property is set, and a capsfilter without one lets everything through, so it does
      // not restrict what the parser hands to the decoder.
      const int caps = Add("capsfilter");
      const int dec = Add(Decoder(true), "decode");
      const int parse = Add("h264parse", "parse");
      if (rtsp) {
        const int depay = Add("rtph264depay", "h264-depay");
        const int queue = Add("queue", "queue");
        CreateSink();
        OnPadAdded(Plan.Source, queue, TKoGstLinkPlan::kPadAdded);
        if (SdpDemux >= 0) {
          Link(queue, SdpApp, 4138);
          Link(SdpApp, SdpDemux, 4139);
          Link(SdpDemux, JitterBuffer, 4140);
          Link(JitterBuffer, depay, 4141);
        } else {
          Link(queue, depay, 4120);
        }
        Link(depay, parse, 4121);
      } else {
        CreateSink();
        if (SdpDemux >= 0) {
          Link(Plan.Source, SdpApp >= 0 ? SdpApp : SdpDemux, 4143);
          if (SdpApp >= 0) Link(SdpApp, SdpDemux, 4139);
          Link(SdpDemux, JitterBuffer, 4140);
          Link(JitterBuffer, parse, 4144);
        } else {
          Link(Plan.Source, parse, 4142);
        }
      }
      Link(parse, caps, 4122);
      Link(caps, dec, 4123);
      Link(dec, conv, 4124);
      Tail(conv, !IsH264OrMpeg4(S.DestVideoFormat.VideoType));
      break;
    }
    case kMPEG4: {
      // Container and codec are chosen apart: kogfAVI_MPEG gives avidemux with the MPEG-4 decoder,
      // kogfMP4_H264 gives qtdemux with the H.264 one.
      const bool avi = format == kogfAVI_H264 || format == kogfAVI_MPEG;
      const bool h264 = format == kogfAVI_H264 || format == kogfMP4_H264;
      const int demux = Add(avi ? "avidemux" : "qtdemux", "mux");
      const int dec = Add(Decoder(h264), "decode");
      const int conv = Add(Converter(), ConverterName());
      CreateSink();
      LinkPads(Plan.Source, "src", demux, "sink", 4125);
      Link(dec, conv, 4124);
      Tail(conv, !IsH264OrMpeg4(S.DestVideoFormat.VideoType));
      // The demuxer creates its pads after reading the file header. Waiting for the first video
      // pad keeps a sound track from being linked to the video decoder.
      OnPadAdded(demux, dec, TKoGstLinkPlan::kFirstVideo);
      break;
    }
    case kFile: {
      const int conv = Add(Converter(), ConverterName());
      if (SdpDemux >= 0 && !Gst010) {
        CreateSink();
        SdpChain10(conv);
        Tail(conv, true);
        break;
      }
      const int dec = Add(Decoder(false), "decode");
      // The container follows from the GStreamer version and not from the source format: AVI under
      // 0.10, QuickTime or MP4 under 1.0. The decoder is the MPEG-4 one in both cases.
      const int demux = Add(Gst010 ? "avidemux" : "qtdemux", "mux");
      CreateSink();
      OnPadAdded(demux, dec, TKoGstLinkPlan::kFirstVideo);
      if (SdpDemux >= 0) {
        LinkPads(Plan.Source, "src", SdpDemux, "sink", 4125);
        Link(SdpDemux, JitterBuffer, 4140);
        Link(JitterBuffer, demux, 4145);
      } else {
        LinkPads(Plan.Source, "src", demux, "sink", 4125);
      }
      Link(dec, conv, 4124);
      Tail(conv, true);
      break;
    }
  }
  return std::move(Plan);
}

}  // namespace

std::string FormatNameText(TKoGFormatName Name) {
  // The cast turns a negative value into a very large one, so a single comparison covers both ends
  // of the table.
  return static_cast<size_t>(Name) < std::size(kFormatNames) ? kFormatNames[Name] : "";
}

// Gives the shortest text that reads back as the same number, with a point whatever the locale:
// 0.5 becomes "0.5" and 2.0 becomes "2". The buffer is larger than the longest such text, so the
// conversion cannot run out of room.
std::string FormatReal(double Value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, Value);
  return std::string(buffer, result.ptr);
}

std::string TKoGstValue::Describe() const {
  switch (Kind) {
    case kInt:
      return std::to_string(Int);
    case kBool:
      // Booleans have no field of their own; they are kept in Int as zero or non-zero.
      return Int ? "true" : "false";
    case kDouble:
      return FormatReal(Real);
    case kString:
    case kCaps: {
      std::string out = "\"";
      for (char c : Text) {
        // Quotes and backslashes get a backslash in front, so the end of a value stays
        // recognisable: a"b is written as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
  }
  return {};
}

// One line for each element, then one for each link, both in plan order, so equal plans give equal
// texts. A webcam source under 1.0 reads: element v4l2src videosrc device="/dev/video0"/4104. A
// question mark before a property name marks it as optional.
std::string TKoGstPlan::Text() const {
  std::string out;
  // Does not check the index; it must be one that Add returned.
  const auto nameOf = [&](int I) {
    const auto& e = Elements[static_cast<size_t>(I)];
    return e.Name.empty() ? e.Factory + "#" + std::to_string(I) : e.Name;
  };
  for (size_t i = 0; i < Elements.size(); ++i) {
    out += "element " + Elements[i].Factory + " " + nameOf(static_cast<int>(i));
    for (const auto& p : Elements[i].Properties) {
      // No "text" + a temporary string: gcc 12 falsely warns on it.
      out += std::string(p.OnlyIfPresent ? " ?" : " ") + p.Name + "=" + p.Value.Describe();
      if (p.Code) out += '/' + std::to_string(p.Code);
    }
    out += "\n";
  }
  for (const auto& l : Links) {
    const char* kind = l.Kind == TKoGstLinkPlan::kStatic     ? "link"
                       : l.Kind == TKoGstLinkPlan::kPadAdded ? "pad-added"
                                                             : "video-pad";
    out += std::string(kind) + " " + nameOf(l.From) + (l.FromPad.empty() ? "" : "." + l.FromPad) + " > " +
           nameOf(l.To) + (l.ToPad.empty() ? "" : "." + l.ToPad);
    if (!l.Caps.empty()) out += " caps=" + l.Caps;
    if (l.Code) out += " /" + std::to_string(l.Code);
    out += "\n";
  }
  if (FailCode) out += "fail /" + std::to_string(FailCode) + " " + FailReason + "\n";
  return out;
}

// Looks for ".sdp" anywhere and in either case, so a name with a query behind it, such as
// "Stream.SDP?ch=1", matches too.
bool IsSdpName(const std::string& SourceName) { return Lower(SourceName).find(".sdp") != std::string::npos; }

// Builds the caps from the media type, then the format fields, then the size, leaving out values
// that are zero. Under 1.0, kogfRGB with depth and bpp 24, no masks or aspect, 640 by 480 at 25/1
// gives "video/x-raw,format=BGR,depth=24,bpp=24,width=640,height=480,framerate=25/1".
std::string FormatCaps(const TKoGVideoFormat& F, bool WithSize, bool Gst010) {
  std::string caps;
  switch (F.VideoType) {
    case kogfRAW:
      caps = "video/x-raw";
      break;
    case kogfRGB:
      caps = Gst010 ? "video/x-raw-rgb" : "video/x-raw";
      break;
    case kogfYUV:
      caps = "video/x-raw-yuv";
      break;
    case kogfH264:
    case kogfAVI_H264:
    case kogfMP4_H264:
      caps = "video/x-h264";
      break;
    case kogfAVI_MPEG:
    case kogfMP4_MPEG:
      caps = "video/mpeg";
      break;
    default:
      caps = "video/*";
      break;
  }
  // JPEG and formats beyond kogfMP4_H264 in the enum get none of these fields, though their size
  // is still added below.
  if (F.VideoType != kogfJPEG && F.VideoType <= kogfMP4_H264) {
    if (!Gst010 && F.VideoType == kogfRAW && F.FormatName != kogfnNone)
      caps += ",format=" + FormatNameText(F.FormatName);
    if (Gst010 && F.VideoType == kogfRGB) caps += ",format=RGB";
    // 1.0 names packed RGB by its format: 24 bits with red in the lowest
    // byte's mask are BGR rows, 32 bits BGRx.
    if (!Gst010 && F.VideoType == kogfRGB && (F.BPP == 24 || F.BPP == 32))
      caps += F.BPP == 24 ? ",format=BGR" : ",format=BGRx";
    const auto field = [&](const char* Name, int32_t V) {
      if (V) caps += "," + std::string(Name) + "=" + std::to_string(V);
    };
    field("depth", F.Depth);
    field("bpp", F.BPP);
    field("red_mask", F.Mask.MaskRed);
    field("green_mask", F.Mask.MaskGreen);
    field("blue_mask", F.Mask.MaskBlue);
    // Both parts must be set, which keeps a ratio with a zero in it out of the caps.
    if (F.Aspect.Numerator && F.Aspect.Denominator)
      caps += ",pixel-aspect-ratio=" + std::to_string(F.Aspect.Numerator) + "/" +
              std::to_string(F.Aspect.Denominator);
  }
  if (WithSize) {
    if (F.FrameWidth) caps += ",width=" + std::to_string(F.FrameWidth);
    if (F.FrameHeight) caps += ",height=" + std::to_string(F.FrameHeight);
    if (F.framerate.frames)
      caps += ",framerate=" + std::to_string(F.framerate.frames) + "/" + std::to_string(F.framerate.sec);
  }
  return caps;
}

TKoGstPlan BuildElementPlan(const TKoGstSettings& Settings, bool Gst010) {
  return TKoGstPlanBuilder(Settings, Gst010).Build();
}

// Gives the decoding part of the launch text. RTP packets need a depayloader first, while JPEG
// over HTTP arrives as a multipart stream that has to be split into pictures. The AVI and MP4
// chains do not look at RTPSource.
std::string LaunchDecoderChain(TKoGFormat Format, bool RTPSource) {
  switch (Format) {
    case kogfJPEG:
      return RTPSource ? "rtpjpegdepay ! jpegparse ! jpegdec" : "multipartdemux ! jpegparse ! jpegdec";
    case kogfH264:
      return RTPSource ? "rtph264depay ! h264parse ! avdec_h264" : "h264parse ! avdec_h264";
    case kogfAVI_H264:
      return "avidemux ! h264parse ! avdec_h264";
    case kogfAVI_MPEG:
      return "avidemux ! avdec_mpeg4";
    case kogfMP4_MPEG:
      return "qtdemux ! avdec_mpeg4";
    case kogfMP4_H264:
      return "qtdemux ! h264parse ! avdec_h264";
    default:
      return {};
  }
}

// Writes only the options that differ from videoscale's defaults, which are the values compared
// against here. With scaling on and Sharpen 0.5 as the one change the result is "videoscale
// sharpen=0.5". With scaling off the element still appears, without options.
std::string LaunchScaler(const TKoGstSettings& S) {
  std::vector<std::string> options;
  if (S.UseVideoScale) {
    if (!S.AddBorders) options.push_back("add-borders=0");
    // 1.0's dither is a method (its default, bayer, already dithers); the
    // switch asks for error diffusion.
    if (S.Dither && S.Method == kogvfLanzos) options.push_back("dither=floyd-steinberg");
    if (!SameReal(S.Sharpen, 0)) options.push_back("sharpen=" + FormatReal(S.Sharpen));
    if (!SameReal(S.Sharpness, 1)) options.push_back("sharpness=" + FormatReal(S.Sharpness));
    if (S.Method != kogvfBilinear) options.push_back("method=" + std::to_string(S.Method));
    if (!SameReal(S.Envelope, 2)) options.push_back("envelope=" + FormatReal(S.Envelope));
  }
  std::string out = "videoscale ";
  for (size_t i = 0; i < options.size(); ++i) out += (i ? " " : "") + options[i];
  return out;
}

// Fixes the output at packed 24-bit BGR, whatever the camera sends; the masks are 0xFF0000, 0xFF00
// and 0xFF in decimal. The size is added only with scaling on and both sides known, otherwise the
// stream keeps its own.
std::string LaunchCapsFilter(const TKoGstSettings& S) {
  std::string out =
      "capsfilter "
      "caps=video/x-raw,format=BGR,depth=24,bpp=24,red_mask=16711680,green_mask=65280,blue_mask=255";
  if (S.UseVideoScale && S.SourceVideoFormat.FrameWidth > 0 && S.SourceVideoFormat.FrameHeight > 0)
    out += ",width=" + std::to_string(S.SourceVideoFormat.FrameWidth) +
           ",height=" + std::to_string(S.SourceVideoFormat.FrameHeight);
  return out;
}

// The text runs from source and decoder through the optional middle part to converter, scaler,
// caps and appsink. The address and login stay out of it and go into SourceProperties, because a
// space or "!" inside them would be read as launch syntax.
TKoGstLaunch BuildLaunch(const TKoGstSettings& S) {
  TKoGstLaunch launch;
  launch.SourceDevice = S.SourceDevice;
  TKoGstURL url = SplitURL(S);
  const std::string scheme = Lower(url.Scheme);
  if (scheme == "rtsp://")
    launch.SourceDevice = kogdsRTSP;
  else if (scheme == "udp://")
    launch.SourceDevice = kogdsUDP;
  else if (scheme == "http://")
    launch.SourceDevice = kogdsHTTP;
  const std::string location = Location(url);
  auto& props = launch.SourceProperties;

  std::string source;
  // The name is how the source is found again after parsing, when its properties are set.
  const std::string named = std::string(" name=") + kLaunchSourceName;
  switch (launch.SourceDevice) {
    case kogdsRTSP:
      source = "rtspsrc" + named;
      props.push_back(Prop("location", TKoGstValue::OfString(location), 4106));
      // 524288 and the 2000 below are rtspsrc's own defaults, so the text mentions these options
      // only when they differ.
      if (S.UDPBufferSize != 524288) source += " udp-buffer-size=" + std::to_string(S.UDPBufferSize);
      if (S.Latency != 2000) source += " latency=" + std::to_string(S.Latency);
      break;
    case kogdsUDP: {
      source = "udpsrc" + named;
      if (!url.Port.empty() && Lower(location) == "udp://:" + Lower(url.Port)) {
        char* end = nullptr;
        const long port = std::strtol(url.Port.c_str(), &end, 10);
        props.push_back(Prop("port", TKoGstValue::OfInt(port), 4106));
      } else {
        props.push_back(Prop("uri", TKoGstValue::OfString(location), 4111));
      }
      // udpsrc sees bare packets and cannot tell what is in them, so the caps have to name the
      // encoding for the depayloader. Every format except JPEG is announced as H.264.
      source += " caps=application/x-rtp,encoding-name=";
      source += S.SourceVideoFormat.VideoType == kogfJPEG ? "JPEG" : "H264,payload=96";
      break;
    }
    default:
      source = "souphttpsrc" + named;
      // An address without a scheme is asked for over HTTP, as the camera's
      // own reader asks for it.
      props.push_back(Prop(
          "location", TKoGstValue::OfString(url.Scheme.empty() ? "http://" + location : location), 4106));
      break;
  }
  // udpsrc has neither a login nor a proxy property.
  if (launch.SourceDevice != kogdsUDP) {
    if (!url.User.empty()) props.push_back(Prop("user-id", TKoGstValue::OfString(url.User), 4115));
    if (!url.Password.empty()) props.push_back(Prop("user-pw", TKoGstValue::OfString(url.Password), 4116));
    // The camera's proxy is an HTTP proxy: RTSP goes to the camera directly.
    if (launch.SourceDevice != kogdsRTSP) AppendProxy(props, S);
  }

  const bool rtp = launch.SourceDevice == kogdsRTSP || launch.SourceDevice == kogdsUDP;
  // A launch text from the settings replaces both source and decoder. The properties are dropped
  // with them, since they were meant for the generated source, and NamedSource is set only for
  // that one. The tail is still appended, so the text must end in an element that gives out raw
  // video and must not bring its own sink.
  if (!S.LaunchString.empty()) {
    launch.Text = S.LaunchString;
    props.clear();
  } else {
    launch.Text = source + " ! " + LaunchDecoderChain(S.SourceVideoFormat.VideoType, rtp);
    launch.NamedSource = true;
  }
  // Only a missing space is added, not a link sign, so the middle part must start with its own
  // "!": "! videoflip" continues the chain after the decoder.
  if (!S.LaunchStringMiddle.empty())
    launch.Text += (S.LaunchStringMiddle.front() == ' ' ? "" : " ") + S.LaunchStringMiddle;
  launch.Text += " ! videoconvert ! " + LaunchScaler(S) + " ! " + LaunchCapsFilter(S);
  // Sits between the caps and the appsink, so what it buffers are finished BGR frames.
  if (S.UseQueue) launch.Text += " ! queue2";
  // Named so that the sink can be looked up in the parsed pipeline.
  launch.Text += std::string(" ! appsink name=") + kLaunchSinkName;
  return launch;
}

}  // namespace kelvora::gst
