// The V4L2 web camera over real GStreamer: the tests' device provider gives
// videotestsrc devices with chosen modes; the controls are a fake backend (no
// camera here). Frame conversion runs on frames of a real pipeline.
#include "windows/fmxZkoWinWebCamera.h"

#include <gtest/gtest.h>

#include "camera/camera_support.h"
#include "imaging/fmxZkoYUV.h"
#include "support/pump.h"
#include "windows/virtual_camera.h"

// GStreamer, GObject and GIO lock with GLib's futex mutexes, which the thread
// sanitizer cannot see, and Debian builds them (and every plugin) without
// instrumentation: the accesses those libraries make themselves are not
// checked, every access of this project's code is.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

namespace kelvora {
namespace {

using namespace camtest;
using wintest::TFakeControls;
using wintest::TFakeControlState;
using wintest::TVirtualCameras;
using wintest::TVirtualDevice;

const char* const kThreeModes =
    "video/x-raw,format=YUY2,width=640,height=480,framerate={30/1,15/1};"
    "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1;"
    "video/x-raw,format=YUY2,width=1280,height=720,framerate=10/1";

class WebCamTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!KoxGraphLayerAvailable() || !TVirtualCameras::Install())
      GTEST_SKIP() << "GStreamer 1.x is not installed";
    TVirtualCameras::Set({{"Cam A", "/dev/kelvora-a", kThreeModes},
                          {"Cam B", "/dev/kelvora-b", kThreeModes},
                          {"Cam C", "/dev/kelvora-c", kThreeModes}});
    KoxSetVideoControlsOpener([this](const std::string& Path) -> std::unique_ptr<IKoVideoControls> {
      Opened.push_back(Path);
      return Controls ? std::make_unique<TFakeControls>(Controls) : nullptr;
    });
  }
  void TearDown() override {
    KoxSetVideoControlsOpener(nullptr);
    TVirtualCameras::Set({});
  }
  // A web camera with its device list, freed as the camera frees it.
  struct TCamFree {
    void operator()(TKoWebCam* C) const {
      C->DestroyVideoDevice();
      TKoBaseThread* t = C;
      KoxFreeThread(t);
    }
  };
  std::unique_ptr<TKoWebCam, TCamFree> MakeCam() {
    std::unique_ptr<TKoWebCam, TCamFree> cam(new TKoWebCam(true));
    cam->CreateVideoDeviceList();
    return cam;
  }

  std::shared_ptr<TFakeControlState> Controls;
  std::vector<std::string> Opened;
};

TEST(WebCamModes, CapsGiveModesSizesAndRates) {
  if (!KoxGraphLayerAvailable()) GTEST_SKIP() << "GStreamer 1.x is not installed";
  struct Case {
    const char* What;
    const char* Caps;
    std::vector<std::string> Expected;  // "format WxH rates"
  };
  const Case cases[] = {
      {"one raw mode", "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1", {"YUY2 640x480 30/1"}},
      {"MJPEG and a rate list",
       "image/jpeg,width=1280,height=720,framerate={30/1,15/1}",
       {"MJPEG 1280x720 30/1 15/1"}},
      {"size range gives the resolutions inside it",
       "video/x-raw,format=NV12,width=[160,700],height=[120,500],framerate=[1/1,60/1]",
       {"NV12 160x120 range", "NV12 320x240 range", "NV12 640x480 range"}},
      {"the same mode twice gains rates",
       "video/x-raw,format=I420,width=320,height=240,framerate=30/1;"
       "video/x-raw,format=I420,width=320,height=240,framerate=5/1",
       {"I420 320x240 30/1 5/1"}},
      {"a raw format without a name is Other; encoded media are skipped",
       "video/x-raw,format=GRAY8,width=320,height=240;video/x-h264,width=320,height=240;"
       "video/x-raw,format=BGR,width=8,height=8",
       {"Other 320x240", "RGB24 8x8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::string> got;
    for (const TKoDeviceMode& m : KoxReadVideoModesFromString(c.Caps)) {
      std::string s =
          m.Mode.VideoFormat + " " + std::to_string(m.Mode.Width) + "x" + std::to_string(m.Mode.Height);
      for (const auto& [n, d] : m.Rates) s += " " + std::to_string(n) + "/" + std::to_string(d);
      if (m.RateRange) s += " range";
      EXPECT_EQ(m.Mode.Index, Integer(got.size()));
      got.push_back(s);
    }
    EXPECT_EQ(got, c.Expected);
  }
  const std::vector<TKoDeviceMode> modes =
      KoxReadVideoModesFromString("video/x-raw,format=YUY2,width=640,height=480");
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].Mode.ColorDepth, 16);
  EXPECT_EQ(modes[0].Mode.ColorModel, kocmYV);
  // Two formats without a name stay two modes, each asking for its own format.
  const std::vector<TKoDeviceMode> other = KoxReadVideoModesFromString(
      "video/x-raw,format=GRAY8,width=64,height=48;video/x-raw,format=GRAY16_LE,width=64,height=48");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0].Mode.ColorModel, kocmOther);
  EXPECT_EQ(other[0].GstFormat, "GRAY8");
  EXPECT_EQ(other[1].GstFormat, "GRAY16_LE");
}

