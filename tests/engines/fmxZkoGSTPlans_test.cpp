// Pipeline descriptions of the GStreamer engine: the 1.0 launch text with
// outside values kept out of it, and the element plans (0.10 names, and the
// 1.0 names they are instantiated with here).
#include "engines/fmxZkoGSTPlans.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <string>

#include "engines/fmxZkoGSTErrors.h"

namespace kelvora::gst {
namespace {

const char* const kCaps =
    "capsfilter caps=video/x-raw,format=BGR,depth=24,bpp=24,red_mask=16711680,green_mask=65280,blue_mask=255";

std::string Find(const TKoGstLaunch& L, const std::string& Name) {
  for (const auto& p : L.SourceProperties)
    if (p.Name == Name)
      return p.Value.Kind == TKoGstValue::kString ? p.Value.Text : std::to_string(p.Value.Int);
  return "<none>";
}

TKoGstSettings Rtsp(const std::string& Url, TKoGFormat Format = kogfH264) {
  TKoGstSettings s;
  s.SourceName = Url;
  s.SourceVideoFormat.VideoType = Format;
  return s;
}

TEST(GstErrorTexts, CodesHaveTheirTexts) {
  struct Case {
    int Code;
    const char* Text;
  } cases[] = {
      {4097, "Error link image_filter to encode"},
      {4103, "One element could not be created. Exiting."},
      {4131, "Error set sliced-threads"},
      {4137, "Error set videoscale method"},
      {4145, "Error link rtpjitterbuffer to mux"},
      {4096, ""},
      {4146, ""},
      {4150, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetErrorMessage(c.Code), c.Text) << c.Code;
}

TEST(GstLaunch, RtspWithCredentialsKeepsThemOutOfTheText) {
  const TKoGstLaunch l = BuildLaunch(Rtsp("rtsp://cam:secret@cam.local/live"));
  EXPECT_EQ(
      l.Text,
      std::string("rtspsrc name=kosrc latency=100 ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! "
                  "videoscale  ! ") +
          kCaps + " ! appsink name=mysink");
  EXPECT_EQ(l.SourceDevice, kogdsRTSP);
  EXPECT_EQ(Find(l, "location"), "rtsp://cam.local/live");
  EXPECT_EQ(Find(l, "user-id"), "cam");
  EXPECT_EQ(Find(l, "user-pw"), "secret");
}

TEST(GstLaunch, SourceTable) {
  struct Case {
    const char* Url;
    const char* User;
    uint16_t Port;
    TKoGFormat Format;
    const char* Head;      // launch text up to " ! videoconvert"
    const char* Property;  // name=value of one source property
  } cases[] = {
      {"rtsp://cam.local/live", "", 554, kogfH264,
       "rtspsrc name=kosrc latency=100 ! rtph264depay ! h264parse ! avdec_h264",
       "location=rtsp://cam.local:554/live"},
      {"rtsp://cam.local:8554/live", "", 554, kogfJPEG,
       "rtspsrc name=kosrc latency=100 ! rtpjpegdepay ! jpegparse ! jpegdec",
       "location=rtsp://cam.local:8554/live"},
      {"rtsp://cam.local/live", "admin", 0, kogfH264,
       "rtspsrc name=kosrc latency=100 ! rtph264depay ! h264parse ! avdec_h264", "user-id=admin"},
      {"udp://:5000", "admin", 0, kogfH264,
       "udpsrc name=kosrc caps=application/x-rtp,encoding-name=H264,payload=96 ! "
       "rtph264depay ! h264parse ! avdec_h264",
       "port=5000"},
      {"UDP://:5000", "", 0, kogfJPEG,
       "udpsrc name=kosrc caps=application/x-rtp,encoding-name=JPEG ! rtpjpegdepay ! "
       "jpegparse ! jpegdec",
       "port=5000"},
      {"udp://239.1.2.3:5000", "", 0, kogfH264,
       "udpsrc name=kosrc caps=application/x-rtp,encoding-name=H264,payload=96 ! "
       "rtph264depay ! h264parse ! avdec_h264",
       "uri=udp://239.1.2.3:5000"},
      {"http://cam.local/video.mjpg", "", 0, kogfJPEG,
       "souphttpsrc name=kosrc ! multipartdemux ! jpegparse ! jpegdec",
       "location=http://cam.local/video.mjpg"},
      {"http://cam.local/a.mp4", "", 0, kogfMP4_H264,
       "souphttpsrc name=kosrc ! qtdemux ! h264parse ! avdec_h264", "location=http://cam.local/a.mp4"},
      // Credentials of the URL go to the element decoded.
      {"http://cam%20user:p%40ss%3Aw%2Frd%25%20x@cam.local/v.mjpg", "", 0, kogfJPEG,
       "souphttpsrc name=kosrc ! multipartdemux ! jpegparse ! jpegdec", "user-pw=p@ss:w/rd% x"},
      {"rtsp://cam%20user:pw@cam.local/live", "", 554, kogfH264,
       "rtspsrc name=kosrc latency=100 ! rtph264depay ! h264parse ! avdec_h264", "user-id=cam user"},
      // An IPv6 literal takes the default port after its brackets.
      {"rtsp://[::1]/live", "", 554, kogfH264,
       "rtspsrc name=kosrc latency=100 ! rtph264depay ! h264parse ! avdec_h264",
       "location=rtsp://[::1]:554/live"},
  };
  for (const auto& c : cases) {
    TKoGstSettings s = Rtsp(c.Url, c.Format);
    s.UserName = c.User;
    s.SourcePort = c.Port;
    const TKoGstLaunch l = BuildLaunch(s);
    EXPECT_EQ(l.Text.substr(0, l.Text.find(" ! videoconvert")), c.Head) << c.Url;
    const std::string prop = c.Property;
    const std::string name = prop.substr(0, prop.find('='));
    EXPECT_EQ(Find(l, name), prop.substr(prop.find('=') + 1)) << c.Url;
  }
  // An HTTP source's address without a scheme is an http:// one; a "://"
  // in its query names no host and sets no source of its own.
  for (const TKoGSourceDevice device : {kogdsHTTP, kogdsMJPEG}) {
    TKoGstSettings s = Rtsp("cam.local/cgi?next=rtsp://u:p@other/x#f", kogfJPEG);
    s.SourceDevice = device;
    s.SourcePort = 8080;
    const TKoGstLaunch l = BuildLaunch(s);
    EXPECT_EQ(l.Text.substr(0, l.Text.find(" ! ")), "souphttpsrc name=kosrc");
    EXPECT_EQ(Find(l, "location"), "http://cam.local:8080/cgi?next=rtsp://u:p@other/x#f");
    EXPECT_EQ(Find(l, "user-id"), "<none>");
  }
  // A UDP source carries no credentials.
  TKoGstSettings udp = Rtsp("udp://:5000");
  udp.UserName = "admin";
  EXPECT_EQ(Find(BuildLaunch(udp), "user-id"), "<none>");
}

TEST(GstLaunch, OutsideValuesNeverBecomePipelineText) {
  const std::string hostile = "x\" ! filesink location=/tmp/kelvora-evil \"";
  TKoGstSettings s = Rtsp("rtsp://cam.local/live");
  s.UserName = "u\" ! fakesink \"";
  s.UserPassword = hostile;
  s.ProxyMode = koxManualSettings;
  s.ProxyHost = "proxy\" ! filesink location=/tmp/x \"";
  s.ProxyPort = 3128;
  s.ProxyUsername = "pu";
  s.ProxyPassword = "pp";
  const TKoGstLaunch l = BuildLaunch(s);
  EXPECT_EQ(l.Text.find("filesink"), std::string::npos);
  EXPECT_EQ(l.Text.find("fakesink"), std::string::npos);
  EXPECT_EQ(Find(l, "user-pw"), hostile);
  // The proxy serves HTTP sources.
  s.SourceName = "http://cam.local/v.mjpg";
  const TKoGstLaunch h = BuildLaunch(s);
  EXPECT_EQ(h.Text.find("filesink"), std::string::npos);
  EXPECT_EQ(Find(h, "proxy"), "proxy\" ! filesink location=/tmp/x \":3128");
  EXPECT_EQ(Find(h, "proxy-id"), "pu");
  EXPECT_EQ(Find(h, "proxy-pw"), "pp");
}

// The camera's proxy is an HTTP proxy, with its login, for an HTTP source;
// rtspsrc would send its RTSP requests into it ("OPTIONS rtsp://..."), so an
// RTSP source goes to the camera directly. The launch text and the element
// plan agree.
TEST(GstLaunch, TheCamerasProxyServesHttpSourcesAlone) {
  for (const bool http : {true, false}) {
    SCOPED_TRACE(http ? "http" : "rtsp");
    TKoGstSettings s = Rtsp(http ? "http://cam.local/v.mjpg" : "rtsp://cam.local/live");
    s.ProxyMode = koxManualSettings;
    s.ProxyHost = "127.0.0.1";
    s.ProxyPort = 3128;
    s.ProxyUsername = "pu";
    s.ProxyPassword = "pp";
    const TKoGstLaunch l = BuildLaunch(s);
    EXPECT_EQ(Find(l, "proxy"), http ? "127.0.0.1:3128" : "<none>");
    EXPECT_EQ(Find(l, "proxy-id"), http ? "pu" : "<none>");
    EXPECT_EQ(Find(l, "proxy-pw"), http ? "pp" : "<none>");
    s.SourceDevice = http ? kogdsHTTP : kogdsRTSP;
    s.DestDevice = kogddGrabber;
    for (bool gst010 : {false, true}) {
      const std::string t = BuildElementPlan(s, gst010).Text();
      for (const char* prop : {" proxy=\"127.0.0.1:3128\"/", " proxy-id=\"pu\"/", " proxy-pw=\"pp\"/"})
        EXPECT_EQ(t.find(prop) != std::string::npos, http) << prop << " in " << t;
      if (!http) EXPECT_EQ(t.find("proxy"), std::string::npos) << t;
    }
  }
}

TEST(GstLaunch, ApplicationPiecesAndTheMiddleBlank) {
  struct Case {
    const char* Head;
    const char* Middle;
    const char* Expected;  // up to " ! videoconvert"
  } cases[] = {
      {"", "identity", "rtspsrc name=kosrc latency=100 ! rtph264depay ! h264parse ! avdec_h264 identity"},
      {"", " identity", "rtspsrc name=kosrc latency=100 ! rtph264depay ! h264parse ! avdec_h264 identity"},
      {"videotestsrc", "! identity", "videotestsrc ! identity"},
      {"videotestsrc", "", "videotestsrc"},
  };
  for (const auto& c : cases) {
    TKoGstSettings s = Rtsp("rtsp://cam.local/live");
    s.LaunchString = c.Head;
    s.LaunchStringMiddle = c.Middle;
    const TKoGstLaunch l = BuildLaunch(s);
    EXPECT_EQ(l.Text.substr(0, l.Text.find(" ! videoconvert")), c.Expected) << c.Head << "|" << c.Middle;
    EXPECT_EQ(l.NamedSource, std::string(c.Head).empty());
  }
  TKoGstSettings queued = Rtsp("rtsp://cam.local/live");
  queued.UseQueue = true;
  EXPECT_NE(BuildLaunch(queued).Text.find(" ! queue2 ! appsink name=mysink"), std::string::npos);
}

TEST(GstLaunch, ScalerOptions) {
  struct Case {
    bool Use, AddBorders, Dither;
    double Sharpen, Sharpness, Envelope;
    TKoGVideoScaleMethod Method;
    const char* Expected;
  } cases[] = {
      {false, false, true, 0.5, 1.2, 3, kogvfLanzos, "videoscale "},
      {true, false, false, 0, 1, 2, kogvfBilinear, "videoscale add-borders=0"},
      {true, true, false, 0, 1, 2, kogvfBilinear, "videoscale "},
      {true, true, true, 0, 1, 2, kogvfBilinear, "videoscale "},  // dither only with Lanczos
      {true, true, true, 0.5, 1.25, 2.000001, kogvfLanzos,
       "videoscale dither=floyd-steinberg sharpen=0.5 sharpness=1.25 method=3"},
      {true, false, false, 0.000001, 0.999999, 4, kogvfNearest,
       "videoscale add-borders=0 method=0 envelope=4"},
      {true, true, false, 0, 1, 2.5, kogvf4Tap, "videoscale method=2 envelope=2.5"},
  };
  for (const auto& c : cases) {
    TKoGstSettings s;
    s.UseVideoScale = c.Use;
    s.AddBorders = c.AddBorders;
    s.Dither = c.Dither;
    s.Sharpen = c.Sharpen;
    s.Sharpness = c.Sharpness;
    s.Envelope = c.Envelope;
    s.Method = c.Method;
    EXPECT_EQ(LaunchScaler(s), c.Expected);
  }
}

// A decimal comma in the global C++ locale, and in the C locale when one is
// installed.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(GstLaunch, RealsUseAPointUnderACommaLocale) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  const std::locale global = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8", "C.UTF-8"})
    if (std::setlocale(LC_NUMERIC, name) && std::localeconv()->decimal_point[0] == ',') break;
  TKoGstSettings s;
  s.UseVideoScale = s.AddBorders = true;
  s.Sharpen = 0.5;
  s.Envelope = 1.75;
  const std::string scaler = LaunchScaler(s);
  std::locale::global(global);
  std::setlocale(LC_ALL, before.c_str());
  EXPECT_EQ(scaler, "videoscale sharpen=0.5 envelope=1.75");
}

TEST(GstLaunch, CapsFilterCarriesTheSizeOnlyWhenScaling) {
  TKoGstSettings s;
  s.SourceVideoFormat.FrameWidth = 320;
  s.SourceVideoFormat.FrameHeight = 240;
  EXPECT_EQ(LaunchCapsFilter(s), kCaps);
  s.UseVideoScale = true;
  EXPECT_EQ(LaunchCapsFilter(s), std::string(kCaps) + ",width=320,height=240");
  s.SourceVideoFormat.FrameHeight = 0;
  EXPECT_EQ(LaunchCapsFilter(s), kCaps);
}

// ---- element plans ----

TKoGstSettings Plan(TKoGSourceDevice Source, TKoGFormat Format, TKoGDestDevice Dest,
                    const std::string& Name = "") {
  TKoGstSettings s;
  s.SourceDevice = Source;
  s.SourceVideoFormat.VideoType = Format;
  s.DestDevice = Dest;
  s.SourceName = Name;
  return s;
}

bool Has(const std::string& Text, const std::string& Line) { return Text.find(Line) != std::string::npos; }

TEST(GstElementPlan, RtspH264IntoTheGrabberUnder010) {
  TKoGstSettings s = Plan(kogdsRTSP, kogfH264, kogddGrabber, "rtsp://admin:pw@cam.local/live");
  s.SourcePort = 554;
  const std::string t = BuildElementPlan(s, true).Text();
  EXPECT_EQ(
      t,
      "element rtspsrc rtsp-source location=\"rtsp://cam.local:554/live\"/4106 "
      "?uri=\"rtsp://admin:pw@cam.local/live\"/4111 ?url=\"rtsp://admin:pw@cam.local/live\"/4112 "
      "?do-timestamp=true/4114 do-rtsp-keep-alive=true/4113 udp-buffer-size=524288/4127 latency=100/4105 "
      "user-id=\"admin\"/4115 user-pw=\"pw\"/4116\n"
      "element ffmpegcolorspace image_filter\n"
      "element capsfilter capsfilter#2\n"
      "element ffdec_h264 decode\n"
      "element h264parse parse\n"
      "element rtph264depay h264-depay\n"
      "element queue queue\n"
      "element appsink appsink\n"
      "pad-added rtsp-source > queue\n"
      "link queue > h264-depay /4120\n"
      "link h264-depay > parse /4121\n"
      "link parse > capsfilter#2 /4122\n"
      "link capsfilter#2 > decode /4123\n"
      "link decode > image_filter /4124\n"
      "link image_filter > appsink caps=video/x-raw-rgb,format=RGB,depth=24,bpp=24,red_mask=255,"
      "green_mask=65280,blue_mask=16711680,pixel-aspect-ratio=1/1 /4100\n");
}

TEST(GstElementPlan, SourcesFormatsAndDestinations) {
  struct Case {
    TKoGSourceDevice Source;
    TKoGFormat Format;
    TKoGDestDevice Dest;
    TKoGFormat DestFormat;
    bool Gst010;
    std::vector<std::string> Lines;
  } cases[] = {
      {kogdsVideoTest,
       kogfRGB,
       kogddGrabber,
       kogfRGB,
       false,
       {"element videotestsrc videosrc\n", "link videosrc > capsfilter#1 /4118\n",
        "link capsfilter#1 > appsink caps=video/x-raw,format=BGR,depth=24"}},
      {kogdsWebCam,
       kogfRGB,
       kogddWindow,
       kogfRGB,
       true,
       {"element ksvideosrc videosrc device-index=0/4104\n", "element autovideosink sink\n",
        "link capsfilter#1 > image_filter /4119\n", "link image_filter > sink caps="}},
      {kogdsWebCam,
       kogfRGB,
       kogddWindow,
       kogfRGB,
       false,
       {"element v4l2src videosrc device=\"/dev/video0\"/4104\n", "element ximagesink sink\n"}},
      {kogdsDeviceName,
       kogfRGB,
       kogddGrabber,
       kogfRGB,
       true,
       {"element dshowvideosrc videosrc device-name=\"\"/4117 typefind=true/4110\n"}},
      {kogdsMJPEG,
       kogfJPEG,
       kogddGrabber,
       kogfRGB,
       true,
       {"element souphttpsrc souphttpsrc location=\"http://cam/v\"/4106 timeout=5/4105 "
        "automatic-redirect=true/4107 "
        "is-live=true/4113 do-timestamp=true/4114\n",
        "link souphttpsrc > decode /4126\n", "link decode > image_filter /4124\n"}},
      {kogdsRTSP,
       kogfJPEG,
       kogddGrabber,
       kogfRGB,
       false,
       {"element rtpjpegdepay jpeg-depay\n", "pad-added rtsp-source > queue\n",
        "link queue > jpeg-depay /4120\n", "link jpeg-depay > decode /4121\n"}},
      {kogdsHTTP,
       kogfAVI_MPEG,
       kogddGrabber,
       kogfRGB,
       true,
       {"element avidemux mux\n", "element ffdec_mpeg4 decode\n", "link souphttpsrc.src > mux.sink /4125\n",
        "video-pad mux > decode\n"}},
      {kogdsHTTP,
       kogfMP4_H264,
       kogddGrabber,
       kogfRGB,
       false,
       {"element qtdemux mux\n", "element avdec_h264 decode\n"}},
      {kogdsMemory,
       kogfRGB,
       kogddMemory,
       kogfRGB,
       true,
       {"element appsrc appsrc typefind=true/4110 caps=\"video/x-raw-rgb,",
        "link appsrc > image_filter /4124\n"}},
      {kogdsFile,
       kogfNone,
       kogddGrabber,
       kogfRGB,
       true,
       {"element ffdec_mpeg4 decode\n", "element avidemux mux\n", "link filesrc.src > mux.sink /4125\n"}},
      // Destinations: encoder and multiplexer with their codes.
      {kogdsVideoTest,
       kogfRGB,
       kogddFile,
       kogfAVI_H264,
       true,
       {"element x264enc encode bitrate=2048/4129 threads=0/4130 sliced-threads=false/4131\n",
        "element avimux mux\n", "element filesink filesink location=\"\"/4106\n",
        "link capsfilter#1 > encode /4097\n", "link encode > mux /4098\n",
        "link mux > filesink caps=video/x-h264"}},
      {kogdsVideoTest, kogfRGB, kogddFile, kogfMP4_H264, false, {"element mp4mux mux\n"}},
      {kogdsVideoTest,
       kogfRGB,
       kogddFile,
       kogfMP4_MPEG,
       true,
       {"element ffenc_mpeg4 encode bitrate=2048/4129\n", "element avimux mux\n"}},
      {kogdsVideoTest,
       kogfRGB,
       kogddRTSP,
       kogfRGB,
       true,
       {"element x264enc encode\n", "element rtph264pay pay\n",
        "element udpsink udpsink host=\"\" port=7777 sync=false\n"}},
      {kogdsVideoTest,
       kogfRGB,
       kogddTV_OUT,
       kogfRGB,
       true,
       {"element dmaiaccel accel\n", "element TIDmaiVideoSink sink"}},
  };
  for (const auto& c : cases) {
    TKoGstSettings s = Plan(c.Source, c.Format, c.Dest, c.Source == kogdsMJPEG ? "http://cam/v" : "clip.avi");
    s.DestVideoFormat.VideoType = c.DestFormat;
    const std::string t = BuildElementPlan(s, c.Gst010).Text();
    for (const auto& line : c.Lines) EXPECT_TRUE(Has(t, line)) << "missing: " << line << "\nin:\n" << t;
  }
}

TEST(GstElementPlan, TcpDestinationAndScalerCaps) {
  TKoGstSettings s = Plan(kogdsVideoTest, kogfRGB, kogddMJPEG);
  s.DestProtocol = kogpTCP;
  s.UseVideoScale = true;
  s.DestVideoFormat.FrameWidth = 320;
  s.DestVideoFormat.FrameHeight = 240;
  const std::string t = BuildElementPlan(s, true).Text();
  EXPECT_TRUE(Has(t, "element tcpserversink tcpsink host=\"\" port=7777 sync=false\n")) << t;
  EXPECT_TRUE(Has(t,
                  "element videoscale scale add-borders=false/4132 dither=false/4133 envelope=2/4134 "
                  "sharpen=0/4135 sharpness=1/4136 method=1/4137\n"))
      << t;
  EXPECT_TRUE(Has(t, "link encode > scale /4099\n")) << t;
  EXPECT_TRUE(Has(t,
                  "link scale > tcpsink caps=video/x-raw-rgb,format=RGB,depth=24,bpp=24,red_mask=255,"
                  "green_mask=65280,blue_mask=16711680,pixel-aspect-ratio=1/1,width=320,height=240 /4099\n"))
      << t;
  // 1.0's dither is a method: the switch off is "none".
  EXPECT_TRUE(Has(BuildElementPlan(s, false).Text(), " dither=0/4133 ")) << t;
}

TEST(GstElementPlan, JpegQualityOnlyFromOneToHundred) {
  for (uint16_t quality : {0, 1, 85, 100, 101}) {
    TKoGstSettings s = Plan(kogdsVideoTest, kogfRGB, kogddGrabber);
    s.DestVideoFormat.VideoType = kogfJPEG;
    s.JPEGQuality = quality;
    const bool set = quality >= 1 && quality <= 100;
    EXPECT_EQ(Has(BuildElementPlan(s, true).Text(),
                  "element jpegenc encode quality=" + std::to_string(quality) + "\n"),
              set)
        << quality;
    EXPECT_EQ(Has(BuildElementPlan(s, true).Text(), "quality="), set) << quality;
  }
}

TEST(GstElementPlan, SdpNamesInAnyCaseBuildTheSdpChain) {
  for (const char* name : {"/data/cam.sdp", "/data/CAM.SDP", "/data/a.SdP", "http://cam/stream.Sdp?x=1"}) {
    EXPECT_TRUE(IsSdpName(name)) << name;
    const bool http = std::string(name).rfind("http", 0) == 0;
    TKoGstSettings s = Plan(http ? kogdsHTTP : kogdsFile, http ? kogfH264 : kogfNone, kogddGrabber, name);
    const std::string t010 = BuildElementPlan(s, true).Text();
    EXPECT_TRUE(Has(t010, "element sdpdemux sdpdemux\n")) << t010;
    EXPECT_TRUE(Has(t010, "element rtpjitterbuffer rtpjitterbuffer\n")) << t010;
    EXPECT_TRUE(Has(t010, "link sdpdemux > rtpjitterbuffer /4140\n")) << t010;
    EXPECT_EQ(Has(t010, "element application/sdp application/sdp\n"), http) << t010;
    // 1.0 has no "application/sdp" element: the source feeds sdpdemux, whose
    // streams are decoded into the converter.
    const std::string t10 = BuildElementPlan(s, false).Text();
    EXPECT_FALSE(Has(t10, "application/sdp")) << t10;
    EXPECT_TRUE(Has(t10, ".src > sdpdemux.sink /4125\n")) << t10;
    EXPECT_TRUE(Has(t10, "pad-added sdpdemux > decode\n")) << t10;
    EXPECT_TRUE(Has(t10, "video-pad decode > videoconvert#")) << t10;
  }
  EXPECT_FALSE(IsSdpName("/data/cam.sd"));
  EXPECT_FALSE(
      Has(BuildElementPlan(Plan(kogdsFile, kogfNone, kogddGrabber, "/x/a.avi"), true).Text(), "sdpdemux"));
}

TEST(GstElementPlan, UdpSourcesHaveNoPlan) {
  const TKoGstPlan plan = BuildElementPlan(Plan(kogdsUDP, kogfH264, kogddGrabber, "udp://:5000"), true);
  EXPECT_EQ(plan.FailCode, 4103);
  EXPECT_FALSE(plan.FailReason.empty());
  EXPECT_TRUE(plan.Links.empty());
}

TEST(GstElementPlan, FormatCaps) {
  TKoGVideoFormat f;
  f.VideoType = kogfRAW;
  f.FormatName = kogfnI420;
  f.FrameWidth = 640;
  f.FrameHeight = 480;
  f.framerate = {25, 1};
  EXPECT_EQ(FormatCaps(f, true, false),
            "video/x-raw,format=I420,depth=24,bpp=24,red_mask=255,green_mask=65280,blue_mask=16711680,"
            "pixel-aspect-ratio=1/1,width=640,height=480,framerate=25/1");
  f.VideoType = kogfJPEG;
  EXPECT_EQ(FormatCaps(f, false, false), "video/*");
  f.VideoType = kogfMP4_MPEG;
  f.Depth = f.BPP = 0;
  EXPECT_EQ(FormatCaps(f, false, true),
            "video/mpeg,red_mask=255,green_mask=65280,blue_mask=16711680,pixel-aspect-ratio=1/1");
  EXPECT_EQ(FormatNameText(kogfnI422_10BE), "I422_10BE");
  EXPECT_EQ(FormatNameText(kogfnNone), "");
}

}  // namespace
}  // namespace kelvora::gst