TEST(WebCamModes, RateNearestToTheInterval) {
  EXPECT_EQ(KoxFrameInterval(30), 333333);
  EXPECT_EQ(KoxFrameInterval(25), 400000);
  TKoDeviceMode m;
  m.Rates = {{30, 1}, {15, 1}, {5, 1}};
  Integer n = 0, d = 0;
  ASSERT_TRUE(KoxNearestRate(m, KoxFrameInterval(25), n, d));
  EXPECT_EQ(n * 1000 / d, 30000);
  ASSERT_TRUE(KoxNearestRate(m, KoxFrameInterval(6), n, d));
  EXPECT_EQ(n, 5);
  TKoDeviceMode range;
  range.RateRange = true;
  range.RateMin = {1, 1};
  range.RateMax = {60, 1};
  ASSERT_TRUE(KoxNearestRate(range, KoxFrameInterval(25), n, d));
  EXPECT_EQ(n, 25);
  EXPECT_EQ(d, 1);
  EXPECT_FALSE(KoxNearestRate(TKoDeviceMode{}, 333333, n, d));
}

TEST_F(WebCamTest, DevicesAreListedAndAnIndexPastTheListTakesTheLast) {
  auto cam = MakeCam();
  ASSERT_EQ(cam->GetVideoDeviceCount(), 3);
  EXPECT_EQ(cam->GetVideoDeviceList(1), "Cam B");
  EXPECT_EQ(cam->GetVideoDeviceIdList(2), "/dev/kelvora-c");
  EXPECT_EQ(cam->GetVideoDeviceList(3), "");
  EXPECT_EQ(cam->VideoDeviceIndex(), -1);
  cam->SetVideoDeviceIndex(5);
  EXPECT_EQ(cam->VideoDeviceIndex(), 2);
  EXPECT_EQ(cam->ErrCode(), 0);
  EXPECT_EQ(Opened, std::vector<std::string>{"/dev/kelvora-c"});
  ASSERT_EQ(cam->GetCamVideoModeCount(), 3);
  TKoCamVideoMode m;
  ASSERT_TRUE(cam->GetCamVideoMode(2, m));
  EXPECT_EQ(m.Width, 1280);
  EXPECT_EQ(cam->GetVideoResolutionByIndex(2), ko1280_720);
  EXPECT_FALSE(cam->GetCamVideoMode(3, m));
}

TEST_F(WebCamTest, StartModeAndRateFollowTheResolutionAndFrameRate) {
  auto cam = MakeCam();
  cam->SetFramePerSec(15);
  cam->SetVideoResolution(ko1024_768);  // stored: no device yet
  cam->SetVideoDevice(0);
  // 640x480, 320x240, 1280x720 for 1024x768: 640x480, at the rate nearest 15.
  EXPECT_EQ(cam->GetCamVideoModeIndex(), 0);
  EXPECT_EQ(cam->CurrentCaps(), "video/x-raw,format=YUY2,width=640,height=480,framerate=15/1");
  // A new resolution picks the mode nearest to it.
  cam->SetVideoResolution(ko320_240);
  EXPECT_EQ(cam->GetCamVideoModeIndex(), 1);
  EXPECT_EQ(cam->VideoResolution(), ko320_240);
  EXPECT_TRUE(cam->SetCamVideoMode(2));
  EXPECT_EQ(cam->CurrentCaps(), "video/x-raw,format=YUY2,width=1280,height=720,framerate=10/1");
  EXPECT_FALSE(cam->SetCamVideoMode(7));
  EXPECT_EQ(cam->GetCamVideoModeIndex(), 2);
}

TEST_F(WebCamTest, VideoParamsReadAndWriteTheCurrentModesRate) {
  auto cam = MakeCam();
  TKoDSMediaType t;
  EXPECT_EQ(cam->GetRealVideoModeIndex(0), -1);  // no device yet
  EXPECT_FALSE(cam->GetCamCurrentPAMT(t));
  EXPECT_EQ(cam->GetVideoParams(t), E_FAIL);
  EXPECT_EQ(cam->SetVideoParams(15), E_FAIL);
  cam->SetFramePerSec(30);
  cam->SetVideoDevice(0);
  ASSERT_EQ(cam->GetCamVideoModeIndex(), 0);
  EXPECT_EQ(cam->GetRealVideoModeIndex(2), 2);
  EXPECT_EQ(cam->GetRealVideoModeIndex(3), -1);
  ASSERT_TRUE(cam->GetCamCurrentPAMT(t));
  EXPECT_EQ(t.ToCaps(), "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1");
  ASSERT_TRUE(cam->GetCamPAMT(2, t));
  EXPECT_EQ(t.ToCaps(), "video/x-raw,format=YUY2,width=1280,height=720,framerate=10/1");
  TKoCamVideoMode m;
  EXPECT_TRUE(cam->GetDeviceVideoMode(1, m));
  EXPECT_EQ(m.Width, 320);
  EXPECT_FALSE(cam->GetDeviceVideoMode(3, m));
  EXPECT_EQ(m.Width, -1);
  EXPECT_EQ(m.Index, -1);
  // A new rate is written into the grabber's media type and kept.
  cam->SetParamFramePerSec(15);
  ASSERT_EQ(cam->GetVideoParams(t), S_OK);
  EXPECT_EQ(t.RateNum, 15);
  cam->SetVideoDevice(0);  // the graph is rebuilt at the kept rate
  EXPECT_EQ(cam->CurrentCaps(), "video/x-raw,format=YUY2,width=640,height=480,framerate=15/1");
}

TEST_F(WebCamTest, DeviceWithoutModesEndsWith1005) {
  TVirtualCameras::Set({{"No modes", "/dev/kelvora-x", "video/x-h264,width=640,height=480"}});
  auto cam = MakeCam();
  ASSERT_EQ(cam->GetVideoDeviceCount(), 1);
  cam->SetVideoDevice(0);
  EXPECT_EQ(cam->ErrCode(), kKoWebCamErrDevice);
  EXPECT_EQ(cam->VideoDeviceIndex(), -1);
  EXPECT_FALSE(cam->IsVideoPlaying());
}

TEST_F(WebCamTest, PropertiesOverTheControls) {
  Controls = std::make_shared<TFakeControlState>();
  auto& c = Controls->Controls;
  c[v4l2cid::Brightness] = {{-64, 64, 1, 0}, 10};
  c[v4l2cid::AutoBrightness] = {{0, 1, 1, 1}, 1};
  c[v4l2cid::ExposureAbsolute] = {{3, 2047, 1, 250}, 300};
  c[v4l2cid::ExposureAuto] = {{0, 3, 1, 3}, 1};
  c[v4l2cid::PanAbsolute] = {{-36000, 36000, 3600, 0}, 0};
  c[v4l2cid::Gain] = {{0, 100, 1, 0}, 5, true};  // answers no get or set
  auto cam = MakeCam();
  cam->SetVideoDevice(0);
  const TKoWebCamProperties expected = KoxWebCamPropertyBit(kowcpBrightness) |
                                       KoxWebCamPropertyBit(kowcpExposure) | KoxWebCamPropertyBit(kowcpPan) |
                                       KoxWebCamPropertyBit(kowcpGain);
  EXPECT_EQ(cam->AvailableProperties(), expected);
  Integer mn, mx, step, mode;
  cam->GetPropertyRange(kowcpBrightness, mn, mx, step, mode);
  EXPECT_EQ(std::vector<Integer>({mn, mx, step, mode}), std::vector<Integer>({-64, 64, 1, 3}));
  cam->GetPropertyRange(kowcpPan, mn, mx, step, mode);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(cam->GetPropertyDefaultValue(kowcpExposure), 250);

  // Brightness is automatic; setting a value switches it to manual.
  EXPECT_TRUE(cam->GetPropertyAutoMode(kowcpBrightness));
  cam->SetPropertyValue(kowcpBrightness, -5);
  EXPECT_EQ(cam->GetPropertyValue(kowcpBrightness), -5);
  EXPECT_FALSE(cam->GetPropertyAutoMode(kowcpBrightness));
  // Exposure to automatic and back to manual keeps its value.
  EXPECT_FALSE(cam->GetPropertyAutoMode(kowcpExposure));
  cam->SetPropertyAutoMode(kowcpExposure, true);
  EXPECT_EQ(c[v4l2cid::ExposureAuto].Value, v4l2cid::ExposureAperturePriority);
  EXPECT_TRUE(cam->GetPropertyAutoMode(kowcpExposure));
  cam->SetPropertyAutoMode(kowcpExposure, false);
  EXPECT_EQ(c[v4l2cid::ExposureAuto].Value, v4l2cid::ExposureManual);
  EXPECT_EQ(cam->GetPropertyValue(kowcpExposure), 300);

  // Texts of the two failures.
  try {
    cam->GetPropertyValue(kowcpGamma);
    FAIL();
  } catch (const EKoMediaError& e) {
    EXPECT_EQ(std::string(e.what()), KoxWebCamResString(65460));
  }
  try {
    cam->GetPropertyValue(kowcpGain);
    FAIL();
  } catch (const EKoMediaError& e) {
    EXPECT_EQ(std::string(e.what()), KoxWebCamResString(65462));
  }
  EXPECT_THROW(cam->GetPropertyValue(kowcpRoll), EKoMediaError);
  EXPECT_THROW(cam->GetPropertyValue(kowcpColorEnable), EKoMediaError);

  // Moves step pan; tilt is missing.
  EXPECT_TRUE(cam->Move(kodRight));
  EXPECT_EQ(c[v4l2cid::PanAbsolute].Value, 3600);
  EXPECT_FALSE(cam->Move(kodUp));
  EXPECT_TRUE(cam->CanMove(kodLeft));
  EXPECT_FALSE(cam->CanMove(kodUpLeft));
  EXPECT_EQ(cam->GetColorControlProperty(koccpBrightness), -5);
}

TEST_F(WebCamTest, WithoutControlsNoPropertyIsOffered) {
  // The V4L2 backend on a path that is no device: nothing opens.
  KoxSetVideoControlsOpener(nullptr);
  auto cam = MakeCam();
  cam->SetVideoDevice(0);
  EXPECT_EQ(cam->AvailableProperties(), 0u);
  EXPECT_FALSE(cam->CanMove(kodLeft));
  EXPECT_EQ(cam->GetColorControlProperty(koccpContrast), 0);
  EXPECT_THROW(cam->GetPropertyValue(kowcpBrightness), EKoMediaError);
}

// ---- frame conversion on real frames ----

struct TFrameCase {
  const char* What;
  const char* Chain;  // after videotestsrc
  TKoDSMediaType Type;
};

TEST(WebCamFrames, EveryFormatArrivesAtSizeAndUpright) {
  if (!KoxGraphLayerAvailable()) GTEST_SKIP() << "GStreamer 1.x is not installed";
  auto type = [](const char* Major, const char* Sub) {
    TKoDSMediaType t;
    t.MajorType = Major;
    t.SubType = Sub;
    t.Width = 64;
    t.Height = 48;
    return t;
  };
  const TFrameCase cases[] = {
      {"YUY2", "", type("video/x-raw", "YUY2")},      {"I420", "", type("video/x-raw", "I420")},
      {"NV12", "", type("video/x-raw", "NV12")},      {"YV12", "", type("video/x-raw", "YV12")},
      {"UYVY", "", type("video/x-raw", "UYVY")},      {"BGR", "", type("video/x-raw", "RGB24")},
      {"JPEG", " ! jpegenc", type("image/jpeg", "")},
  };
  for (const TFrameCase& c : cases) {
    SCOPED_TRACE(c.What);
    TKoFilterGraph graph(nullptr);
    TKoFilter source(nullptr);
    source.SetDescription(std::string("videotestsrc pattern=smpte") + c.Chain);
    TKoSampleGrabber grabber(nullptr);
    grabber.MediaType() = c.Type;
    std::mutex lock;
    TKoxBitmap frame;
    TKoFrameResult result = kofrDropped;
    std::atomic<int> frames{0};
    grabber.OnSample = [&](TObject*, Double, const TKoMediaSample& S) {
      std::lock_guard<std::mutex> guard(lock);
      TKoFrameFormat f;
      if (frames.load() == 0 && KoxFrameFormatFromCaps(S.Caps, f)) {
        result = KoxConvertWebCamFrame(f, S.Data, S.Size, &frame);
        // The same frame one byte short is refused.
        TKoxBitmap other;
        if (KoxFrameSize(f) > 0) {
          EXPECT_EQ(KoxConvertWebCamFrame(f, S.Data, S.Size - 1, &other), kofrDropped);
        }
        ++frames;
      }
      return S_OK;
    };
    source.SetFilterGraph(&graph);
    grabber.SetFilterGraph(&graph);
    graph.SetActive(true);
    ASSERT_EQ(graph.RenderStream(source.GetFilter(), grabber.GetFilter(), nullptr), S_OK);
    graph.Play();
    ASSERT_TRUE(SpinUntil([&] { return frames.load() > 0; }));
    graph.Stop();
    graph.SetActive(false);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(result, kofrConverted);
    ASSERT_EQ(frame.Width(), 64);
    ASSERT_EQ(frame.Height(), 48);
    // SMPTE bars: light grey at the top left, dark blue at the bottom left.
    const uint32_t top = frame.ScanLine(2)[2], bottom = frame.ScanLine(46)[2];
    const int tr = (top >> 16) & 255, tg = (top >> 8) & 255, tb = top & 255;
    const int br = (bottom >> 16) & 255, bb = bottom & 255;
    EXPECT_GT(tr, 150);
    EXPECT_GT(tg, 150);
    EXPECT_GT(tb, 150);
    EXPECT_LT(br, 100);
    EXPECT_GT(bb, br);
  }
}

TEST(WebCamFrames, BadFormatsAndShortBuffersAreDropped) {
  TKoxBitmap bmp;
  std::vector<uint8_t> data(64 * 48 * 2, 128);
  EXPECT_EQ(KoxConvertWebCamFrame({"YUY2", 64, 48}, data.data(), data.size(), &bmp), kofrConverted);
  EXPECT_EQ(KoxConvertWebCamFrame({"YUY2", 64, 48}, data.data(), data.size() - 2, &bmp), kofrDropped);
  EXPECT_EQ(KoxConvertWebCamFrame({"YUY2", 0, 48}, data.data(), data.size(), &bmp), kofrDropped);
  // A width that is no multiple of 8 converts (its rows are padded to 4).
  EXPECT_EQ(KoxConvertWebCamFrame({"I420", 60, 40}, data.data(), data.size(), &bmp), kofrConverted);
  EXPECT_EQ(KoxConvertWebCamFrame({"I420", 60, 40}, data.data(), 3679, &bmp), kofrDropped);
  EXPECT_EQ(KoxConvertWebCamFrame({"MJPG", 64, 48}, data.data(), data.size(), &bmp), kofrDropped);
  // A format without a name (an "Other" mode's frames) is dropped, not shown.
  EXPECT_EQ(KoxConvertWebCamFrame({"", 32, 24}, data.data(), data.size(), &bmp), kofrDropped);
  // A format it does not convert: resized, pixels left.
  EXPECT_EQ(KoxConvertWebCamFrame({"AYUV", 32, 24}, data.data(), data.size(), &bmp), kofrNotConverted);
  EXPECT_EQ(bmp.Width(), 32);
  EXPECT_EQ(bmp.Height(), 24);
}

// ---- planar frames of any size ----

// GStreamer's default layout of a 4:2:0 frame as its documentation gives
// it: every row padded to a multiple of 4 bytes, the luma plane an even
// number of rows tall, chroma (W + 1) / 2 wide and (H + 1) / 2 tall.
struct TRefLayout {
  int64_t YStride, CStride, U, V, Step, Size;
};

TRefLayout GstDefaultLayout(const std::string& Format, int W, int H) {
  const auto up4 = [](int64_t v) { return (v + 3) / 4 * 4; };
  const int64_t ys = up4(W), lumaRows = (H + 1) / 2 * 2, chromaRows = (H + 1) / 2;
  if (Format == "NV12") return {ys, ys, ys * lumaRows, ys * lumaRows + 1, 2, ys * lumaRows + ys * chromaRows};
  const int64_t cs = up4((W + 1) / 2), second = ys * lumaRows, third = second + cs * chromaRows;
  const bool i420 = Format == "I420";
  return {ys, cs, i420 ? second : third, i420 ? third : second, 1, third + cs * chromaRows};
}

// The colour formula applied pixel by pixel to the documented layout.
std::vector<uint32_t> ReferenceConversion(const std::string& Format, int W, int H, const uint8_t* Data) {
  const TRefLayout l = GstDefaultLayout(Format, W, H);
  std::vector<uint32_t> px(size_t(W) * size_t(H));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int64_t c = (y / 2) * l.CStride + (x / 2) * l.Step;
      px[size_t(y) * size_t(W) + size_t(x)] =
          KoxYUVToPixel(Data[y * l.YStride + x], Data[l.U + c], Data[l.V + c]);
    }
  return px;
}

struct TPlanarCase {
  const char* Format;
  int W, H;
};

// 1366 wide (a laptop camera) and 35 wide run the vector paths and their tails.
const TPlanarCase kPlanarCases[] = {
    {"I420", 6, 2},  {"I420", 4, 2},  {"I420", 10, 2}, {"I420", 5, 3},    {"I420", 1, 1},
    {"I420", 35, 7}, {"YV12", 4, 2},  {"YV12", 10, 2}, {"YV12", 7, 5},    {"YV12", 1366, 2},
    {"NV12", 6, 2},  {"NV12", 10, 3}, {"NV12", 35, 4}, {"NV12", 1366, 3}, {"I420", 1366, 5},
};

TEST(WebCamFrames, PlanarFramesOfAnySizeMatchTheReference) {
  // The frame the fault showed: I420 6 x 2 is strides 8 and 4, 24 bytes.
  EXPECT_EQ(KoxFrameSize({"I420", 6, 2}), 24);
  uint32_t seed = 12345;
  for (const TPlanarCase& c : kPlanarCases) {
    SCOPED_TRACE(std::string(c.Format) + " " + std::to_string(c.W) + "x" + std::to_string(c.H));
    const TRefLayout l = GstDefaultLayout(c.Format, c.W, c.H);
    ASSERT_EQ(KoxFrameSize({c.Format, c.W, c.H}), l.Size);
    // Every byte differs from its neighbours, padding included, so a plane
    // or a row read from the wrong place shows.
    std::vector<uint8_t> data(size_t(l.Size));
    for (uint8_t& b : data) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    TKoxBitmap bmp;
    ASSERT_EQ(KoxConvertWebCamFrame({c.Format, c.W, c.H}, data.data(), data.size(), &bmp), kofrConverted);
    ASSERT_EQ(bmp.Width(), c.W);
    ASSERT_EQ(bmp.Height(), c.H);
    const std::vector<uint32_t> want = ReferenceConversion(c.Format, c.W, c.H, data.data());
    int wrong = 0;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) wrong += bmp.ScanLine(y)[x] != want[size_t(y) * size_t(c.W) + size_t(x)];
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(KoxConvertWebCamFrame({c.Format, c.W, c.H}, data.data(), data.size() - 1, &bmp), kofrDropped);
  }
}

// GStreamer's own frames of those sizes: the buffer is the size of the
// layout, and the frame converts as the reference does.
TEST(WebCamFrames, GStreamerPlanarFramesOfAnySizeConvert) {
  if (!KoxGraphLayerAvailable()) GTEST_SKIP() << "GStreamer 1.x is not installed";
  for (const TPlanarCase& c : kPlanarCases) {
    SCOPED_TRACE(std::string(c.Format) + " " + std::to_string(c.W) + "x" + std::to_string(c.H));
    TKoFilterGraph graph(nullptr);
    TKoFilter source(nullptr);
    source.SetDescription("videotestsrc pattern=smpte");
    TKoSampleGrabber grabber(nullptr);
    grabber.MediaType().SubType = c.Format;
    grabber.MediaType().Width = c.W;
    grabber.MediaType().Height = c.H;
    std::mutex lock;
    std::vector<uint8_t> data;  // guarded by lock
    TKoFrameFormat format;      // guarded by lock
    std::atomic<bool> got{false};
    grabber.OnSample = [&](TObject*, Double, const TKoMediaSample& S) {
      std::lock_guard<std::mutex> guard(lock);
      if (!got.load() && KoxFrameFormatFromCaps(S.Caps, format)) {
        data.assign(S.Data, S.Data + S.Size);
        got = true;
      }
      return S_OK;
    };
    source.SetFilterGraph(&graph);
    grabber.SetFilterGraph(&graph);
    graph.SetActive(true);
    ASSERT_EQ(graph.RenderStream(source.GetFilter(), grabber.GetFilter(), nullptr), S_OK);
    graph.Play();
    ASSERT_TRUE(SpinUntil([&] { return got.load(); }));
    graph.Stop();
    graph.SetActive(false);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(format.SubType, c.Format);
    ASSERT_EQ(int64_t(data.size()), GstDefaultLayout(c.Format, c.W, c.H).Size);
    TKoxBitmap bmp;
    ASSERT_EQ(KoxConvertWebCamFrame(format, data.data(), data.size(), &bmp), kofrConverted);
    const std::vector<uint32_t> want = ReferenceConversion(c.Format, c.W, c.H, data.data());
    int wrong = 0;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) wrong += bmp.ScanLine(y)[x] != want[size_t(y) * size_t(c.W) + size_t(x)];
    EXPECT_EQ(wrong, 0);
  }
}

// ---- with the camera ----

class WebCamCameraThreads : public WebCamTest {
protected:
  void SetUp() override {
    WebCamTest::SetUp();
    if (IsSkipped()) return;
    rig.Add(&view);
    KoxRegisterWebCamCreator(
        [](bool CreateSuspended) -> IKoWebCam* { return new TKoWebCam(CreateSuspended); });
  }
  void TearDown() override {
    if (!IsSkipped()) {
      rig.Camera->Abort();
      rig.Camera->WaitForVideo();
      rig.Camera->SetDeviceType(kodtIPCamera);
    }
    WebCamTest::TearDown();
  }
  TCamViewDouble view;
  TCameraRig rig;
};

TEST_F(WebCamCameraThreads, CameraPlaysStopsAndPlaysAgain) {
  rig.Camera->SetFramePerSec(30);
  rig.Camera->SetVideoDeviceIndex(1);
  rig.Camera->SetDeviceType(kodtWebCamera);
  auto* cam = dynamic_cast<TKoWebCam*>(rig.Camera->WebCam());
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(rig.Camera->GetVideoDeviceIndex(), 1);
  EXPECT_EQ(rig.Camera->GetVideoDeviceList(1), "Cam B");
  EXPECT_FALSE(rig.Camera->IsVideoPlaying());

  rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 3; }));
  EXPECT_EQ(view.Width.load(), 640);
  EXPECT_EQ(view.Height.load(), 480);
  EXPECT_EQ(view.Notices.Count("begin"), 1);
  EXPECT_TRUE(rig.Camera->IsVideoPlaying());

  rig.Camera->Abort();
  ASSERT_TRUE(PumpUntil([&] { return rig.StreamEnds.size() == 1; }));
  EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{0});
  EXPECT_EQ(view.Notices.Count("done:0"), 1);
  rig.Camera->WaitForVideo();
  EXPECT_FALSE(rig.Camera->IsVideoPlaying());

  // Nothing arrives while stopped; playing again resumes.
  const int before = view.Frames;
  rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= before + 3; }));
  rig.Camera->Abort();
  rig.Camera->WaitForVideo();
  rig.Camera->SetDeviceType(kodtIPCamera);
  EXPECT_EQ(rig.Camera->WebCam(), nullptr);
}

// Open and close requests go through the worker, which runs them on the
// main thread; each is consumed once.
TEST_F(WebCamCameraThreads, RunAndStopRequestsOpenAndCloseTheDevice) {
  rig.Camera->SetVideoDeviceIndex(0);
  rig.Camera->SetDeviceType(kodtWebCamera);
  auto* cam = dynamic_cast<TKoWebCam*>(rig.Camera->WebCam());
  ASSERT_NE(cam, nullptr);
  cam->RunVideo();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 3; }));
  EXPECT_TRUE(cam->IsVideoPlaying());
  cam->StopVideo();
  ASSERT_TRUE(PumpUntil([&] { return !cam->IsVideoPlaying(); }));
  EXPECT_EQ(view.Notices.Count("done:0"), 1);
  const int before = view.Frames;
  cam->RunVideo();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= before + 3; }));
  EXPECT_EQ(view.Notices.Count("begin"), 2);
}

TEST_F(WebCamCameraThreads, FramesWhileAbortingNeverReachTheCamera) {
  rig.Camera->SetVideoDeviceIndex(0);
  rig.Camera->SetDeviceType(kodtWebCamera);
  auto* cam = dynamic_cast<TKoWebCam*>(rig.Camera->WebCam());
  ASSERT_NE(cam, nullptr);
  rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return cam->FramesDrawn.load() >= 2; }));
  // Mode switches stop and restart the device; frames in between are dropped,
  // and every frame drawn has the size of the mode it came in.
  for (int i = 0; i < 3; ++i) {
    const int64_t drawn = cam->FramesDrawn.load();
    EXPECT_TRUE(cam->SetCamVideoMode(i % 2 == 0 ? 1 : 0));
    ASSERT_TRUE(PumpUntil([&] { return cam->FramesDrawn.load() >= drawn + 2; }));
  }
  EXPECT_EQ(view.Width.load(), 320);
}

// A format the converter cannot name is a mode that can be chosen; its
// frames are dropped with one debug notice, and nothing reaches the views.
TEST_F(WebCamCameraThreads, AnOtherModeIsChosenAndItsFramesDroppedWithANotice) {
  TVirtualCameras::Set({{"Gray cam", "/dev/kelvora-g",
                         "video/x-raw,format=GRAY8,width=64,height=48,framerate=30/1;"
                         "video/x-raw,format=YUY2,width=64,height=48,framerate=30/1"}});
  std::vector<std::string> notices;  // main thread
  rig.Camera->SetDebugDataRead([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
  rig.Camera->SetFramePerSec(30);
  rig.Camera->SetVideoDeviceIndex(0);
  rig.Camera->SetDeviceType(kodtWebCamera);
  auto* cam = dynamic_cast<TKoWebCam*>(rig.Camera->WebCam());
  ASSERT_NE(cam, nullptr);
  ASSERT_EQ(cam->GetCamVideoModeCount(), 2);
  TKoCamVideoMode m;
  ASSERT_TRUE(cam->GetCamVideoMode(0, m));
  EXPECT_EQ(m.VideoFormat, "Other");
  EXPECT_EQ(m.ColorModel, kocmOther);
  EXPECT_TRUE(cam->SetCamVideoMode(0));
  EXPECT_EQ(cam->CurrentCaps(), "video/x-raw,format=GRAY8,width=64,height=48,framerate=30/1");
  rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return cam->FramesDropped.load() >= 3 && !notices.empty(); }));
  EXPECT_EQ(cam->FramesDrawn.load(), 0);
  EXPECT_EQ(view.Frames, 0);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("GRAY8"), std::string::npos) << notices[0];
  // The device's other mode still plays.
  EXPECT_TRUE(cam->SetCamVideoMode(1));
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 2; }));
  EXPECT_EQ(notices.size(), 1u);
  rig.Camera->SetDebugDataRead(nullptr);
}

}  // namespace
}  // namespace kelvora
